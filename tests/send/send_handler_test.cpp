#include "send/send_handler.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <filesystem>
#include <thread>
#include <vector>

#include "policy/rate_limit_store.h"
#include "policy/requester_fingerprint.h"
#include "support/test_support.h"
#include "support/log_capture.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;
using test::CapturedLine;
using test::LogCapture;

const std::string kAddress = "grin1" + std::string(57, 'q');
const WallTime T = WallTime{} + std::chrono::hours(24 * 365 * 50);
const std::string kFingerprint = hash_ip("192.0.2.7");

SocketAddress peer_at(const char* ip, uint16_t port = 40000) {
  SocketAddress address;
  EXPECT_TRUE(SocketAddress::parse(ip, port, address));
  return address;
}

// A fixed clock and a scripted wallet that counts its runs.
struct Fixture : ::testing::Test {
  WallTime now = T;
  WalletRun next_run = WalletFinished{SentViaTor{}};
  int wallet_runs = 0;
  std::string last_address;
  RateLimiterHandle limiter = std::make_shared<RateLimiter>();
  Metrics metrics;
  SendCollaborators collaborators{[this] { return now; },
                                  [this](std::string_view address) {
                                    ++wallet_runs;
                                    last_address = address;
                                    return next_run;
                                  },
                                  metrics};

  void SetUp() override { LogCapture::instance().take(); }

  std::string send(const std::string& address = kAddress,
                   std::optional<SocketAddress> peer = peer_at("192.0.2.7")) {
    return handle_send(SendRequest{address}, limiter, peer, collaborators).message;
  }
  std::vector<CapturedLine> logged() { return LogCapture::instance().take(); }
};

TEST_F(Fixture, EachOutcomeHasItsReplyAndLogLines) {
  const std::string slatepack = "BEGINSLATEPACK. abc\ndef. ENDSLATEPACK.";
  struct Case {
    WalletRun run;
    std::string reply;
    CapturedLine outcome_line;
  } cases[] = {
      {WalletFinished{SentViaTor{}}, "Grin sent via TOR \u30c4",
       {LogLevel::Info, "Grin sent successfully to address: " + kAddress}},
      {WalletFinished{SlatepackIssued{slatepack}}, slatepack, {LogLevel::Info, " " + slatepack}},
      {WalletFinished{WalletError{"boom\n"}}, "Error: boom\n",
       {LogLevel::Error, "Error sending funds to address " + kAddress + ": boom\n"}},
  };
  for (auto& c : cases) {
    limiter = std::make_shared<RateLimiter>();
    next_run = c.run;
    EXPECT_EQ(send(), c.reply);
    EXPECT_EQ(last_address, kAddress);
    EXPECT_EQ(logged(), (std::vector<CapturedLine>{{LogLevel::Info, "IP Hash: " + kFingerprint}, c.outcome_line}));
  }
}

