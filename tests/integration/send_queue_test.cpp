#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <cstdlib>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"
#include "support/test_support.h"
#include "unique_fd.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;


const std::string kSentViaTor = "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}";
const std::string kTooOften = "{\"message\":\"You can only request 1\xe3\x83\x84 every 24 hours\"}";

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
    fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    service.set_wallet("exec", "read line < \"$FAKE_WALLET_DIR/gate\"\n");
  }
  ~WalletGate() {
    // Whatever the test saw, the runs it left blocked may end.
    for (int i = 0; i < 100; ++i) let_one_end();
  }
  WalletGate(const WalletGate&) = delete;
  WalletGate& operator=(const WalletGate&) = delete;

  void let_one_end() { (void)!::write(fd_.get(), "go\n", 3); }

 private:
  UniqueFd fd_;
};

// HTTP/2 by hand, for what curl does not do at will: many streams at once,
// and a stream reset while its send waits.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id, const std::string& payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 16; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream_id >> shift);
  return out + payload;
}

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kWindowUpdate = 8;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;

// A literal field without indexing; names and values here are under 127 bytes.
std::string literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

// The preface, and a connection window that replies never fill.
const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, "") +
                             frame(kWindowUpdate, 0, 0, std::string("\x40\0\0\0", 4));

// One send with a valid address on the stream.
std::string send_stream(std::uint32_t stream_id) {
  const std::string body = address_body();
  const std::string block = literal(":method", "POST") + literal(":scheme", "https") + literal(":path", "/send") +
                            literal(":authority", "localhost") + literal("content-type", "application/json") +
                            literal("content-length", std::to_string(body.size()));
  return frame(kHeaders, kEndHeaders, stream_id, block) + frame(kData, kEndStream, stream_id, body);
}

// The frames the server sends, as they come: counts the streams it ended
// and keeps the bodies of their replies.
class ReplyReader {
 public:
  // Reads until `ended` streams have ended in all; false at the limit or close.
  bool read_until(TlsClient& client, std::size_t ended, std::chrono::milliseconds limit) {
    while (ended_ < ended) {
      const std::string got = client.read_some(1, limit);
      if (got.empty()) return false;
      pending_ += got;
      while (pending_.size() >= 9) {
        const std::size_t length = (std::size_t(std::uint8_t(pending_[0])) << 16) |
                                   (std::size_t(std::uint8_t(pending_[1])) << 8) | std::uint8_t(pending_[2]);
        if (pending_.size() < 9 + length) break;
        const std::uint8_t type = pending_[3], flags = pending_[4];
        if (type == kData) bodies_[pending_.substr(9, length)] += 0;
        if ((type == kData || type == kHeaders) && (flags & kEndStream) != 0) {
          ++ended_;
          if (type == kData) ++bodies_[pending_.substr(9, length)];
        }
        pending_.erase(0, 9 + length);
      }
    }
    return true;
  }
  // How many replies ended with this body.
  std::size_t with_body(const std::string& body) const {
    const auto found = bodies_.find(body);
    return found == bodies_.end() ? 0 : found->second;
  }

