#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "integration/service_fixture.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

// The longest name a ClientHello carries, every byte of it escaped in the log.
const std::string kIllegalName(255, '\x7f');

// One handshake that offers the name; it returns once the service has
// answered with its alert (or closed), so the warning is logged by then.
bool hello_with_name(int port, const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, name.c_str());
    refused = SSL_connect(ssl) != 1;
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
  ::close(fd);
  return refused;
}

int count_of(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// The counts of every "suppressed N similar lines: KIND" line for the kind.
std::uint64_t suppressed_total(const std::string& log, const std::string& kind) {
  std::uint64_t total = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("[WARN] ");
    if (at == std::string::npos || !line.ends_with(" similar lines: " + kind)) continue;
    const auto count = line.find("suppressed ", at);  // past the terminal's colour sequence
    if (count != std::string::npos) total += std::strtoull(line.c_str() + count + 11, nullptr, 10);
  }
  return total;
}

TEST(LogFlood, IllegalServerNamesLogAFewLinesASecondAndThenHowManyWereDropped) {
  Service service;
  const std::size_t log_before = service.app_log().size();
  const std::size_t out_before = service.out().size();

  constexpr int kThreads = 4;
  constexpr int kHellosEach = 200;
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kHellosEach; ++i) refused += hello_with_name(service.port(), kIllegalName) ? 1 : 0;
    });
  }
  for (auto& client : clients) client.join();
  constexpr int kFlood = kThreads * kHellosEach;
  ASSERT_EQ(refused.load(), kFlood) << "every hello with that name is refused";

  const std::string flood_log = service.app_log();
  EXPECT_LT(flood_log.size() - log_before, std::size_t{100} * kFlood) << "bytes per hello in app.log";
  EXPECT_LT(service.out().size() - out_before, std::size_t{100} * kFlood) << "bytes per hello on the terminal";

  std::string escaped;
  for (std::size_t i = 0; i < kIllegalName.size(); ++i) escaped += "\\x7f";
  const std::string line = "[WARN] Illegal SNI hostname received \"" + escaped + "\"\n";
  EXPECT_GT(count_of(flood_log, line), 0) << "the lines written keep their text";

  // A later hello of the same kind brings the count of the lines dropped
  // since the last one written (counts may have come during the flood too).
  const std::string kind = "Illegal SNI hostname received";
  const std::uint64_t during_flood = suppressed_total(flood_log, kind);
  int sent = kFlood;
  std::string log = flood_log;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (suppressed_total(log, kind) == during_flood && std::chrono::steady_clock::now() < give_up) {
    hello_with_name(service.port(), kIllegalName);
    ++sent;
    log = service.app_log();
  }
  const std::uint64_t suppressed = suppressed_total(log, kind);
  ASSERT_GT(suppressed, during_flood) << "no suppression line after the flood within 20 s";
  const auto accounted = static_cast<std::uint64_t>(count_of(log, line)) + suppressed;
  EXPECT_GE(accounted, static_cast<std::uint64_t>(kFlood)) << "each hello of the flood is written or counted";
  EXPECT_LE(accounted, static_cast<std::uint64_t>(sent));
  EXPECT_EQ(suppressed_total(service.out(), kind), suppressed) << "the terminal says the same";
}

}  // namespace
}  // namespace quenby
