/*
 * Checks the conversion between doubles and decimal text against strtod as an independent
 * reference: exact powers of ten, a table of expected texts, and a round trip over random bit
 * patterns.
 */
#include "http/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace quenby {
namespace {

TEST(NumberText, PowersOfTenAreTheCorrectlyRoundedLiterals) {
  for (int n = 0; n <= 308; ++n) {
    const std::string literal = "1e" + std::to_string(n);
    // Exact equality is meant, since a result one bit off would already be a failure. 1e308 is the
    // last power of ten a double can hold.
    EXPECT_EQ(power_of_ten(n), std::strtod(literal.c_str(), nullptr)) << literal;
  }
}

TEST(NumberText, FloatsAreWrittenPositionallyWithTheirShortestDigits) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {1e-7, "0.0000001"},
      {-2.5e-3, "-0.0025"},
      {0.1 + 0.2, "0.30000000000000004"},
      {97125706142054.13, "97125706142054.13"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {1e21, "1000000000000000000000.0"},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0') + ".0"},
  };
  // Comparing text rather than values also tells -0.0 from 0.0, which compare equal as doubles.
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(NumberText, WrittenFloatsReadBackAsTheSameValue) {
  // The fixed seed gives the same patterns on each run, so a failure can be repeated.
  std::mt19937_64 random(20261220);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t b = bits(random);
    double value;
    static_assert(sizeof value == sizeof b);
    std::memcpy(&value, &b, sizeof value);
    // Random bits can also form infinities and NaNs, and a NaN would never equal itself below.
    if (!std::isfinite(value)) continue;
    const std::string text = format_float(value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

}  // namespace
}  // namespace quenby
