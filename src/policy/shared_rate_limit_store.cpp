#include "policy/shared_rate_limit_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace quenby {

namespace {

constexpr int kSchemaVersion = 1;
// "qnby": the advisory lock that keeps two instances from setting up the
// schema at once.
constexpr const char* kSetUpLock = "SELECT pg_advisory_xact_lock(1903059577)";
constexpr std::string_view kForeign = "not a quenby state database";
Failure foreign(std::string_view why) { return Failure{std::string(kForeign) + ": " + std::string(why)}; }
// The one failure after which a connection that looks fine is dropped all the same.
constexpr std::string_view kTooSlow = "the state database did not answer in time";

constexpr const char* kCreateSchema =
    "CREATE TABLE quenby_schema (version integer NOT NULL); "
    "INSERT INTO quenby_schema (version) VALUES (1); "
    "CREATE TABLE quenby_served ("
    "fingerprint text PRIMARY KEY, "
    "served_at timestamp with time zone NOT NULL, "
    "in_progress boolean NOT NULL, "
    "previous_served_at timestamp with time zone)";

// The limit test and the mark in one statement. A row comes back only when
// the requester may be served; ON CONFLICT waits for any other instance's
// claim of the same row and then tests the row that claim left.
constexpr const char* kClaim =
    "INSERT INTO quenby_served AS s (fingerprint, served_at, in_progress, previous_served_at) "
    "VALUES ($1, now(), true, NULL) "
    "ON CONFLICT (fingerprint) DO UPDATE "
    "SET served_at = now(), in_progress = true, previous_served_at = s.served_at "
    "WHERE s.served_at <= now() - interval '24 hours' "
    "RETURNING 1";
constexpr const char* kFinish =
    "UPDATE quenby_served SET in_progress = false, previous_served_at = NULL WHERE fingerprint = $1";
// Only a row still under way is put back: a requester forgiven meanwhile
// stays forgiven. One statement, so that both halves are one commit.
constexpr const char* kUnmark =
    "WITH gone AS (DELETE FROM quenby_served "
    "WHERE fingerprint = $1 AND in_progress AND previous_served_at IS NULL) "
    "UPDATE quenby_served SET served_at = previous_served_at, in_progress = false, previous_served_at = NULL "
    "WHERE fingerprint = $1 AND in_progress AND previous_served_at IS NOT NULL";

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;
using Clock = std::chrono::steady_clock;

// libpq's messages end in a newline and may span lines; a log line is one.
std::string one_line(std::string_view text) {
  std::string out(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out.empty() ? std::string("unknown libpq error") : out;
}

std::string connection_error(PGconn* connection) { return one_line(PQerrorMessage(connection)); }

// Waits for the socket until the deadline; false when it passed first.
bool wait_for(PGconn* connection, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{PQsocket(connection), events, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read that follows reports it
  }
}

// One statement, with at most one parameter (or several without), answered by the deadline: its
// rows as text, or the error. On a connection set non-blocking.
Result<Rows> query(PGconn* connection, const char* sql, const std::string* parameter, Clock::time_point deadline) {
  // Without a parameter the simple protocol, which takes several statements at once.
  const char* values[1] = {parameter != nullptr ? parameter->c_str() : nullptr};
  const int sent = parameter != nullptr ? PQsendQueryParams(connection, sql, 1, nullptr, values, nullptr, nullptr, 0)
                                        : PQsendQuery(connection, sql);
  if (sent != 1) return Failure{connection_error(connection)};
  const Failure too_slow{std::string(kTooSlow)};
  for (;;) {
    const int flushed = PQflush(connection);
    if (flushed < 0) return Failure{connection_error(connection)};
    if (flushed == 0) break;
    if (!wait_for(connection, POLLOUT | POLLIN, deadline)) return too_slow;
    if (PQconsumeInput(connection) != 1) return Failure{connection_error(connection)};
  }
  Rows rows;
  std::optional<Failure> error;
  for (;;) {
    while (PQisBusy(connection) == 1) {
      if (!wait_for(connection, POLLIN, deadline)) return too_slow;
      if (PQconsumeInput(connection) != 1) return Failure{connection_error(connection)};
    }
    PGresult* result = PQgetResult(connection);
    if (result == nullptr) break;
    const std::unique_ptr<PGresult, void (*)(PGresult*)> owned(result, PQclear);
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK) {
      for (int r = 0; r < PQntuples(result); ++r) {
        Row row;
        for (int c = 0; c < PQnfields(result); ++c) row.emplace_back(PQgetvalue(result, r, c));
        rows.push_back(std::move(row));
      }
    } else if (status != PGRES_COMMAND_OK && !error) {
      error = Failure{one_line(PQresultErrorMessage(result))};
    }
  }
  if (error) return std::move(*error);
  return rows;
}

// Inside the set-up transaction: the schema is there and ours, or made now.
Result<void> check_or_create_schema(PGconn* connection, Clock::duration limit) {
  const auto run = [&](const char* sql) { return query(connection, sql, nullptr, Clock::now() + limit); };
  const auto columns = [&](const char* table) {
    const std::string sql =
        std::string("SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull FROM pg_attribute a "
                    "WHERE a.attrelid = '") +
        table + "'::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
    return query(connection, sql.c_str(), nullptr, Clock::now() + limit);
  };
  auto found = run("SELECT to_regclass('quenby_schema') IS NOT NULL, to_regclass('quenby_served') IS NOT NULL");
  if (!found) return std::move(found).failure();
  const Row tables = found.value().at(0);
  if (tables == Row{"f", "f"}) {
    auto created = run(kCreateSchema);
    if (!created) return std::move(created).failure();
    return {};
  }
  if (tables[0] != "t") return foreign("a table quenby_served without quenby_schema");

  auto version_columns = columns("quenby_schema");
  if (!version_columns) return std::move(version_columns).failure();
  if (version_columns.value() != Rows{{"version", "integer", "t"}}) return foreign("quenby_schema has other columns");
  auto versions = run("SELECT version FROM quenby_schema");
  if (!versions) return std::move(versions).failure();
  const Rows& version_rows = versions.value();
  if (version_rows.size() != 1) return foreign("quenby_schema holds no single version");
  int version = 0;
  const std::string& text = version_rows[0][0];
  std::from_chars(text.data(), text.data() + text.size(), version);
  if (version > kSchemaVersion) {
    return Failure{"schema version " + text + " is newer than this quenby's " + std::to_string(kSchemaVersion)};
  }
  if (version != kSchemaVersion) return foreign("schema version " + text);
  if (tables[1] != "t") return foreign("quenby_schema without quenby_served");

  auto served_columns = columns("quenby_served");
  if (!served_columns) return std::move(served_columns).failure();
  const Rows expected{{"fingerprint", "text", "t"},
                      {"served_at", "timestamp with time zone", "t"},
                      {"in_progress", "boolean", "t"},
                      {"previous_served_at", "timestamp with time zone", "f"}};
  if (served_columns.value() != expected) return foreign("quenby_served has other columns");
  auto key = run("SELECT count(*) FROM pg_index WHERE indrelid = 'quenby_served'::regclass "
                 "AND indisprimary AND indkey::text = '1'");
  if (!key) return std::move(key).failure();
  if (key.value() != Rows{{"1"}}) return foreign("quenby_served has another key");
  return {};
}

}  // namespace

