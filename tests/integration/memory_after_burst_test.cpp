#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <thread>
#include <vector>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;


struct Burst {
  const char* name;
  int rounds;
  std::size_t connections;  // open at once in each round
  std::size_t body;         // bytes sent on each
  const char* status;       // the start of each reply
};

// Bodies within the limit, and bodies the service refuses after reading part.
const Burst kBursts[] = {
    {"bodies within the limit", 2, 2000, 60 * 1024, "HTTP/1.1 4"},
    {"bodies over the limit", 2, 2000, 1024 * 1024, "HTTP/1.1 413 "},
};

constexpr long kSlackKib = 64 * 1024;
constexpr int kSenders = 8;

std::string request_with_body(std::size_t size) {
  return "POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(size) + "\r\n\r\n" + std::string(size, 'a');
}

// Calls work(i) for every i below count, spread over a few threads.
template <typename Work>
void in_parallel(std::size_t count, Work work) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < count; i += kSenders) work(i);
    });
  }
  for (auto& thread : threads) thread.join();
}

// Waits until the service's resident size is at most the limit; false if it
// is not within 20 s.
bool resident_falls_to(const Service& service, long limit_kib) {
  return holds_within([&] { return service.resident_kib() <= limit_kib; }, 20s);
}

TEST(MemoryAfterBurst, ResidentMemoryReturnsNearItsRestingFigureOnceConnectionsClose) {
  // The service may refuse a body before all of it is sent, and close.
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GT(files.rlim_cur, kBursts[0].connections + 100) << "too few descriptors for the burst";

  for (const Burst& burst : kBursts) {
    SCOPED_TRACE(burst.name);
    Service service;
    const long at_rest = service.resident_kib();
    ASSERT_GT(at_rest, 0);
    const std::string request = request_with_body(burst.body);
    for (int round = 0; round < burst.rounds; ++round) {
      // Every connection sends all but the last byte as soon as it is
      // open, well within the first request's time limit, so that all the
      // bodies are held at once; the last bytes then go out together.
      // From many addresses, each well within its limit of connections.
      std::vector<std::unique_ptr<TlsClient>> clients(burst.connections);
      in_parallel(clients.size(), [&](std::size_t i) {
        const std::string source = "127.0.9." + std::to_string(1 + i / 200);
        clients[i] = std::make_unique<TlsClient>(service.port(), nullptr, source.c_str());
        clients[i]->send(request.substr(0, request.size() - 1));
      });
      for (auto& client : clients) ASSERT_TRUE(client->connected());
      in_parallel(clients.size(), [&](std::size_t i) { clients[i]->send(request.substr(request.size() - 1)); });
      for (auto& client : clients) EXPECT_TRUE(client->read_some(12).starts_with(burst.status));
    }
    const long after = service.resident_kib();
    if (kPlainAllocator) {
      EXPECT_TRUE(resident_falls_to(service, at_rest + kSlackKib))
          << "at rest " << at_rest << " KiB, after the burst " << after << " KiB, now " << service.resident_kib()
          << " KiB";
    }
  }
}

}  // namespace
}  // namespace quenby
