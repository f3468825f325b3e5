#include "policy/rate_limit_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace quenby {

namespace {

constexpr int kSchemaVersion = 1;
// "qnby": tells our files from other programs' databases that also use version 1.
constexpr int kApplicationId = 0x716e6279;

constexpr const char* kCreateTable =
    "CREATE TABLE served("
    "fingerprint TEXT PRIMARY KEY NOT NULL, "
    "served_at_ns INTEGER NOT NULL, "
    "in_progress INTEGER NOT NULL CHECK (in_progress IN (0, 1))"
    ") STRICT, WITHOUT ROWID";

struct Column {
  std::string_view name;
  std::string_view type;
  bool primary_key;
};
constexpr std::array<Column, 3> kColumns{{
    {"fingerprint", "TEXT", true},
    {"served_at_ns", "INTEGER", false},
    {"in_progress", "INTEGER", false},
}};

constexpr std::string_view kForeign = "not a quenby state file";
Failure foreign() { return Failure{std::string(kForeign)}; }

// The nanosecond count is the file's unit; the clock's own must be no coarser
// or finer for a round trip to be exact.
static_assert(std::is_same_v<WallTime::duration, std::chrono::nanoseconds>);

std::int64_t to_nanoseconds(WallTime when) { return when.time_since_epoch().count(); }
WallTime from_nanoseconds(std::int64_t count) { return WallTime{std::chrono::nanoseconds{count}}; }

std::string sqlite_error(sqlite3* db, int code) {
  return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
}

Result<void> exec(sqlite3* db, const char* sql) {
  const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return Failure{sqlite_error(db, code)};
  return {};
}

using Row = std::vector<std::string>;

// Every row of a read-only statement, each column as text (NULL as "").
Result<std::vector<Row>> query(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return Failure{sqlite3_errmsg(db)};
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  std::vector<Row> rows;
  int code;
  while ((code = sqlite3_step(raw)) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
      row.emplace_back(text != nullptr ? text : "");
    }
    rows.push_back(std::move(row));
  }
  if (code != SQLITE_DONE) return Failure{sqlite3_errmsg(db)};
  return rows;
}

Result<long long> pragma_number(sqlite3* db, const char* sql) {
  auto rows = query(db, sql);
  if (!rows) return std::move(rows).failure();
  const auto& found = rows.value();
  if (found.size() != 1 || found[0].size() != 1) return foreign();
  long long number = 0;
  const std::string& text = found[0][0];
  if (std::from_chars(text.data(), text.data() + text.size(), number).ec != std::errc{}) return foreign();
  return number;
}

// Inside the open's exclusive transaction: may this file be used, and is it
// still to be set up? Reads only.
Result<bool> check_schema(sqlite3* db) {
  auto version = pragma_number(db, "PRAGMA user_version");
  if (!version) return std::move(version).failure();
  auto application = pragma_number(db, "PRAGMA application_id");
  if (!application) return std::move(application).failure();
  auto objects = query(db, "SELECT type, name FROM sqlite_schema");
  if (!objects) return std::move(objects).failure();

  const long long user_version = version.value();
  const auto& schema = objects.value();
  if (user_version > kSchemaVersion) {
    return Failure{"schema version " + std::to_string(user_version) + " is newer than this quenby's " +
                   std::to_string(kSchemaVersion)};
  }
  if (user_version == 0) {
    // Only an empty database is ours to set up.
    if (!schema.empty() || application.value() != 0) return foreign();
    return true;
  }
  if (user_version != kSchemaVersion || application.value() != kApplicationId) {
    return foreign();
  }
  if (schema.size() != 1 || schema[0] != Row{"table", "served"}) return foreign();

  auto columns = query(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('served') ORDER BY cid");
  if (!columns) return std::move(columns).failure();
  const auto& found = columns.value();
  if (found.size() != kColumns.size()) return foreign();
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    const Row expected{std::string(kColumns[i].name), std::string(kColumns[i].type), "1",
                       kColumns[i].primary_key ? "1" : "0"};
    if (found[i] != expected) return foreign();
  }
  return false;
}

Result<void> set_up(sqlite3* db) {
  if (auto created = exec(db, kCreateTable); !created) return created;
  const std::string ids = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                          "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
  return exec(db, ids.c_str());
}

}  // namespace

void RateLimitStore::CloseDatabase::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void RateLimitStore::FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

RateLimitStore::RateLimitStore(RateLimitStore&&) noexcept = default;
RateLimitStore& RateLimitStore::operator=(RateLimitStore&&) noexcept = default;
RateLimitStore::~RateLimitStore() = default;

