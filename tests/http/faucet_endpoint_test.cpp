/*
 * Tests a send's path through FaucetEndpoint. on_head judges the request head; on_body decodes the
 * body and either answers at once or yields a PendingSend. That goes to run_send, which returns
 * the reply, or to queue_send, which reports to a waiter. The first test calls on_body and
 * run_send directly, the second reads the counters after on_head and on_body, and the third holds
 * a wallet run open while more sends arrive. Lambdas supply the clock and the wallet result, so
 * the tests control both.
 */
#include "http/faucet_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/log_capture.h"

namespace quenby {
namespace {

using test::LogCapture;

// 62 characters in all: the prefix of 5 and 57 more.
const std::string kAddress = "grin1" + std::string(57, 'q');
// Joined by hand, without escaping, so it matches the reply only while the message holds nothing
// that JSON must escape.
const std::string kInvalidJson = "{\"message\":\"" + std::string(kInvalidAddressMessage) + "\"}";
const std::string kSentJson = "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}";

std::unique_ptr<SendQueue> started_queue() { return SendQueue::start().value(); }

// The order of the members matters: the endpoint's initialiser uses metrics and queue, so both
// must be built before it, and they are destroyed after it. The clock always gives the same
// instant, so no time passes for the rate limiter between the cases of a test.
struct Fixture : ::testing::Test {
  int wallet_runs = 0;
  Metrics metrics;
  std::unique_ptr<SendQueue> queue = started_queue();
  FaucetEndpoint endpoint{build_cors_policy("https://faucet.example", {"POST"}, {}).value(),
                          std::make_shared<RateLimiter>(),
                          SendCollaborators{[] { return WallTime{} + std::chrono::hours(24 * 365 * 50); },
                                            [this](std::string_view) -> WalletRun {
                                              // A plain int is enough because this fixture's test
                                              // queues nothing and reads the count only after
                                              // run_send has returned.
                                              ++wallet_runs;
                                              return WalletFinished{SentViaTor{}};
                                            },
                                            metrics},
                          *queue};
  // Throws away what was logged earlier, so that a later take() shows only what the current case
  // logged.
  void SetUp() override { LogCapture::instance().take(); }
};

// The comparison is between vectors, so the order counts too: content-type first, then the allowed
// origin, which is expected only when the request named one.
std::vector<std::string> json_fields(const std::optional<std::string>& origin) {
  std::vector<std::string> fields = {"content-type: application/json"};
  if (origin) fields.push_back("access-control-allow-origin: " + *origin);
  return fields;
}

// Keeps the order and any repeated field, so an extra or doubled header fails the comparison as
// well.
std::vector<std::string> fields_of(const Reply& reply) {
  std::vector<std::string> fields;
  for (const HeaderField& field : reply.fields) fields.push_back(std::string(field.name) + ": " + field.value);
  return fields;
}

// Everything decided from the body takes no lock and reaches no wallet; only
// a valid address is left to run_send.
TEST_F(Fixture, TheBodyIsAnsweredAtOnceUnlessItsAddressIsValid) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> origin;
    unsigned status;            // of the reply at once; 0 for a pending send
    std::string reply_body;     // at once, or from run_send
  } cases[] = {
      {"undecodable", "{", std::nullopt, 400, "Request body deserialize error: EOF while parsing an object at line 1 column 1"},
      {"invalid address", "{\"address\":\"grin1x\"}", std::nullopt, 200, kInvalidJson},
      {"invalid address, cross-origin", "{\"address\":\"x\"}", "https://faucet.example", 200, kInvalidJson},
      {"valid address", "{\"address\":\"" + kAddress + "\"}", std::nullopt, 0, kSentJson},
      {"valid address, cross-origin", "{\"address\":\"" + kAddress + "\"}", "https://faucet.example", 0, kSentJson},
  };
  // The cases share one endpoint and therefore one rate limiter; only the log and the run count
  // are reset by hand for each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture::SetUp();
    wallet_runs = 0;
    // The accepted head is made here rather than by on_head; its origin is what the reply must
    // name as allowed.
    BodyOutcome outcome = endpoint.on_body(AcceptedHead{c.origin}, c.body);
    if (c.status != 0) {
      const Reply* reply = std::get_if<Reply>(&outcome);
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->body, c.reply_body);
      // Only the 200 replies have their header fields compared; the 400 case is checked by status
      // and body.
      if (c.status == 200) {
        EXPECT_EQ(fields_of(*reply), json_fields(c.origin));
      }
      EXPECT_TRUE(LogCapture::instance().take().empty());
      EXPECT_EQ(wallet_runs, 0);
      continue;
    }
    // Not const, because the pending send is moved out below; its address has to be checked before
    // that.
    PendingSend* pending = std::get_if<PendingSend>(&outcome);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->request.address, kAddress);
    // Still zero: on_body hands over a valid address without starting the wallet, and the run
    // comes only with run_send.
    EXPECT_EQ(wallet_runs, 0);
    // Each case its own peer, so that the limit does not refuse the second.
    const std::optional<SocketAddress> peer = SocketAddress::ipv4(c.origin ? 0xc0000208 : 0xc0000207, 40000);
    const Reply reply = endpoint.run_send(std::move(*pending), peer);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.reply_body);
    EXPECT_EQ(fields_of(reply), json_fields(c.origin));
    EXPECT_EQ(wallet_runs, 1);
  }
}