// The address rule alone, before any lock: nothing logged, no wallet run.
TEST_F(Fixture, TheScreenJudgesTheAddressAlone) {
  const struct {
    std::string address;
    bool passes;
  } cases[] = {
      {kAddress, true},
      {"", false},
      {"grin1", false},
      {"grin1" + std::string(56, 'q'), false},
      {"grin1" + std::string(56, 'q') + "-", false},
      {"tgrin1" + std::string(57, 'q'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    logged();
    const std::optional<Response> screened = screen_send(SendRequest{c.address}, metrics);
    EXPECT_EQ(screened.has_value(), !c.passes);
    if (screened) {
      EXPECT_EQ(screened->message, kInvalidAddressMessage);
    }
    EXPECT_TRUE(logged().empty());
    // handle_send gives the screen's answer, or goes on to the wallet.
    EXPECT_EQ(send(c.address) == kInvalidAddressMessage, !c.passes);
  }
  EXPECT_EQ(wallet_runs, 1);
}

TEST_F(Fixture, ReplyBodyIsCompactJsonWithRawUtf8) {
  EXPECT_EQ(to_json(handle_send(SendRequest{kAddress}, limiter, peer_at("192.0.2.7"), collaborators)),
            "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}");
  EXPECT_EQ(to_json(Response{"a\"b\\c/d\b\t\n\f\r\x01\x1f\x7f\u00e9"}),
            "{\"message\":\"a\\\"b\\\\c/d\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\u00e9\"}");
}

TEST_F(Fixture, InvalidAddressTakesNoLockLogsNothingAndRecordsNothing) {
  send();
  logged();
  now = T + 1h;  // inside the window: the address rule still answers first
  auto busy = limiter->lock();  // a held lock would block a handler that took it
  EXPECT_EQ(send("grin1short"), kInvalidAddressMessage);
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(wallet_runs, 1);
}

TEST_F(Fixture, WindowRunsFromTheServedRequestToTheNanosecond) {
  EXPECT_EQ(send(), kSentViaTorMessage);
  now = T + 10h;
  EXPECT_EQ(send(), kTooOftenMessage);
  EXPECT_EQ(logged().back(),
            (CapturedLine{LogLevel::Info, "Criminal " + kFingerprint + " requested funds too often."}));
  now = T + 86400s - 1ns;
  EXPECT_EQ(send(), kTooOftenMessage);
  now = T + 86400s;  // the refusals did not move the window
  EXPECT_EQ(send(), kSentViaTorMessage);
  EXPECT_EQ(wallet_runs, 2);
}

TEST_F(Fixture, ClockSetBackRefuses) {
  send();
  now = T - 1h;
  EXPECT_EQ(send(), kTooOftenMessage);
}

TEST_F(Fixture, WalletErrorStartsTheWindowAndOtherRequestersAreFree) {
  next_run = WalletFinished{WalletError{"no funds"}};
  EXPECT_EQ(send(), "Error: no funds");
  next_run = WalletFinished{SentViaTor{}};
  EXPECT_EQ(send(), kTooOftenMessage);
  EXPECT_EQ(send(kAddress, peer_at("192.0.2.8")), kSentViaTorMessage);
  // Same address, other port: the same requester.
  EXPECT_EQ(send(kAddress, peer_at("192.0.2.8", 1)), kTooOftenMessage);
}

TEST_F(Fixture, AbsentPeerIsAnsweredAndRecordsNothing) {
  EXPECT_EQ(send(kAddress, std::nullopt), kNoAddressMessage);
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(wallet_runs, 0);
  EXPECT_EQ(send(), kSentViaTorMessage);
}

// A run that started counts whatever came of it, from the time read before
// it: a wallet killed at the time limit may have sent already. Only a wallet
// that could not be started sent nothing.
TEST_F(Fixture, EveryRunThatStartedCountsFromTheTimeReadBeforeIt) {
  const std::string timed_out = "wallet did not finish within 120 seconds";
  struct Case {
    const char* name;
    WalletRun run;
    std::string reply;
    CapturedLine last_line;
    bool counts;
  } cases[] = {
      {"sent", WalletFinished{SentViaTor{}}, std::string(kSentViaTorMessage),
       {LogLevel::Info, "Grin sent successfully to address: " + kAddress}, true},
      {"wallet_error", WalletFinished{WalletError{"no funds"}}, "Error: no funds",
       {LogLevel::Error, "Error sending funds to address " + kAddress + ": no funds"}, true},
      {"timed_out", WalletTimedOut{120s}, "Error: " + timed_out,
       {LogLevel::Error, "Error sending funds to address " + kAddress + ": " + timed_out}, true},
      {"not_started", WalletStartFailure{system_failure(ENOENT)},
       "Error: Failed to execute command: No such file or directory",
       {LogLevel::Error, "Failed to execute command: No such file or directory"}, false},
  };
  for (auto& c : cases) {
    limiter = std::make_shared<RateLimiter>();
    now = T;
    // The run takes two minutes of the clock.
    collaborators.run_wallet = [&](std::string_view) {
      now += 120s;
      return c.run;
    };
    EXPECT_EQ(send(), c.reply) << c.name;
    EXPECT_EQ(logged().back(), c.last_line) << c.name;

    collaborators.run_wallet = [](std::string_view) -> WalletRun { return WalletFinished{SentViaTor{}}; };
    now = T + 86400s - 1ns;
    EXPECT_EQ(send(), c.counts ? kTooOftenMessage : kSentViaTorMessage) << c.name;
    if (c.counts) {
      now = T + 86400s;
      EXPECT_EQ(send(), kSentViaTorMessage) << c.name << ": the window runs from before the run";
    }
    logged();
  }
}

// Eight pairs of threads, each pair one requester: wallet runs never overlap
// and exactly one of each pair is served.
void run_pairs_at_once(const RateLimiterHandle& limiter) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  Metrics metrics;
  SendCollaborators collaborators{[] { return std::chrono::system_clock::now(); },
                                  [&](std::string_view) -> WalletRun {
                                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                                    std::this_thread::sleep_for(2ms);
                                    inside.fetch_sub(1);
                                    return WalletFinished{SentViaTor{}};
                                  },
                                  metrics};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      const auto peer = peer_at(("192.0.2." + std::to_string(i / 2)).c_str());
      if (handle_send(SendRequest{kAddress}, limiter, peer, collaborators).message == kSentViaTorMessage) ++served;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(served.load(), 8);
  LogCapture::instance().take();
}

TEST(SendHandlerConcurrency, WalletRunsNeverOverlapAndTheSecondOfAPairIsRefused) {
  run_pairs_at_once(std::make_shared<RateLimiter>());
}

TEST(SendHandlerConcurrency, WithAStateFileEachServedRequesterIsOnFileOnceAndDone) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  {
    auto opened = RateLimitStore::open(path);
    ASSERT_TRUE(opened.ok()) << opened.failure().text;
    run_pairs_at_once(std::make_shared<RateLimiter>(
        std::make_unique<RateLimitStore>(std::move(opened).value()),
        std::vector<std::pair<std::string, WallTime>>{}));
  }
  auto reopened = RateLimitStore::open(path);
  ASSERT_TRUE(reopened.ok());
  auto rows = reopened.value().load();
  ASSERT_TRUE(rows.ok());
  const auto& served = rows.value();
  ASSERT_EQ(served.size(), 8u);
  for (const StoredServe& row : served) EXPECT_FALSE(row.in_progress) << row.fingerprint;
}