// In exclusive locking mode no other connection may even read the file while
// it is checked, and nothing of a WAL it came with is touched. That mode
// stays with a connection for good once it has read a file in WAL mode, so
// this connection is closed once the file is claimed.
Result<UniqueFd> RateLimitStore::check_and_claim(const std::string& path) {
  // The lock file is made only once the file holds our table, so with the
  // lock file there and no table the table was lost: removed, or replaced by
  // a new file. Starting afresh would serve everyone again; the operator who
  // means it removes the lock file too.
  const std::string claim_path = path + ".lock";
  struct stat status {};
  const bool claimed_before = ::lstat(claim_path.c_str(), &status) == 0;
  const auto lost = [&](std::string_view what) {
    return Failure{"the table is lost: \"" + claim_path + "\" remains but the file " + std::string(what) +
                   "; restore a backup, or remove \"" + claim_path + "\" to start with an empty table"};
  };
  if (claimed_before && ::stat(path.c_str(), &status) != 0 && errno == ENOENT) return lost("is missing");

  const bool wal_came_with_it = ::stat((path + "-wal").c_str(), &status) == 0;
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  const Database checking(raw);
  if (opened != SQLITE_OK) return Failure{sqlite_error(raw, opened)};
  sqlite3* db = raw;
  sqlite3_extended_result_codes(db, 1);
  // SQLite falls back to reading only when it may not write; we must write.
  if (sqlite3_db_readonly(db, "main") == 1) return Failure{sqlite3_errstr(SQLITE_READONLY)};
  // Closing must not fold a WAL the file came with into it: the file may not
  // be ours, and if it is, the store's own connection reads that WAL. Without
  // one, closing removes the empty WAL that reading a WAL-mode file creates,
  // and writes nothing.
  if (wal_came_with_it) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

  if (auto done = exec(db, "PRAGMA locking_mode = EXCLUSIVE"); !done) return std::move(done).failure();
  if (auto done = exec(db, "BEGIN EXCLUSIVE"); !done) return std::move(done).failure();
  auto checked = check_schema(db);
  if (!checked) return std::move(checked).failure();
  const bool to_set_up = checked.value();
  if (to_set_up && claimed_before) return lost("holds no table");
  if (to_set_up) {
    if (auto done = set_up(db); !done) return std::move(done).failure();
  }
  // In exclusive locking mode the commit keeps the file locked for this
  // connection, so nobody comes between it and the claim.
  if (auto done = exec(db, "COMMIT"); !done) return std::move(done).failure();
  // The file is ours: claim it for the store's life. A lock file, because
  // closing any other descriptor of the database would drop the locks SQLite
  // holds on it; and the database itself stays readable, so that the sqlite3
  // shell can back it up while the service runs.
  UniqueFd claim(::open(claim_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!claim) return Failure{"cannot create \"" + claim_path + "\": " + std::strerror(errno)};
  if (::flock(claim.get(), LOCK_EX | LOCK_NB) != 0) return Failure{sqlite3_errstr(SQLITE_BUSY)};
  return claim;
}

Result<RateLimitStore> RateLimitStore::open(const std::string& path) {
  RateLimitStore store;
  // The checks and the claim on a connection of their own, which holds the
  // file alone until it closes; the store then serves from a second one that
  // shares the file with readers such as the sqlite3 shell.
  {
    auto checked = check_and_claim(path);
    if (!checked) return std::move(checked).failure();
    store.claim_ = std::move(checked).value();
  }

  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  store.db_.reset(raw);
  if (opened != SQLITE_OK) return Failure{sqlite_error(raw, opened)};
  sqlite3* db = raw;
  sqlite3_extended_result_codes(db, 1);
  // A reader, or another quenby failing its checks, may hold the file for a
  // moment while this one starts; the writes later wait for nobody.
  sqlite3_busy_timeout(db, 2000);
  auto mode = query(db, "PRAGMA journal_mode = WAL");
  if (!mode) return std::move(mode).failure();
  if (mode.value() != std::vector<Row>{{"wal"}}) return Failure{"cannot use WAL journal mode"};
  // A WAL that never shrinks: one that does was cut short by someone else.
  if (auto done = exec(db, "PRAGMA synchronous = FULL; PRAGMA journal_size_limit = -1"); !done) {
    return std::move(done).failure();
  }
  sqlite3_busy_timeout(db, 0);

  const auto prepare = [db](const char* sql, Statement& into) -> Result<void> {
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    into.reset(statement);
    if (code != SQLITE_OK) return Failure{sqlite3_errmsg(db)};
    return {};
  };
  for (auto [sql, into] : {
           std::pair{"INSERT OR REPLACE INTO served(fingerprint, served_at_ns, in_progress) VALUES (?1, ?2, ?3)",
                     &store.put_},
           {"DELETE FROM served WHERE fingerprint = ?1", &store.remove_},
           {"UPDATE served SET in_progress = 0 WHERE in_progress = 1", &store.settle_},
           {"SELECT fingerprint, served_at_ns, in_progress FROM served ORDER BY fingerprint", &store.select_all_}}) {
    if (auto prepared = prepare(sql, *into); !prepared) return std::move(prepared).failure();
  }
  // The files as this connection opened them (its first read makes the WAL
  // and the shared-memory index): every write first checks they are still there.
  if (auto done = exec(db, "SELECT count(*) FROM sqlite_schema"); !done) return std::move(done).failure();
  store.path_ = path;
  for (auto [suffix, id] : {std::pair{"", &store.database_id_}, {"-wal", &store.wal_id_}, {"-shm", &store.shm_id_}}) {
    const std::string name = path + suffix;
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) return Failure{"cannot find \"" + name + "\": " + std::strerror(errno)};
    *id = FileId{status.st_dev, status.st_ino};
    if (id == &store.wal_id_) store.wal_size_ = status.st_size;
  }
  if (auto unmoved = store.check_files(); !unmoved) return std::move(unmoved).failure();
  return store;
}