 private:
  std::string pending_;
  std::size_t ended_ = 0;
  std::map<std::string, std::size_t> bodies_;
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


// A send whose client goes before its turn leaves the queue at once and
// never runs the wallet; nothing is recorded for its requester, who is
// served when it asks again.
TEST(SendQueue, ASendWhoseClientWentBeforeItsTurnNeverRuns) {
  enum class Gone { Http2StreamReset, Http2ConnectionClosed, Http1ConnectionClosed };
  for (const Gone gone : {Gone::Http2StreamReset, Gone::Http2ConnectionClosed, Gone::Http1ConnectionClosed}) {
    SCOPED_TRACE(static_cast<int>(gone));
    Service service({{}, {}, true, true});
    std::vector<std::future<HttpReply>> replies;
    WalletGate gate(service);
    replies.push_back(send_async(service, "127.0.0.2", false));
    ASSERT_TRUE(service.wallet_runs_reach(1, 10s));

    // From 127.0.0.1, the bare client's address.
    auto client = std::make_unique<TlsClient>(service.port(), gone == Gone::Http1ConnectionClosed ? "http/1.1" : "h2");
    ASSERT_TRUE(client->connected());
    if (gone == Gone::Http1ConnectionClosed) {
      const std::string body = address_body();
      client->send("POST /send HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    } else {
      client->send(kPreface + send_stream(1));
    }
    ASSERT_TRUE(gauge_reaches(service, 1));
    if (gone == Gone::Http2StreamReset) {
      client->send(frame(kRstStream, 0, 1, std::string("\0\0\0\x08", 4)));  // CANCEL
    } else {
      client.reset();
    }
    EXPECT_TRUE(gauge_reaches(service, 0)) << "the send stays queued";

    gate.let_one_end();
    ASSERT_TRUE(ready_within(replies[0], 20s));
    EXPECT_EQ(replies[0].get().body, kSentViaTor);
    EXPECT_EQ(service.wallet_runs(), 1) << "the queue is empty: no run can follow";

    gate.let_one_end();
    replies.push_back(send_async(service, "127.0.0.1", false));
    ASSERT_TRUE(ready_within(replies[1], 20s));
    EXPECT_EQ(replies[1].get().body, kSentViaTor) << "the dropped send was recorded";
    EXPECT_EQ(service.wallet_runs(), 2);
  }
}

// Thousands of sends from one requester whose send runs: each is answered
// at once, none waits, none runs the wallet, and together they cost the
// service little memory.
TEST(SendQueue, ThousandsOfSecondSendsFromOneRequesterAreAnsweredAtOnceAndCostLittle) {
  Service service({{}, {}, true, true});
  std::vector<std::future<HttpReply>> replies;
  WalletGate gate(service);
  replies.push_back(send_async(service, "127.0.0.1", true));
  ASSERT_TRUE(service.wallet_runs_reach(1, 10s));

  constexpr int kConnections = 32;
  constexpr int kRounds = 16;
  constexpr std::uint32_t kStreams = 128;  // the most a connection may have open
  std::vector<std::unique_ptr<TlsClient>> clients;
  std::vector<ReplyReader> readers(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<TlsClient>(service.port(), "h2"));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(kPreface));
  }
  const long resident_before = service.resident_kib();
  long resident_after_first = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < kConnections; ++c) {
      std::string streams;
      for (std::uint32_t i = 0; i < kStreams; ++i) streams += send_stream(2 * (round * kStreams + i) + 1);
      ASSERT_TRUE(clients[c]->send(streams));
    }
    for (int c = 0; c < kConnections; ++c) {
      ASSERT_TRUE(readers[c].read_until(*clients[c], (round + 1) * kStreams, 20s))
          << "a second send waited, round " << round;
    }
    if (round == 0) resident_after_first = service.resident_kib();
  }
  const long grown = service.resident_kib() - resident_before;
  const long grown_later = service.resident_kib() - resident_after_first;
  std::size_t refused = 0;
  for (const ReplyReader& reader : readers) refused += reader.with_body(kTooOften);
  EXPECT_EQ(refused, std::size_t{kConnections} * kRounds * kStreams);
  EXPECT_EQ(gauge(service, "quenby_wallet_queue_depth"), 0);
  EXPECT_EQ(service.wallet_runs(), 1);
  // What the busy connections hold, and the allocator's arenas: not what a
  // waiting send would (about 4 KiB each, 256 MiB for these), and no more
  // for the later rounds than for the first.
  if (kPlainAllocator) {
    EXPECT_LT(grown, 24 * 1024) << "KiB for " << refused << " sends";
    EXPECT_LT(grown_later, 12 * 1024) << "KiB for the " << refused * (kRounds - 1) / kRounds
                                     << " sends after the first round";
  }
  std::cout << "[ measured ] " << refused << " second sends on " << kConnections
            << " connections: resident size grew by " << grown << " KiB, " << grown_later
            << " KiB of it after the first " << refused / kRounds << "\n";

  gate.let_one_end();
  ASSERT_TRUE(ready_within(replies[0], 20s));
  EXPECT_EQ(replies[0].get().body, kSentViaTor);
  EXPECT_EQ(service.wallet_runs(), 1);
}