// What a crash at this moment would leave on file: a copy of the database
// and its write-ahead log, opened as the next start would open them.
std::vector<StoredServe> rows_a_crash_would_leave(const std::string& path) {
  const std::string copy = path + "-crash";
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(path + suffix, copy + suffix, std::filesystem::copy_options::overwrite_existing);
  }
  auto store = RateLimitStore::open(copy);
  if (!store.ok()) {
    ADD_FAILURE() << store.failure().text;
    return {};
  }
  auto rows = store.value().load();
  return rows.value();
}

// An empty table kept in a new state file at path; null if it cannot be opened.
RateLimiterHandle limiter_on_file(const std::string& path) {
  auto opened = RateLimitStore::open(path);
  if (!opened.ok()) {
    ADD_FAILURE() << opened.failure().text;
    return nullptr;
  }
  return std::make_shared<RateLimiter>(std::make_unique<RateLimitStore>(std::move(opened).value()),
                                       std::vector<std::pair<std::string, WallTime>>{});
}

// The file is written ahead of the run: while the wallet runs, the requester
// is on file as under way; after it, as served; a wallet that could not start
// leaves the file as it was before.
TEST(SendHandlerStateFile, MarksTheRunBeforeTheWalletAndRecordsOrUndoesItAfter) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  RateLimiterHandle limiter = limiter_on_file(path);
  ASSERT_NE(limiter, nullptr);
  WallTime now = T;
  WalletRun next = WalletStartFailure{system_failure(ENOENT)};
  std::vector<StoredServe> during_run;
  Metrics metrics;
  SendCollaborators collaborators{[&] { return now; },
                                  [&](std::string_view) {
                                    during_run = rows_a_crash_would_leave(path);
                                    return next;
                                  },
                                  metrics};
  const auto peer = peer_at("192.0.2.7");

  handle_send(SendRequest{kAddress}, limiter, peer, collaborators);
  EXPECT_EQ(during_run, (std::vector<StoredServe>{{kFingerprint, T, true}}));
  EXPECT_EQ(rows_a_crash_would_leave(path), std::vector<StoredServe>{});

  next = WalletFinished{SentViaTor{}};
  handle_send(SendRequest{kAddress}, limiter, peer, collaborators);
  EXPECT_EQ(rows_a_crash_would_leave(path), (std::vector<StoredServe>{{kFingerprint, T, false}}));

  // A day later the same requester is served again; a start failure then
  // puts back the earlier row.
  now = T + kRequestWindow;
  next = WalletStartFailure{system_failure(EACCES)};
  handle_send(SendRequest{kAddress}, limiter, peer, collaborators);
  EXPECT_EQ(during_run, (std::vector<StoredServe>{{kFingerprint, now, true}}));
  EXPECT_EQ(rows_a_crash_would_leave(path), (std::vector<StoredServe>{{kFingerprint, T, false}}));
  LogCapture::instance().take();
}

