// Who the requester is when the listener takes IPv6: an IPv4 client through
// a dual-stack socket is the IPv4 requester, an IPv6 one is its /64.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "integration/service_fixture.h"
#include "unique_fd.h"

namespace quenby::test {
namespace {

const std::string kSent = "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}";
const std::string kTooOften = "{\"message\":\"You can only request 1\xe3\x83\x84 every 24 hours\"}";


// The calling thread (and whatever it starts) in a network namespace of its
// own, with loopback up and the given IPv6 addresses on it; the thread goes
// back to its namespace at the end. Needs CAP_SYS_ADMIN, as root has.
class LoopbackNamespace {
 public:
  explicit LoopbackNamespace(const std::vector<std::string>& ipv6_addresses)
      : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (!home_ || ::unshare(CLONE_NEWNET) != 0) {
      failure_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    std::string command = "ip link set lo up";
    for (const std::string& address : ipv6_addresses) command += " && ip -6 addr add " + address + "/128 dev lo nodad";
    if (const auto [status, output] = run_command(command); status != 0) failure_ = command + ": " + output;
  }
  ~LoopbackNamespace() {
    if (home_) ::setns(home_.get(), CLONE_NEWNET);
  }
  LoopbackNamespace(const LoopbackNamespace&) = delete;
  LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;
  const std::string& failure() const { return failure_; }

 private:
  UniqueFd home_;
  std::string failure_;
};

HttpReply send_between(int port, const std::string& source_ip, const std::string& connect_ip) {
  HttpRequest request;
  request.body = address_body();
  request.source_ip = source_ip;
  return http_to(connect_ip, port, request);
}

bool logged_requester(const Service& service, const std::string& requester_text) {
  return service.app_log().find("[INFO] IP Hash: " + sha256_hex(requester_text) + "\n") != std::string::npos;
}

TEST(RequesterAddress, OneIpv6Slash64IsOneRequesterAndIpv4ThroughDualStackIsUnchanged) {
  LoopbackNamespace net({"2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:3::a"});
  ASSERT_EQ(net.failure(), "");
  Service::Options options;
  options.environment["QUENBY_LISTEN_ADDR"] = "[::]:0";
  Service service(options);
  EXPECT_NE(service.app_log().find("listening on https://[::]:" + std::to_string(service.port()) + "\n"),
            std::string::npos)
      << service.app_log();

  const struct {
    const char* source;
    const char* destination;
    const std::string& reply;
    const char* requester;
  } cases[] = {
      {"2001:db8:1:2::a", "2001:db8:1:2::a", kSent, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::b", "2001:db8:1:2::a", kTooOften, "2001:db8:1:2::/64"},  // the same /64
      {"2001:db8:1:3::a", "::1", kSent, "2001:db8:1:3::/64"},                   // the next /64
      {"::1", "::1", kSent, "::/64"},
      // IPv4 through the dual-stack socket: the fingerprint of the dotted text, as ever.
      {"127.0.0.1", "127.0.0.1", kSent, "127.0.0.1"},
      {"", "::ffff:127.0.0.1", kTooOften, "127.0.0.1"},  // an IPv6 socket that speaks IPv4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " to " + c.destination);
    const HttpReply reply = send_between(service.port(), c.source, c.destination);
    EXPECT_EQ(reply.body, c.reply) << reply.status;
    EXPECT_TRUE(logged_requester(service, c.requester)) << service.app_log();
  }
  EXPECT_EQ(service.wallet_runs(), 4);
}

TEST(RequesterAddress, AnIpv6OnlyListenerServesIpv6) {
  Service::Options options;
  options.environment["QUENBY_LISTEN_ADDR"] = "[::1]:0";
  Service service(options);
  const HttpReply reply = send_between(service.port(), "", "::1");
  EXPECT_EQ(reply.body, kSent);
  EXPECT_TRUE(logged_requester(service, "::/64")) << service.app_log();
  // Nothing listens on IPv4.
  EXPECT_LT(send_between(service.port(), "", "127.0.0.1").status, 0);
}

}  // namespace
}  // namespace quenby::test