// 64 sends wait behind the run; the next is told at once that the queue is
// full, and runs nothing. The waiting ones are served in turn.
TEST(SendQueue, BeyondSixtyFourWaitingSendsTheNextIsToldTheQueueIsFull) {
  Service service({{}, {}, true, true});
  std::vector<std::future<HttpReply>> replies;
  WalletGate gate(service);
  replies.push_back(send_async(service, "127.0.0.2", false));
  ASSERT_TRUE(service.wallet_runs_reach(1, 10s));
  for (int i = 1; i <= 64; ++i) replies.push_back(send_async(service, "127.0.1." + std::to_string(i), i % 2 == 0));
  ASSERT_TRUE(gauge_reaches(service, 64));

  HttpRequest one_more;
  one_more.body = address_body();
  one_more.source_ip = "127.0.2.1";
  const HttpReply full = http(service.port(), one_more);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, "{\"message\":\"Error: too many requests are waiting; try again in a few minutes\"}");
  EXPECT_EQ(gauge(service, "quenby_wallet_queue_depth"), 64);

  for (int i = 0; i < 65; ++i) gate.let_one_end();
  for (auto& reply : replies) {
    ASSERT_TRUE(ready_within(reply, 30s));
    EXPECT_EQ(reply.get().body, kSentViaTor);
  }
  EXPECT_EQ(service.wallet_runs(), 65);
}

// Sends the sends on fresh HTTP/2 connections from 127.0.0.1, 128 at a time
// on each, and reads every reply; the replies, counted by their bodies.
std::map<std::string, std::size_t> flood(const Service& service, int connections, int rounds) {
  constexpr std::uint32_t kStreams = 128;
  std::vector<std::unique_ptr<TlsClient>> clients;
  std::vector<ReplyReader> readers(connections);
  for (int c = 0; c < connections; ++c) {
    clients.push_back(std::make_unique<TlsClient>(service.port(), "h2"));
    EXPECT_TRUE(clients.back()->send(kPreface));
  }
  for (int round = 0; round < rounds; ++round) {
    for (int c = 0; c < connections; ++c) {
      std::string streams;
      for (std::uint32_t i = 0; i < kStreams; ++i) streams += send_stream(2 * (round * kStreams + i) + 1);
      EXPECT_TRUE(clients[c]->send(streams));
    }
    for (int c = 0; c < connections; ++c) EXPECT_TRUE(readers[c].read_until(*clients[c], (round + 1) * kStreams, 20s));
  }
  std::map<std::string, std::size_t> bodies;
  for (const std::string& body : {kTooOften, kSentViaTor}) {
    for (const ReplyReader& reader : readers) bodies[body] += reader.with_body(body);
  }
  return bodies;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A served requester that sends on and on: its 20,000 refusals write a
// pair of lines, not 20,000, and the lines of the requests that were
// served are all there, before the flood and after it.
TEST(RefusalLog, TwentyThousandRefusalsOfAServedRequesterAddAFewKiBAndNoServedLineIsLost) {
  Service service;
  HttpRequest first;
  first.body = address_body();
  first.source_ip = "127.0.0.1";
  ASSERT_EQ(http(service.port(), first).body, kSentViaTor);
  const std::size_t before = service.app_log().size();

  const auto bodies = flood(service, 10, 16);
  EXPECT_EQ(bodies.at(kTooOften), 20480u);
  const std::size_t grown = service.app_log().size() - before;
  EXPECT_LT(grown, 4096u);
  std::cout << "[ measured ] 20480 refusals added " << grown << " bytes to app.log\n";

  HttpRequest other = first;
  other.source_ip = "127.0.0.2";
  ASSERT_EQ(http(service.port(), other).body, kSentViaTor);
  const std::vector<std::string> lines = lines_of(service.app_log());
  int served = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Grin sent successfully to address: " + kValidAddress) == std::string::npos) continue;
    ++served;
    ASSERT_GT(i, 0u);
    EXPECT_NE(lines[i - 1].find("[INFO] IP Hash: "), std::string::npos) << "its fingerprint comes just before";
  }
  EXPECT_EQ(served, 2);
  EXPECT_EQ(service.wallet_runs(), 2);
}

}  // namespace
}  // namespace quenby::test