// A file lost while the wallet runs: the run's end cannot be written, which
// is logged and counted before the run's own line, and the requester still
// gets the run's answer.
TEST(SendHandlerStateFile, ARunTheFileCannotRecordIsAnsweredAsItEnded) {
  const struct {
    const char* name;
    WalletRun run;
    std::string reply;
    CapturedLine outcome_line;
  } cases[] = {
      {"sent", WalletFinished{SentViaTor{}}, std::string(kSentViaTorMessage),
       {LogLevel::Info, "Grin sent successfully to address: " + kAddress}},
      {"not started", WalletStartFailure{system_failure(ENOENT)},
       "Error: Failed to execute command: No such file or directory",
       {LogLevel::Error, "Failed to execute command: No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::make_temp_dir() + "/limits.sqlite";
    RateLimiterHandle limiter = limiter_on_file(path);
    ASSERT_NE(limiter, nullptr);
    Metrics metrics;
    SendCollaborators collaborators{[] { return T; },
                                    [&](std::string_view) {
                                      std::filesystem::remove(path);
                                      return c.run;
                                    },
                                    metrics};
    LogCapture::instance().take();
    EXPECT_EQ(handle_send(SendRequest{kAddress}, limiter, peer_at("192.0.2.7"), collaborators).message, c.reply);
    const std::vector<CapturedLine> lines = LogCapture::instance().take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (CapturedLine{LogLevel::Info, "IP Hash: " + kFingerprint}));
    EXPECT_EQ(lines[1].level, LogLevel::Error);
    EXPECT_TRUE(lines[1].message.starts_with("Failed to record the run: ")) << lines[1].message;
    EXPECT_EQ(lines[2], c.outcome_line);
    EXPECT_EQ(metrics.state_store_failures.value(), 1u);
  }
}

// While the store cannot be written, every requester meets the same failure:
// each is answered with it, but the log gets a few lines and then a count,
// not one line a request.
TEST(SendHandlerStateFile, AStoreThatCannotBeWrittenFillsNoLog) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  RateLimiterHandle limiter = limiter_on_file(path);
  ASSERT_NE(limiter, nullptr);
  std::filesystem::remove(path);
  int runs = 0;
  Metrics metrics;
  SendCollaborators collaborators{[] { return T; },
                                  [&](std::string_view) {
                                    ++runs;
                                    return WalletRun{WalletFinished{SentViaTor{}}};
                                  },
                                  metrics};
  LogCapture::instance().take();

  constexpr int kRequesters = 200;
  for (int i = 0; i < kRequesters; ++i) {
    const std::string ip = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const Response reply = handle_send(SendRequest{kAddress}, limiter, peer_at(ip.c_str()), collaborators);
    ASSERT_TRUE(reply.message.starts_with("Error: Failed to record the request: ")) << reply.message;
  }
  EXPECT_EQ(runs, 0);
  std::size_t failure_lines = 0;
  for (const CapturedLine& line : LogCapture::instance().take()) {
    if (line.level == LogLevel::Error) ++failure_lines;
  }
  EXPECT_GE(failure_lines, 1u);
  EXPECT_LE(failure_lines, 20u);
}

}  // namespace
}  // namespace quenby

