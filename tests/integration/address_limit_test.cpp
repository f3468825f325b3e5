#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

// The built-in limit of open connections per source address.
constexpr int kPerAddress = 256;

// True when the server ends the connection (a close or a reset) within the limit.
bool ended_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A plain-HTTP scrape of the metrics listener, read to the end.
std::string scrape(int port) {
  const UniqueFd fd = connect_tcp(port);
  if (!fd) return "";
  const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
  std::string reply;
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[16384];
    pollfd p{fd.get(), POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  return reply;
}

// One address holds the limit of connections (plain TCP, not a byte sent):
// its next one is closed at once and counted, another address is still
// served, and a slot given back serves the first address again. A trusted
// proxy is held to no such limit.
TEST(AddressLimit, OneAddressHoldsAtMostTheLimitOfConnections) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    bool capped;
  };
  const Case cases[] = {
      {"a client", {}, true},
      {"a trusted proxy",
       {{"QUENBY_CLIENT_ADDRESS_FROM", "x-forwarded-for"}, {"QUENBY_TRUSTED_PROXIES", "127.0.0.1"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service::Options options;
    options.metrics = true;
    options.environment = c.environment;
    Service service(options);
    std::vector<UniqueFd> held;
    for (int i = 0; i < kPerAddress; ++i) {
      UniqueFd fd = connect_tcp(service.port());
      ASSERT_TRUE(fd) << "connection " << i;
      held.push_back(std::move(fd));
    }
    const HttpReply past_limit = http(service.port(), preflight());
    if (!c.capped) {
      EXPECT_EQ(past_limit.status, 200);
      continue;
    }
    EXPECT_LT(past_limit.status, 0) << "the connection past the limit was served (a negative status is curl's failure)";
    const UniqueFd refused = connect_tcp(service.port());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(ended_within(refused.get(), 5s)) << "closed at once, well before the first-request limit";
    EXPECT_NE(scrape(service.metrics_port()).find("\nquenby_connections_over_address_limit_total 2\n"),
              std::string::npos);

    HttpRequest elsewhere = preflight();
    elsewhere.source_ip = "127.0.0.2";
    EXPECT_EQ(http(service.port(), elsewhere).status, 200) << "another address is served";

    const int descriptors = service.open_descriptors();
    held.pop_back();
    ASSERT_TRUE(holds_within([&] { return service.open_descriptors() < descriptors; }, 10s));
    EXPECT_EQ(http(service.port(), preflight()).status, 200) << "a slot given back is taken again";
  }
}

}  // namespace
}  // namespace quenby::test
