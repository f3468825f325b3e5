#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <vector>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

// Out of descriptors, the service says so, pauses accepting, and once
// descriptors are free again serves the connections that waited in the
// backlog, a request among them.
TEST(TlsListener, ServesTheWaitingConnectionsOnceDescriptorsAreFreeAgain) {
  // UndefinedBehaviorSanitizer reads memory for its checks through a pipe of
  // its own: out of descriptors, it reports faults that are not there.
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  Service service;
  rlimit saved{};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(service.open_descriptors());
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  // Silent connections fill what room is left; the next ones wait.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(connect_tcp(service.port()));
    ASSERT_TRUE(held.back());
  }
  ASSERT_TRUE(service.app_log_shows("accept error: Too many open files"));

  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  EXPECT_EQ(http(service.port(), preflight()).status, 200);
}

}  // namespace
}  // namespace quenby::test
