// The content-type check on any field value: never crashes, and what it
// accepts is visibly a JSON media type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/content_type.h"

namespace {

using quenby::is_json_content_type;

bool is_field_text(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view trimmed(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// type "/" subtype up to the parameters, with the suffix dropped.
bool names_json(std::string_view value) {
  const std::string media = lowercase(trimmed(value).substr(0, trimmed(value).find(';')));
  if (!media.starts_with("application/")) return false;
  std::string_view subtype = std::string_view(media).substr(12);
  subtype = subtype.substr(0, subtype.rfind('+'));
  return subtype == "json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const bool accepted = is_json_content_type(value);
  if (accepted) {
    FUZZ_CHECK(is_field_text(value), "an accepted value holds visible ASCII and tabs only");
    FUZZ_CHECK(names_json(value), "an accepted value is application/json, suffix and parameters aside");
  }
  // Blanks around the value are not part of it.
  FUZZ_CHECK(is_json_content_type(" \t" + std::string(value) + "\t ") == accepted, "outer blanks are ignored");
  // Tokens compare without case and quoted parameter values are ignored, so
  // the letter case of the whole value plays no part.
  FUZZ_CHECK(is_json_content_type(uppercase(value)) == accepted, "letter case is ignored");
  FUZZ_CHECK(is_json_content_type(lowercase(value)) == accepted, "letter case is ignored");
  return 0;
}
