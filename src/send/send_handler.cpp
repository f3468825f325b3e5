#include "send/send_handler.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "logging/logger.h"
#include "policy/address_validation.h"
#include "policy/requester_fingerprint.h"
#include "policy/shared_rate_limit_store.h"
#include "result.h"

namespace quenby {

namespace {

std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (auto part : parts) out += part;
  return out;
}

void count(Metrics& metrics, SendAnswer outcome) { metrics.send(outcome).add(); }

// Every run that started, a killed one included, is timed.
void observe_run(Metrics& metrics, std::chrono::steady_clock::time_point started) {
  metrics.wallet_run_duration.observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// Both lines of a refusal, through the throttle when there is one: a
// requester can provoke them as often as it likes.
void log_refusal(const std::string& fingerprint, RefusalThrottle* refusal_log) {
  if (refusal_log != nullptr) {
    const RefusalThrottle::Lines lines = refusal_log->admit(fingerprint, RefusalThrottle::Clock::now());
    for (const std::string& line : lines.suppressed) log_info(line);
    if (!lines.write) return;
  }
  log_info(concat({"IP Hash: ", fingerprint}));
  log_info(concat({"Criminal ", fingerprint, " requested funds too often."}));
}

Response refuse_too_often(const std::string& fingerprint, Metrics& metrics, RefusalThrottle* refusal_log) {
  log_refusal(fingerprint, refusal_log);
  count(metrics, SendAnswer::RateLimited);
  return {std::string(kTooOftenMessage)};
}

// What a wallet run comes to: the reply, its log line, the answer it is
// counted as, and whether the run counts against the requester.
struct RunAnswer {
  Response reply;
  LogLevel level;
  std::string line;
  SendAnswer answer;
  bool counts;
};

RunAnswer wallet_failed(std::string_view address, std::string_view error_text, SendAnswer answer) {
  return {{concat({"Error: ", error_text})},
          LogLevel::Error,
          concat({"Error sending funds to address ", address, ": ", error_text}),
          answer,
          true};
}

// One case for each way a run ends; a wallet that finished is looked into.
struct AnswerOf {
  std::string_view address;

  RunAnswer operator()(WalletFinished& finished) const { return std::visit(*this, finished); }

  RunAnswer operator()(const WalletStartFailure& failure) const {
    // Nothing was sent, so nothing counts against the requester.
    std::string text = concat({"Failed to execute command: ", failure.why.text});
    return {{concat({"Error: ", text})}, LogLevel::Error, std::move(text), SendAnswer::WalletStartFailure, false};
  }

  // A wallet killed while it waited may have sent already: the run counts,
  // from the time read before it, as a wallet error does.
  RunAnswer operator()(const WalletTimedOut& timed_out) const {
    const std::string text = "wallet did not finish within " + std::to_string(timed_out.limit.count()) + " seconds";
    return wallet_failed(address, text, SendAnswer::WalletTimeout);
  }

  // A wallet error counts against the requester just as a success does.
  RunAnswer operator()(const WalletError& error) const {
    return wallet_failed(address, error.error_text, SendAnswer::WalletError);
  }

  RunAnswer operator()(SlatepackIssued& issued) const {
    std::string line = concat({" ", issued.slatepack});
    return {{std::move(issued.slatepack)}, LogLevel::Info, std::move(line), SendAnswer::Slatepack, true};
  }

  RunAnswer operator()(const SentViaTor&) const {
    return {{std::string(kSentViaTorMessage)},
            LogLevel::Info,
            concat({"Grin sent successfully to address: ", address}),
            SendAnswer::Sent,
            true};
  }
};

RunAnswer answer_of(WalletRun& run, std::string_view address) { return std::visit(AnswerOf{address}, run); }

bool is_success(SendAnswer answer) { return answer == SendAnswer::Sent || answer == SendAnswer::Slatepack; }

// The table could not be written after the run: the requester still gets
// the run's answer.
void run_not_recorded(const Failure& failure, Metrics& metrics) {
  log_error(concat({"Failed to record the run: ", failure.text}));
  metrics.state_store_failures.add();
}

}  // namespace

std::variant<std::string, Response> identify_requester(const std::optional<SocketAddress>& peer, Metrics& metrics) {
  if (!peer) {
    count(metrics, SendAnswer::NoPeerAddress);
    return Response{std::string(kNoAddressMessage)};
  }
  return hash_ip(requester_text(*peer));
}

Response refuse_second_send(const std::string& fingerprint, Metrics& metrics, RefusalThrottle* refusal_log) {
  return refuse_too_often(fingerprint, metrics, refusal_log);
}

Response refuse_queue_full(Metrics& metrics) {
  count(metrics, SendAnswer::QueueFull);
  return {std::string(kQueueFullMessage)};
}

std::optional<Response> screen_send(const SendRequest& request, Metrics& metrics) {
  if (is_valid_address(request.address)) return std::nullopt;
  count(metrics, SendAnswer::InvalidAddress);
  return Response{std::string(kInvalidAddressMessage)};
}

Response send_under_lock(const SendRequest& request, RateLimiterHandle limiter,
                         const std::optional<SocketAddress>& peer, const SendCollaborators& collaborators) {
  const std::string& address = request.address;
  Metrics& metrics = collaborators.metrics;
  // Held until the reply is built: limit test, wallet run and record are one unit.
  auto table = limiter->lock();
  const WallTime now = collaborators.clock();

  if (!peer) {
    count(metrics, SendAnswer::NoPeerAddress);
    return {std::string(kNoAddressMessage)};
  }
  const std::string fingerprint = hash_ip(requester_text(*peer));

  // The limit test, then the mark written ahead: once the wallet starts, no
  // crash may forget this requester. A refusal's lines, "IP Hash" among
  // them, are the throttle's to write; every other send's are all written.
  auto admitted = table.admit(fingerprint, now);
  if (admitted && admitted.value() == Admission::TooOften) {
    return refuse_too_often(fingerprint, metrics, collaborators.refusal_log);
  }
  log_info(concat({"IP Hash: ", fingerprint}));
  if (!admitted) {
    // Throttled: while the store is unreachable every requester meets this.
    const std::string text = concat({"Failed to record the request: ", admitted.failure().text});
    log_error_throttled(WarnKind::StateRecordFailure, text);
    metrics.state_store_failures.add();
    count(metrics, SendAnswer::WalletError);
    return {concat({"Error: ", text})};
  }

  const auto started = std::chrono::steady_clock::now();
  WalletRun run = collaborators.run_wallet(address);
  if (!std::holds_alternative<WalletStartFailure>(run)) observe_run(metrics, started);
  RunAnswer answer = answer_of(run, address);

  // A run that started is on record whatever its end; a failed write then
  // leaves the row marked as under way, which counts as served all the same.
  if (answer.counts) {
    if (auto recorded = table.record(fingerprint, now); !recorded) run_not_recorded(recorded.failure(), metrics);
    metrics.rate_limit_entries.set(static_cast<std::int64_t>(table.size()));
  } else if (auto unmarked = table.unmark_run(fingerprint); !unmarked) {
    run_not_recorded(unmarked.failure(), metrics);
  }
  log_record(answer.level, answer.line);
  count(metrics, answer.answer);
  if (is_success(answer.answer)) metrics.wallet_last_success.set(std::chrono::system_clock::now());
  return std::move(answer.reply);
}

Response handle_send(const SendRequest& request, RateLimiterHandle limiter,
                     const std::optional<SocketAddress>& peer, const SendCollaborators& collaborators) {
  if (std::optional<Response> screened = screen_send(request, collaborators.metrics)) return std::move(*screened);
  return send_under_lock(request, std::move(limiter), peer, collaborators);
}

}  // namespace quenby