namespace quenby {
namespace {

std::array<std::uint64_t, kSendAnswers> send_counts(const Metrics& metrics) {
  std::array<std::uint64_t, kSendAnswers> counts{};
  for (std::size_t i = 0; i < kSendAnswers; ++i) counts[i] = metrics.send_requests[i].value();
  return counts;
}

// Every answer moves its own outcome's counter by one and no other; runs
// that started are timed, successes stamped, and the table's size follows.
TEST_F(Fixture, EachAnswerCountsOnceUnderItsOutcome) {
  struct Case {
    const char* name;
    std::string address;
    std::optional<SocketAddress> peer;
    bool served_before;  // the requester's window is still running
    WalletRun run;
    SendAnswer outcome;
    bool timed;
    bool stamped;
  } cases[] = {
      {"sent", kAddress, peer_at("192.0.2.7"), false, WalletFinished{SentViaTor{}}, SendAnswer::Sent, true, true},
      {"slatepack", kAddress, peer_at("192.0.2.7"), false, WalletFinished{SlatepackIssued{"BEGINSLATEPACK. x. ENDSLATEPACK."}},
       SendAnswer::Slatepack, true, true},
      {"invalid address", "grin1x", peer_at("192.0.2.7"), false, WalletFinished{SentViaTor{}}, SendAnswer::InvalidAddress,
       false, false},
      {"no peer", kAddress, std::nullopt, false, WalletFinished{SentViaTor{}}, SendAnswer::NoPeerAddress, false, false},
      {"rate limited", kAddress, peer_at("192.0.2.7"), true, WalletFinished{SentViaTor{}}, SendAnswer::RateLimited, false,
       false},
      {"wallet error", kAddress, peer_at("192.0.2.7"), false, WalletFinished{WalletError{"boom"}}, SendAnswer::WalletError,
       true, false},
      {"wallet timeout", kAddress, peer_at("192.0.2.7"), false, WalletTimedOut{std::chrono::seconds(1)},
       SendAnswer::WalletTimeout, true, false},
      {"wallet start failure", kAddress, peer_at("192.0.2.7"), false,
       WalletStartFailure{system_failure(ENOENT)}, SendAnswer::WalletStartFailure,
       false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts from zero.
    Metrics metrics;
    const SendCollaborators counting{collaborators.clock, collaborators.run_wallet, metrics};
    const auto send = [&] { handle_send(SendRequest{c.address}, limiter, c.peer, counting); };
    limiter = std::make_shared<RateLimiter>();
    if (c.served_before) {
      next_run = WalletFinished{SentViaTor{}};
      send();
    }
    const auto counts_before = send_counts(metrics);
    const auto runs_before = metrics.wallet_run_duration.snapshot().cumulative.back();
    const double stamp_before = metrics.wallet_last_success.seconds();
    next_run = c.run;
    send();

    auto expected = counts_before;
    ++expected[static_cast<std::size_t>(c.outcome)];
    EXPECT_EQ(send_counts(metrics), expected);
    EXPECT_EQ(metrics.wallet_run_duration.snapshot().cumulative.back() - runs_before, c.timed ? 1u : 0u);
    EXPECT_EQ(metrics.wallet_last_success.seconds() > stamp_before, c.stamped);
    EXPECT_EQ(metrics.wallet_queue_depth.value(), 0);
    EXPECT_EQ(metrics.rate_limit_entries.value(), c.timed || c.served_before ? 1 : 0);
  }
}

}  // namespace
}  // namespace quenby
