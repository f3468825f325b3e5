#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/rate_limiter.h"
#include "result.h"
#include "unique_fd.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quenby {

// One row of the file: the requester's fingerprint (64 hex characters, never
// an IP address), the time it was served, and whether its wallet run was still
// going when the row was last written (the process died during it).
struct StoredServe {
  std::string fingerprint;
  WallTime served_at;
  bool in_progress = false;

  friend bool operator==(const StoredServe&, const StoredServe&) = default;
};

// The rate limiter's table mirrored in an SQLite file, written ahead of each
// wallet run so that a restart forgets nobody. Each write is one statement,
// committed and synced before it returns.
//
// Not thread-safe and needs no lock of its own: every call is made under the
// RateLimiter's lock, one caller at a time.
class RateLimitStore {
 public:
  // Opens the file, creating it when missing, and keeps it claimed for this
  // store's life through a lock on PATH.lock beside it: a second store, in
  // this process or another, fails with "database is locked"; the sqlite3
  // shell may still read the file (and back it up). A file that is not ours
  // (not a database, a database of another program, a newer schema) is
  // refused before anything is written to it, and so is a missing or empty
  // one beside a lock file, which is made only once the table is there: the
  // table was lost. The error is SQLite's own text or a sentence of ours.
  //
  // Every write first checks that the database, its WAL and its index are
  // still the files opened and the WAL no shorter than the last write left
  // it; if not, it fails without writing.
  static Result<RateLimitStore> open(const std::string& path);

  RateLimitStore(RateLimitStore&&) noexcept;
  RateLimitStore& operator=(RateLimitStore&&) noexcept;
  ~RateLimitStore();

  // Every row, in fingerprint order.
  Result<std::vector<StoredServe>> load();

  // Before the wallet starts: (fingerprint, when, in progress), replacing any
  // earlier row.
  Result<void> mark_run(const std::string& fingerprint, WallTime when);
  // After a run that started, whatever its end: (fingerprint, when, done).
  Result<void> finish_run(const std::string& fingerprint, WallTime when);
  // The wallet could not be started, so nothing was sent: back to the row the
  // table had before (done at previous), or to no row at all.
  Result<void> unmark_run(const std::string& fingerprint, std::optional<WallTime> previous);
  // At startup, once the runs found under way have been reported: each counts
  // as served at its time and is done, so that the next start reports none.
  Result<void> settle_runs();

 private:
  struct CloseDatabase {
    void operator()(sqlite3* db) const;
  };
  struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const;
  };
  using Database = std::unique_ptr<sqlite3, CloseDatabase>;
  using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

  RateLimitStore() = default;
  Result<void> put(const std::string& fingerprint, WallTime when, bool in_progress);
  Result<void> run(sqlite3_stmt* statement);

  // The lock file's descriptor, whose lock claims the file.
  static Result<UniqueFd> check_and_claim(const std::string& path);

  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  Result<void> check_files();

  UniqueFd claim_;  // closed last
  std::string path_;
  FileId database_id_;
  FileId wal_id_;
  FileId shm_id_;
  off_t wal_size_ = 0;  // at least this long after the last write
  // Declared before the statements, destroyed after them.
  Database db_;
  Statement put_;
  Statement remove_;
  Statement settle_;
  Statement select_all_;
};

}  // namespace quenby
