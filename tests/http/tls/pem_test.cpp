#include "http/tls/pem.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenby {
namespace {

using Sections = std::vector<std::pair<std::string, std::string>>;

std::optional<Sections> parse(std::string_view text) {
  auto sections = parse_pem(text);
  if (!sections) return std::nullopt;
  Sections out;
  for (auto& section : *sections) out.emplace_back(section.label, section.der);
  return out;
}

TEST(PemTest, WalksSectionsInOrderIgnoringTextOutside) {
  const struct {
    const char* name;
    std::string text;
    Sections expected;
  } cases[] = {
      {"empty", "", {}},
      {"text only", "hello\n-----BEGIN\nnot a begin line\n", {}},
      {"two sections and chatter",
       "subject=foo\n-----BEGIN A-----\nZm9v\n-----END A-----\nbetween\n-----BEGIN B C-----\nYmFy\n-----END B C-----\n",
       {{"A", "foo"}, {"B C", "bar"}}},
      {"crlf, blanks inside base64, no final newline",
       "-----BEGIN X-----\r\nZm 9v\r\n\tYmFy  \r\n-----END X-----", {{"X", "foobar"}}},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", {{"X", ""}}},
      {"padding", "-----BEGIN X-----\nZg==\n-----END X-----\n-----BEGIN Y-----\nZm8=\n-----END Y-----\n",
       {{"X", "f"}, {"Y", "fo"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), c.expected);
  }
}

TEST(PemTest, MalformedSectionsFailTheWholeText) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"begin line with four dashes", "-----BEGIN X----\nZm9v\n-----END X-----\n"},
      {"begin line with six dashes", "-----BEGIN X------\nZm9v\n-----END X------\n"},
      {"end line with four dashes", "-----BEGIN X-----\nZm9v\n-----END X----\n"},
      {"missing end line", "-----BEGIN X-----\nZm9v\n"},
      {"end label mismatch", "-----BEGIN X-----\nZm9v\n-----END Y-----\n"},
      {"nested begin", "-----BEGIN X-----\nZm9v\n-----BEGIN Y-----\nZm9v\n-----END Y-----\n"},
      {"bad character", "-----BEGIN X-----\nZm9v!\n-----END X-----\n"},
      {"encapsulated header", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nZm9v\n-----END X-----\n"},
      {"bad section after a good one", "-----BEGIN X-----\nZm9v\n-----END X-----\n-----BEGIN Y-----\nZm9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), std::nullopt);
  }
}

TEST(PemTest, Base64IsStrict) {
  EXPECT_EQ(decode_base64("Zm9vYmFy"), "foobar");
  EXPECT_EQ(decode_base64("/+8="), "\xff\xef");
  for (const char* bad : {"Zm9", "Zh==", "Zm9=", "Z===", "====", "Zg=a", "=Zg=", "Zg==Zm9v", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_base64(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace quenby