void SharedRateLimitStore::FinishConnection::operator()(pg_conn* connection) const { PQfinish(connection); }

Result<SharedRateLimitStore::Connection> SharedRateLimitStore::connect(const std::string& url, const Limits& limits) {
  // Ours first, so that the URL's own settings override them.
  const std::string timeout = std::to_string(limits.connect.count());
  const std::string options = "-c statement_timeout=" + std::to_string(limits.statement.count());
  const std::array<const char*, 5> keys{"connect_timeout", "options", "fallback_application_name", "dbname", nullptr};
  const std::array<const char*, 5> values{timeout.c_str(), options.c_str(), "quenby", url.c_str(), nullptr};
  Connection connection(PQconnectdbParams(keys.data(), values.data(), 1));
  if (!connection) return Failure{"out of memory"};
  if (PQstatus(connection.get()) != CONNECTION_OK) return Failure{connection_error(connection.get())};
  if (PQsetnonblocking(connection.get(), 1) != 0) return Failure{connection_error(connection.get())};
  return connection;
}

Result<std::unique_ptr<SharedRateLimitStore>> SharedRateLimitStore::open(const std::string& url) {
  return open(url, Limits{});
}

Result<std::unique_ptr<SharedRateLimitStore>> SharedRateLimitStore::open(const std::string& url, Limits limits) {
  auto made = connect(url, limits);
  if (!made) return std::move(made).failure();
  Connection connection = std::move(made).value();
  PGconn* raw = connection.get();
  const auto run = [&](const char* sql) { return query(raw, sql, nullptr, Clock::now() + limits.reply); };
  for (const char* step : {"BEGIN", kSetUpLock}) {
    auto done = run(step);
    if (!done) return std::move(done).failure();
  }
  if (auto checked = check_or_create_schema(raw, limits.reply); !checked) return std::move(checked).failure();
  auto committed = run("COMMIT");
  if (!committed) return std::move(committed).failure();
  return std::unique_ptr<SharedRateLimitStore>(new SharedRateLimitStore(url, limits, std::move(connection)));
}

