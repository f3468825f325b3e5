// The test programs themselves: how they end, and what they leave behind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "integration/service_fixture.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

// A client that writes on after the service answered and closed gets EPIPE;
// a signal would end the whole test program instead of failing one check.
TEST(TestPrograms, WritingToAClosedPeerIsAnErrorNotASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ::close(ends[1]);
  errno = 0;
  EXPECT_EQ(::write(ends[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[0]);
}

// A test program killed outright (a ctest time-out, say) runs no destructor;
// the service it started must end with it all the same.
TEST(TestPrograms, AServiceEndsWithTheProgramThatStartedIt) {
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(started[0]);
    pid_t service_pid = -1;
    try {
      Service* service = new Service;  // never destroyed: this process is killed
      service_pid = service->pid();
    } catch (...) {
    }
    if (::write(started[1], &service_pid, sizeof service_pid) != sizeof service_pid) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(started[1]);
  pid_t service_pid = -1;
  const ssize_t got = ::read(started[0], &service_pid, sizeof service_pid);
  ::close(started[0]);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof service_pid));
  ASSERT_GT(service_pid, 0) << "the service did not start";
  const bool ended = process_ends_within(service_pid, 10s);
  if (!ended) ::kill(service_pid, SIGKILL);
  EXPECT_TRUE(ended) << "quenby " << service_pid << " outlived the test program";
}

// Run only through ctest, with QUENBY_PROBE_FAILED_SETUP set, by
// tests/support/failed_setup_fails.sh: gtest marks the tests of a suite whose
// set-up failed as skipped, and ctest must still count them as failed.
class FailedSetUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("QUENBY_PROBE_FAILED_SETUP") != nullptr) {
      service = new Service({{{"QUENBY_LISTEN_ADDR", "no address"}}, {}, true});
    }
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  static Service* service;
};
Service* FailedSetUp::service = nullptr;

TEST_F(FailedSetUp, FailsItsTests) { SUCCEED(); }

}  // namespace
}  // namespace quenby::test
