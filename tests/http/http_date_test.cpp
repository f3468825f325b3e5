#include "http/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>

namespace quenby {
namespace {

// The time an IMF-fixdate names, or -1 when it is not one.
std::time_t parse_fixdate(const std::string& text) {
  static const std::regex kFixdate(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  if (!std::regex_match(text, kFixdate)) return -1;
  std::tm tm{};
  if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return -1;
  return timegm(&tm);
}

TEST(HttpDate, IsTheCurrentSecondAsAnImfFixdate) {
  const std::time_t before = std::time(nullptr);
  const std::string date(current_http_date());
  const std::time_t after = std::time(nullptr);
  const std::time_t named = parse_fixdate(date);
  EXPECT_GE(named, before) << date;
  EXPECT_LE(named, after) << date;
}

// Each thread keeps its own cached text, so one thread's refresh never
// changes the bytes another is still sending.
TEST(HttpDate, EachThreadHasItsOwnText) {
  const std::string_view mine = current_http_date();
  std::string_view theirs;
  std::thread([&] { theirs = current_http_date(); }).join();
  EXPECT_NE(mine.data(), theirs.data());
  EXPECT_NE(parse_fixdate(std::string(mine)), -1);
}

}  // namespace
}  // namespace quenby
