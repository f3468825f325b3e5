#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "result.h"

struct pg_conn;

namespace quenby {

// What the limit test and the mark decided for one request.
enum class Admission { Serve, TooOften };

// The 24-hour table kept in PostgreSQL and shared by every quenby instance
// that uses the same database. The database decides: nothing is copied into
// memory, and its clock (now()) is the one clock of all instances.
//
// Calls are made under the RateLimiter's lock, one at a time; reachable() may
// be called from any thread. A lost connection is made again by a thread of
// the store's own, with a bounded back-off; until then every call fails at
// once with the reason.
class SharedRateLimitStore {
 public:
  struct Limits {
    // Sent as statement_timeout unless the URL sets its own options.
    std::chrono::milliseconds statement{5000};
    // How long a call waits for the server's answer in all, whatever the
    // server does; then the statement is cancelled and the connection dropped.
    std::chrono::milliseconds reply{10000};
    // Sent as connect_timeout unless the URL sets its own.
    std::chrono::seconds connect{5};
    // While connected and idle, the connection is tried this often.
    std::chrono::milliseconds check_every{2000};
    std::chrono::milliseconds first_retry{100};
    std::chrono::milliseconds last_retry{5000};  // the back-off doubles up to this
  };

  // Connects, then checks the schema or creates it. The error is libpq's
  // message or a sentence of ours; it never holds a password.
  static Result<std::unique_ptr<SharedRateLimitStore>> open(const std::string& url);
  static Result<std::unique_ptr<SharedRateLimitStore>> open(const std::string& url, Limits limits);
  SharedRateLimitStore(const SharedRateLimitStore&) = delete;
  SharedRateLimitStore& operator=(const SharedRateLimitStore&) = delete;
  ~SharedRateLimitStore();

  // The limit test and the mark, one statement by the database's clock: the
  // requester's row is marked as served now with its run under way, only if
  // it had none or one at least 24 hours old. Committed when it returns.
  Result<Admission> claim(const std::string& fingerprint);
  // After a run that started, whatever its end: the row is done.
  Result<void> finish_run(const std::string& fingerprint);
  // The wallet could not be started: the row goes back to its time before
  // the claim, or away if it had none.
  Result<void> unmark_run(const std::string& fingerprint);

  // Whether the last contact with the database succeeded.
  bool reachable() const { return reachable_.load(std::memory_order_relaxed); }

 private:
  struct FinishConnection {
    void operator()(pg_conn* connection) const;
  };
  using Connection = std::unique_ptr<pg_conn, FinishConnection>;

  SharedRateLimitStore(std::string url, Limits limits, Connection connection);
  static Result<Connection> connect(const std::string& url, const Limits& limits);
  // One statement with its parameters; the rows it returned, or the error.
  Result<int> execute(const char* sql, const std::string& fingerprint);
  void lost(std::string reason);
  void keep_connected(std::stop_token stop);

  const std::string url_;
  const Limits limits_;
  std::mutex mutex_;  // guards connection_ and last_error_
  Connection connection_;
  std::string last_error_;
  std::condition_variable_any changed_;
  std::atomic<bool> reachable_{true};
  std::jthread keeper_;  // last: stopped and joined before the rest goes
};

}  // namespace quenby
