#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "integration/service_fixture.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

const std::string kSentViaTor = "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}";

std::size_t append_to(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A gauge's value as the metrics listener gives it; nothing if it does not.
std::optional<long> gauge(const Service& service, const std::string& name) {
  std::string body;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(service.metrics_port()) + "/metrics";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  const bool read = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  const auto at = body.find("\n" + name + " ");
  if (!read || at == std::string::npos) return std::nullopt;
  return std::strtol(body.c_str() + at + name.size() + 2, nullptr, 10);
}

bool gauge_reaches(const Service& service, long value) {
  return holds_within([&] { return gauge(service, "quenby_wallet_queue_depth") == value; }, 10s);
}

// Each wallet run blocks until the test lets it end, one line a run, through
// a FIFO the test holds open for both ends: a line written before the run
// opens it waits in the pipe, and nothing else lets a run end.
class WalletGate {
 public:
  explicit WalletGate(const Service& service) {
    const std::string path = service.wallet_dir() + "/gate";
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    service.set_wallet("exec", "read line < \"$FAKE_WALLET_DIR/gate\"\n");
  }
  ~WalletGate() {
    // Whatever the test saw, the runs it left blocked may end.
    for (int i = 0; i < 100; ++i) let_one_end();
    ::close(fd_);
  }
  WalletGate(const WalletGate&) = delete;
  WalletGate& operator=(const WalletGate&) = delete;

  void let_one_end() { (void)!::write(fd_, "go\n", 3); }

 private:
  int fd_ = -1;
};

std::future<HttpReply> send_async(const Service& service, const std::string& source_ip, bool http2) {
  return std::async(std::launch::async, [port = service.port(), source_ip, http2] {
    HttpRequest request;
    request.body = address_body();
    request.source_ip = source_ip;
    request.http2 = http2;
    return http(port, request);
  });
}

bool ready_within(std::future<HttpReply>& reply, std::chrono::seconds limit) {
  return reply.wait_for(limit) == std::future_status::ready;
}

// Four requesters, one run each, each run held until the test lets it end.
// Each reply comes once its own run has ended while the next run is still
// held, which no timing can fake; and the gauge shows the sends waiting.
TEST(SendQueue, EachReplyLeavesWhenItsOwnRunEndsAndTheGaugeCountsTheWaitingSends) {
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    Service service({{}, {}, true, true});
    std::vector<std::future<HttpReply>> replies;  // after the gate is gone, every reply can come
    WalletGate gate(service);
    replies.push_back(send_async(service, "127.0.0.2", http2));
    ASSERT_TRUE(service.wallet_runs_reach(1, 10s));
    // The others queue one after the other, in a mix of protocols.
    for (int i = 1; i <= 3; ++i) {
      replies.push_back(send_async(service, "127.0.0." + std::to_string(i + 2), i % 2 == 0));
      EXPECT_TRUE(gauge_reaches(service, i)) << i << " sends wait behind the run";
    }

    for (std::size_t i = 0; i < replies.size(); ++i) {
      SCOPED_TRACE(i);
      gate.let_one_end();
      ASSERT_TRUE(ready_within(replies[i], 20s)) << "the reply waits for the next run";
      const HttpReply reply = replies[i].get();
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, kSentViaTor);
      if (i + 1 < replies.size()) {
        EXPECT_FALSE(ready_within(replies[i + 1], 0s)) << "the next reply came before its run ended";
        ASSERT_TRUE(service.wallet_runs_reach(static_cast<int>(i) + 2, 10s));
        EXPECT_TRUE(gauge_reaches(service, static_cast<long>(replies.size() - i - 2)));
      }
    }
    EXPECT_EQ(service.wallet_runs(), 4);
  }
}

}  // namespace
}  // namespace quenby::test