// Before each write: a file removed or replaced under this connection (the
// database, its WAL or its index) takes the writes to a file nobody will
// read, and a WAL cut short loses what was committed. Either way the write
// must fail rather than seem to succeed.
Result<void> RateLimitStore::check_files() {
  constexpr std::string_view kMoved = "the state file was removed or replaced while quenby ran";
  int moved = 0;
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0) {
    return Failure{std::string(kMoved)};
  }
  struct stat status {};
  for (auto [suffix, id] : {std::pair{"", &database_id_}, {"-shm", &shm_id_}, {"-wal", &wal_id_}}) {
    if (::stat((path_ + suffix).c_str(), &status) != 0 || FileId{status.st_dev, status.st_ino} != *id) {
      return Failure{std::string(kMoved)};
    }
  }
  // status is the WAL's.
  if (status.st_size < wal_size_) return Failure{"the state file's WAL was cut short while quenby ran"};
  return {};
}

Result<std::vector<StoredServe>> RateLimitStore::load() {
  sqlite3_stmt* statement = select_all_.get();
  std::vector<StoredServe> rows;
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const int length = sqlite3_column_bytes(statement, 0);
    rows.push_back(StoredServe{std::string(text != nullptr ? text : "", static_cast<std::size_t>(length)),
                               from_nanoseconds(sqlite3_column_int64(statement, 1)),
                               sqlite3_column_int(statement, 2) != 0});
  }
  Result<std::vector<StoredServe>> loaded = std::move(rows);
  if (code != SQLITE_DONE) loaded = Failure{sqlite3_errmsg(db_.get())};
  sqlite3_reset(statement);
  return loaded;
}

Result<void> RateLimitStore::mark_run(const std::string& fingerprint, WallTime when) {
  return put(fingerprint, when, true);
}

Result<void> RateLimitStore::finish_run(const std::string& fingerprint, WallTime when) {
  return put(fingerprint, when, false);
}

Result<void> RateLimitStore::unmark_run(const std::string& fingerprint, std::optional<WallTime> previous) {
  if (previous) return put(fingerprint, *previous, false);
  sqlite3_stmt* statement = remove_.get();
  sqlite3_bind_text(statement, 1, fingerprint.data(), static_cast<int>(fingerprint.size()), SQLITE_STATIC);
  return run(statement);
}

Result<void> RateLimitStore::settle_runs() { return run(settle_.get()); }

Result<void> RateLimitStore::put(const std::string& fingerprint, WallTime when, bool in_progress) {
  sqlite3_stmt* statement = put_.get();
  sqlite3_bind_text(statement, 1, fingerprint.data(), static_cast<int>(fingerprint.size()), SQLITE_STATIC);
  sqlite3_bind_int64(statement, 2, to_nanoseconds(when));
  sqlite3_bind_int(statement, 3, in_progress ? 1 : 0);
  return run(statement);
}

// One statement in autocommit: committed, and with synchronous=FULL synced,
// when it returns.
Result<void> RateLimitStore::run(sqlite3_stmt* statement) {
  Result<void> done = check_files();
  if (done && sqlite3_step(statement) != SQLITE_DONE) done = Failure{sqlite3_errmsg(db_.get())};
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  struct stat status {};
  if (done && ::stat((path_ + "-wal").c_str(), &status) == 0) wal_size_ = std::max(wal_size_, status.st_size);
  return done;
}

}  // namespace quenby
