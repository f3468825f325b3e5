#include "result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace quenby {
namespace {

// A text meant as a failure must never pass for a value: a Result<bool> would
// otherwise take it as true.
static_assert(!std::is_constructible_v<Result<bool>, const char*>);
static_assert(!std::is_constructible_v<Result<bool>, std::string>);
static_assert(std::is_constructible_v<Result<std::string>, const char*>);

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

Result<std::unique_ptr<Base>> made() { return std::make_unique<Derived>(); }
Result<int> refused() { return Failure{"no"}; }
Result<void> step(bool fails) {
  if (fails) return system_failure(ENOENT);
  return {};
}

TEST(Result, HoldsTheValueOrTheFailureAndSaysWhich) {
  auto value = made();
  ASSERT_TRUE(value.ok());
  EXPECT_NE(std::move(value).value(), nullptr);

  const auto failed = refused();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().text, "no");

  EXPECT_TRUE(step(false).ok());
  const auto missing = step(true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure(), Failure{"No such file or directory"});
}

}  // namespace
}  // namespace quenby