SharedRateLimitStore::SharedRateLimitStore(std::string url, Limits limits, Connection connection)
    : url_(std::move(url)), limits_(limits), connection_(std::move(connection)) {
  keeper_ = std::jthread([this](std::stop_token stop) { keep_connected(std::move(stop)); });
}

SharedRateLimitStore::~SharedRateLimitStore() {
  keeper_.request_stop();
  if (keeper_.joinable()) keeper_.join();
}

Result<int> SharedRateLimitStore::execute(const char* sql, const std::string& fingerprint) {
  if (!connection_) return Failure{"the state database cannot be reached: " + last_error_};
  auto answered = query(connection_.get(), sql, &fingerprint, Clock::now() + limits_.reply);
  if (!answered) {
    // A statement the server refused leaves the connection as it was; a
    // connection gone bad or a server too slow is dropped and made anew.
    const std::string& error = answered.failure().text;
    if (PQstatus(connection_.get()) != CONNECTION_OK || error == kTooSlow) lost(error);
    return std::move(answered).failure();
  }
  return static_cast<int>(answered.value().size());
}

Result<Admission> SharedRateLimitStore::claim(const std::string& fingerprint) {
  const std::lock_guard lock(mutex_);
  auto rows = execute(kClaim, fingerprint);
  if (!rows) return std::move(rows).failure();
  return rows.value() == 1 ? Admission::Serve : Admission::TooOften;
}

Result<void> SharedRateLimitStore::finish_run(const std::string& fingerprint) {
  const std::lock_guard lock(mutex_);
  auto rows = execute(kFinish, fingerprint);
  if (!rows) return std::move(rows).failure();
  return {};
}

Result<void> SharedRateLimitStore::unmark_run(const std::string& fingerprint) {
  const std::lock_guard lock(mutex_);
  auto rows = execute(kUnmark, fingerprint);
  if (!rows) return std::move(rows).failure();
  return {};
}

// With mutex_ held.
void SharedRateLimitStore::lost(std::string reason) {
  connection_.reset();
  if (reachable_.exchange(false, std::memory_order_relaxed)) {
    log_error("The state database cannot be reached: " + reason + "; reconnecting");
  }
  last_error_ = std::move(reason);
  changed_.notify_all();
}

// While connected, tries the connection now and then, so that /healthz
// learns of a database gone away between requests; while not, connects
// again with a back-off that doubles up to its bound.
void SharedRateLimitStore::keep_connected(std::stop_token stop) {
  auto retry = limits_.first_retry;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (connection_) {
      retry = limits_.first_retry;
      changed_.wait_for(lock, stop, limits_.check_every, [&] { return !connection_; });
      if (stop.stop_requested() || !connection_) continue;
      auto answered = query(connection_.get(), "SELECT 1", nullptr, Clock::now() + limits_.reply);
      if (!answered) lost(answered.failure().text);
      continue;
    }
    lock.unlock();
    auto made = connect(url_, limits_);
    lock.lock();
    if (made) {
      connection_ = std::move(made).value();
      reachable_.store(true, std::memory_order_relaxed);
      log_info("The state database is reachable again");
      continue;
    }
    last_error_ = made.failure().text;
    changed_.wait_for(lock, stop, retry, [] { return false; });
    retry = std::min(retry * 2, limits_.last_retry);
  }
}

}  // namespace quenby
