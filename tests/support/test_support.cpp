#include "support/test_support.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "whole_file.h"

namespace quenby::test {

namespace {

// A client that writes after the service has answered and closed (a body
// refused at its limit, say) gets EPIPE and can check the reply; the signal
// would end the whole test program. Every test program links this file.
[[maybe_unused]] const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// gtest 1.12 marks the tests of a suite whose set-up failed (a service that
// did not start) as skipped, exits with 0, and ctest counts them as skipped,
// which passes. Each such test fails instead.
class FailedSuiteSetUp final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite == nullptr || !suite->ad_hoc_test_result().Failed()) return;
    std::string report = "the suite's set-up failed";
    const ::testing::TestResult& result = suite->ad_hoc_test_result();
    for (int i = 0; i < result.total_part_count(); ++i) {
      if (result.GetTestPartResult(i).failed()) {
        report += std::string(": ") + result.GetTestPartResult(i).message();
        break;
      }
    }
    ADD_FAILURE() << report;
  }
};

[[maybe_unused]] const bool failed_set_up_fails = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailedSuiteSetUp);
  return true;
}();

}  // namespace

std::string make_temp_dir() {
  std::filesystem::create_directories(QUENBY_TEST_TMP);
  std::string pattern = std::string(QUENBY_TEST_TMP) + "/t-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string read_file(const std::string& path) { return whole_file_or_empty(path); }

void write_file(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace quenby::test

