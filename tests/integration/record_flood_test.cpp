#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first-request limit: no connection that sent no request outlives it.
constexpr auto kFirstRequestLimit = 10s;

// Clients that send TLS 1.3 KeyUpdates as fast as they can, reconnecting
// each time they are cut, beside a client that sends preflights, on a
// service with one CPU (one I/O thread): each storm is cut well within the
// first-request limit and every preflight is answered meanwhile.
TEST(RecordFlood, KeyUpdateStormsAreCutAndOtherClientsAreServedOnOneCpu) {
  Service::Options options;
  options.cpus = 1;
  Service service(options);
  constexpr int kStorms = 2;
  std::atomic<bool> done{false};
  std::atomic<int> flooding{0};
  std::vector<std::vector<TlsClient::KeyUpdateFlood>> floods(kStorms);
  std::vector<std::thread> storms;
  for (int i = 0; i < kStorms; ++i) {
    storms.emplace_back([&, i] {
      bool counted = false;
      // Bounded: the preflights below take a few seconds at most.
      for (int round = 0; round < 5000 && !done; ++round) {
        TlsClient client(service.port());
        if (!client.connected()) continue;
        if (!counted) {
          counted = true;
          ++flooding;
        }
        floods[i].push_back(client.flood_key_updates(kFirstRequestLimit));
        if (!floods[i].back().closed) break;
      }
    });
  }
  while (flooding < kStorms) std::this_thread::yield();

  long slowest_ms = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    const HttpReply reply = http(service.port(), preflight());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(reply.status, 200) << "preflight " << i;
    slowest_ms = std::max<long>(slowest_ms, took);
  }
  done = true;
  for (auto& storm : storms) storm.join();

  // Generous: an answered preflight takes milliseconds, a held thread
  // seconds.
  EXPECT_LT(slowest_ms, 5000);
  for (int i = 0; i < kStorms; ++i) {
    ASSERT_FALSE(floods[i].empty());
    for (const auto& flood : floods[i]) {
      EXPECT_TRUE(flood.closed) << "storm " << i << " sent " << flood.updates << " updates in "
                                << flood.took.count() << " ms and was not cut";
    }
  }
}

}  // namespace
}  // namespace quenby::test