// Each refusal before the handler counts once under its status, and a
// preflight under its own counter; a head that passes counts nothing.
TEST(FaucetEndpointMetrics, RefusalsCountByStatusAndPreflightsApart) {
  struct Case {
    const char* name;
    RequestHead head;
    std::string_view body;  // given to on_body when the head passes
    int refused;            // 0: no refusal
    bool preflight;
  } cases[] = {
      {"preflight", {"OPTIONS", "/send", "https://faucet.example", "POST", std::nullopt, std::nullopt}, "", 0, true},
      {"other origin",
       {"POST", "/send", "https://evil.example", std::nullopt, std::nullopt, "application/json"}, "", 403, false},
      {"other path", {"POST", "/", std::nullopt, std::nullopt, std::nullopt, "application/json"}, "", 404, false},
      {"other method", {"GET", "/send", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "", 405, false},
      {"other content type", {"POST", "/send", std::nullopt, std::nullopt, std::nullopt, "text/plain"}, "", 415, false},
      {"undecodable body", {"POST", "/send", std::nullopt, std::nullopt, std::nullopt, "application/json"}, "{", 400,
       false},
      {"valid head and body", {"POST", "/send", std::nullopt, std::nullopt, std::nullopt, "application/json"},
       "{\"address\":\"grin1x\"}", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New counters for each case, so the expected values are absolute: the 403 of one row cannot
    // show up in the 404 row after it. The endpoint counts into this very object, which must
    // outlive it.
    Metrics metrics(std::chrono::seconds(120));
    const auto queue = started_queue();
    const FaucetEndpoint endpoint(build_cors_policy("https://faucet.example", {"POST"}, {}).value(),
                                  std::make_shared<RateLimiter>(),
                                  SendCollaborators{[] { return std::chrono::system_clock::now(); },
                                                    [](std::string_view) -> WalletRun {
                                                      return WalletFinished{SentViaTor{}};
                                                    },
                                                    metrics},
                                  *queue);
    HeadOutcome head = endpoint.on_head(c.head);
    // A preflight or a refused head yields another alternative and stops here, so its body is
    // never offered. The reply is dropped because only the counters are under test. The last row's
    // address is invalid, yet it counts no refusal: that answer goes out with status 200.
    if (const auto* verdict = std::get_if<AcceptedHead>(&head)) (void)endpoint.on_body(*verdict, c.body);
    // The two arrays run in parallel: counter i belongs to status i. For the "other path" row the
    // counter beside 404 must read 1 and the others 0, so a refusal counted under a second status
    // fails too.
    for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) {
      EXPECT_EQ(metrics.http_refusals[i].value(), kRefusalStatuses[i] == c.refused ? 1u : 0u) << kRefusalStatuses[i];
    }
    EXPECT_EQ(metrics.cors_preflights.value(), c.preflight ? 1u : 0u);
  }
}


// What the waiters of one test were told, in order.
class Told {
 public:
  // Called from the test's thread for sends answered at once and from the queue's side for those
  // that ran, hence the lock.
  void note(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // The count is the total since the start, not the number of new events, so it returns at once if
  // that many are already there. After ten seconds it gives false, and the test fails instead of
  // hanging.
  bool reaches(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
  }
  // Returns a copy, so the caller can compare it while further events arrive.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Puts its name before each event, so that one list shows both who was told and in which order. It
// only refers to told, which must outlive it.
class NoteWaiter final : public SendWaiter {
 public:
  NoteWaiter(Told& told, std::string name) : told_(told), name_(std::move(name)) {}
  void answer(Reply reply) override { told_.note(name_ + " " + reply.body); }
  void dropped() override { told_.note(name_ + " dropped"); }

 private:
  Told& told_;
  std::string name_;
};

std::string json_of(std::string_view message) { return to_json(Response{std::string(message)}); }

// A requester's send that waits or runs makes its next one an answer at
// once, with no run; so does a full queue, and a peer that cannot be told.
// The sends that were queued keep their places and run in turn.
TEST(FaucetEndpointQueue, SecondSendsAndAFullQueueAreAnsweredAtOnceWithoutARun) {
  Metrics metrics(std::chrono::seconds(120));
  // One place for waiting sends, besides the one that is running. The queue keeps a pointer to the
  // gauge, so metrics is declared first.
  auto queue = SendQueue::start(1, &metrics.wallet_queue_depth).value();
  Told told;
  std::promise<void> release;
  // Every run waits on this one shared future, so a single set_value lets the first run finish and
  // the second pass straight through.
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs = 0;
  const FaucetEndpoint endpoint(build_cors_policy("https://faucet.example", {"POST"}, {}).value(),
                                std::make_shared<RateLimiter>(),
                                SendCollaborators{[] { return std::chrono::system_clock::now(); },
                                                  [&](std::string_view) -> WalletRun {
                                                    // Only the first run is noted; a second "run" would
                                                    // shift the positions checked at the end.
                                                    if (++runs == 1) told.note("run");
                                                    released.wait();
                                                    return WalletFinished{SentViaTor{}};
                                                  },
                                                  metrics},
                                *queue);
  // True means the send was queued and its waiter hears later; false means the waiter was already
  // answered.
  const auto send = [&](const char* name, std::optional<SocketAddress> peer) {
    return endpoint.queue_send(PendingSend(SendRequest{kAddress}, std::nullopt), peer,
                               std::make_unique<NoteWaiter>(told, name));
  };
  const SocketAddress a = SocketAddress::ipv4(0xc0000207, 40000);
  const SocketAddress b = SocketAddress::ipv4(0xc0000208, 40000);
  EXPECT_TRUE(send("a", a));
  // Waits until the first send has left the queue and is running. Without this, b could find the
  // only place still taken and be refused.
  ASSERT_TRUE(told.reaches(1));
  EXPECT_FALSE(send("a again", SocketAddress::ipv4(0xc0000207, 40001))) << "the port plays no part";
  EXPECT_TRUE(send("b", b));
  // A new address, so the rate limit does not apply; b holds the only place, and the queue is what
  // refuses it.
  EXPECT_FALSE(send("c", SocketAddress::ipv4(0xc0000209, 40000)));
  EXPECT_FALSE(send("nobody", std::nullopt));
  // Only b counts as waiting; the send that is running has left the gauge.
  EXPECT_EQ(metrics.wallet_queue_depth.value(), 1);
  // Read without waiting: the three refusals must have reached their waiters before queue_send
  // returned.
  EXPECT_EQ(told.events(), (std::vector<std::string>{"run", "a again " + json_of(kTooOftenMessage),
                                                     "c " + json_of(kQueueFullMessage),
                                                     "nobody " + json_of(kNoAddressMessage)}));
  release.set_value();
  // Six events: the four above and the answers to a and b.
  ASSERT_TRUE(told.reaches(6));
  EXPECT_EQ(told.events()[4], "a " + kSentJson);
  EXPECT_EQ(told.events()[5], "b " + kSentJson);
  EXPECT_EQ(runs, 2);
  // The five sends split into one of each refusal and two sent, so each is counted once.
  EXPECT_EQ(metrics.send(SendAnswer::RateLimited).value(), 1u);
  EXPECT_EQ(metrics.send(SendAnswer::QueueFull).value(), 1u);
  EXPECT_EQ(metrics.send(SendAnswer::NoPeerAddress).value(), 1u);
  EXPECT_EQ(metrics.send(SendAnswer::Sent).value(), 2u);
}

}  // namespace
}  // namespace quenby
