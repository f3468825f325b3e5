/*
 * Exercises RateLimitStore on real SQLite files, each in a temporary directory of its own. Rows go
 * in through mark_run, finish_run, unmark_run and settle_runs and are read back with load, mostly
 * after a close and reopen. The other tests check when an open or a write must be refused, with
 * which error text, and that a refused open leaves the files as they were. A store claims its file
 * while it lives, so inner blocks end one store before the next open. Child processes and the
 * sqlite3 shell play crashes, other programs and backups.
 */
#include "policy/rate_limit_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The odd nanoseconds make any rounding to micro- or milliseconds on the way through the file show
// up as a mismatch.
const WallTime kNow = WallTime{} + std::chrono::hours(24 * 365 * 55) + 123456789ns;
// Three years before the epoch less one nanosecond: a negative count that is not a whole second,
// so both the sign and the last digit must survive storage.
const WallTime kBefore1970 = WallTime{} - std::chrono::hours(24 * 365 * 3) - 1ns;
// 290 * 365 days are about 9.15e18 ns, just under the signed 64-bit limit of about 9.22e18.
const WallTime kFarFuture = WallTime{} + std::chrono::hours(24 * 365 * 290);  // near the 64-bit end, 2262

// 64 characters, the length of the hex digest that hash_ip gives. The tests pass 'a' to 'f', so
// the text also looks like hex.
std::string fingerprint(char c) { return std::string(64, c); }

// Uses ADD_FAILURE because gtest's ASSERT macros return without a value and so fit only void
// functions. The caller owns the store, and with it the claim on the file, until the store is
// destroyed.
RateLimitStore open_or_fail(const std::string& path) {
  auto opened = RateLimitStore::open(path);
  if (!opened) ADD_FAILURE() << "open " << path << ": " << opened.failure().text;
  return std::move(opened).value();
}

// A failed load gives an empty list, but the failure is already recorded, so a test that expects
// no rows cannot pass by accident.
std::vector<StoredServe> load_or_fail(RateLimitStore& store) {
  auto rows = store.load();
  if (!rows) {
    ADD_FAILURE() << "load: " << rows.failure().text;
    return {};
  }
  return std::move(rows).value();
}

// Gives "(opened)" when the open succeeds, so a comparison with an expected error fails with a
// readable text. A store opened here is destroyed on return and does not keep the file claimed.
std::string open_error(const std::string& path) {
  auto opened = RateLimitStore::open(path);
  return test::failure_text(opened).value_or("(opened)");
}

// A database written by something else, through SQLite itself.
void make_database(const std::string& path, const char* sql) {
  // The ASSERT leaves just this helper, not the calling test. The close matters for a file in WAL
  // mode: the last connection to go folds the WAL into the file, so later steps see a settled
  // file.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Runs body in a child process; its exit status, or -signal when it was killed.
int in_child(const std::function<int()>& body) {
  const pid_t child = fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed twice.
  if (child == 0) _exit(body());
  int status = 0;
  // Outside the range of real results: exit statuses are 0 to 255 and signals give small negative
  // numbers, such as -9 for SIGKILL.
  if (child < 0 || waitpid(child, &status, 0) != child) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// What a shell command prints; the paths here need no quoting.
std::string shell_output(const std::string& command) {
  // Reads the command's standard output alone, hence the "2>&1" in the callers' commands. The exit
  // status is dropped, so callers judge success by the text, often by its being empty.
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(popen failed)";
  char buffer[256];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

// Each letter takes its own path through the calls: a is marked then finished, b does so before
// 1970, c stays marked, d and f end with no row, and e returns to its earlier time. The expected
// list is in fingerprint order, and vectors compare by position, so the order of load counts too.
TEST(RateLimitStore, RowsSurviveAReopenExactly) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  {
    RateLimitStore store = open_or_fail(path);
    EXPECT_TRUE(load_or_fail(store).empty());

    // The finish below is one nanosecond later than the mark, so the reloaded time tells which of
    // the two writes won.
    EXPECT_EQ(test::failure_text(store.mark_run(fingerprint('a'), kNow)), std::nullopt);
    EXPECT_EQ(test::failure_text(store.finish_run(fingerprint('a'), kNow + 1ns)), std::nullopt);  // replaces the mark

    EXPECT_EQ(test::failure_text(store.mark_run(fingerprint('b'), kBefore1970)), std::nullopt);
    EXPECT_EQ(test::failure_text(store.finish_run(fingerprint('b'), kBefore1970)), std::nullopt);

    EXPECT_EQ(test::failure_text(store.mark_run(fingerprint('c'), kFarFuture)), std::nullopt);  // left in progress

    // The nullopt given to the unmark says there was no earlier serve to go back to, so the row
    // has to vanish rather than stay with some time.
    EXPECT_EQ(test::failure_text(store.mark_run(fingerprint('d'), kNow)), std::nullopt);
    // no row before: none after
    EXPECT_EQ(test::failure_text(store.unmark_run(fingerprint('d'), std::nullopt)), std::nullopt);

    // Finished 25 hours ago, then marked again now: the unmark is given the old time and must
    // restore both that time and the finished state.
    EXPECT_EQ(test::failure_text(store.finish_run(fingerprint('e'), kNow - 25h)), std::nullopt);
    EXPECT_EQ(test::failure_text(store.mark_run(fingerprint('e'), kNow)), std::nullopt);
    // back to the earlier row
    EXPECT_EQ(test::failure_text(store.unmark_run(fingerprint('e'), kNow - 25h)), std::nullopt);

    EXPECT_EQ(test::failure_text(store.unmark_run(fingerprint('f'), std::nullopt)), std::nullopt)
        << "removing no row is no error";
  }
  // The first store ended with its block, which frees the claim; opening the path while it lived
  // would have been refused.
  RateLimitStore reopened = open_or_fail(path);
  const std::vector<StoredServe> expected{
      {fingerprint('a'), kNow + 1ns, false},
      {fingerprint('b'), kBefore1970, false},
      {fingerprint('c'), kFarFuture, true},
      {fingerprint('e'), kNow - 25h, false},
  };
  EXPECT_EQ(load_or_fail(reopened), expected);
}

// Settling clears the in-progress flag and keeps the times: a and c were marked and turn to false
// at their own times, while b, already finished, stays as it was.
TEST(RateLimitStore, SettlingMarksEveryRunDoneAtItsTime) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  {
    RateLimitStore store = open_or_fail(path);
    EXPECT_EQ(test::failure_text(store.settle_runs()), std::nullopt) << "nothing to settle is no error";
    EXPECT_EQ(test::failure_text(store.mark_run(fingerprint('a'), kNow)), std::nullopt);
    EXPECT_EQ(test::failure_text(store.finish_run(fingerprint('b'), kNow - 1h)), std::nullopt);
    EXPECT_EQ(test::failure_text(store.mark_run(fingerprint('c'), kNow + 1ns)), std::nullopt);
    EXPECT_EQ(test::failure_text(store.settle_runs()), std::nullopt);
  }
  RateLimitStore reopened = open_or_fail(path);
  const std::vector<StoredServe> expected{
      {fingerprint('a'), kNow, false},
      {fingerprint('b'), kNow - 1h, false},
      {fingerprint('c'), kNow + 1ns, false},
  };
  EXPECT_EQ(load_or_fail(reopened), expected);
}

TEST(RateLimitStore, AWriteIsCommittedWhenItReturns) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  // The child dies the hardest way right after its writes return: no close, no
  // checkpoint, only what reached the file.
  const int status = in_child([&] {
    // Opened directly rather than through open_or_fail, because a gtest failure recorded in the
    // child would be lost with it. The child reports by exit status: 1 for the open, 2 for a
    // write, 3 if it outlived the signal.
    auto opened = RateLimitStore::open(path);
    if (!opened) return 1;
    auto& store = opened.value();
    if (!store.finish_run(fingerprint('a'), kNow) || !store.mark_run(fingerprint('b'), kNow + 1ns)) return 2;
    std::raise(SIGKILL);
    return 3;
  });
  // in_child returns a killing signal negated, so this also proves that neither early return was
  // taken.
  ASSERT_EQ(status, -SIGKILL);
  // The open must succeed although the child never closed its store: its claim went with the
  // process. Row b is still in progress afterwards, so opening by itself settles nothing.
  RateLimitStore store = open_or_fail(path);
  const std::vector<StoredServe> expected{{fingerprint('a'), kNow, false}, {fingerprint('b'), kNow + 1ns, true}};
  EXPECT_EQ(load_or_fail(store), expected);
}

TEST(RateLimitStore, ADamagedTableIsAnErrorOnLoad) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  {
    RateLimitStore store = open_or_fail(path);
    ASSERT_EQ(test::failure_text(store.finish_run(fingerprint('a'), kNow)), std::nullopt);
  }
  // Page 1 holds the schema, page 2 the table's rows.
  std::string bytes = test::read_file(path);
  // Closing the store folded the WAL into the file, so both pages are here. The size is asserted
  // first because the fill below relies on the second page starting at byte 4096.
  ASSERT_EQ(bytes.size(), 2u * 4096u);
  // Page 1 is left whole, so the open still finds a valid header and schema and the damage first
  // shows when load reads the rows.
  std::fill(bytes.begin() + 4096, bytes.end(), '\xff');
  test::write_file(path, bytes);

  RateLimitStore store = open_or_fail(path);
  auto rows = store.load();
  EXPECT_EQ(test::failure_text(rows), "database disk image is malformed");
  // Compared while the store is still open: a load that fails must not try to repair or rewrite
  // the file.
  EXPECT_EQ(test::read_file(path), bytes);
}

TEST(RateLimitStore, UsesWal) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  {
    RateLimitStore store = open_or_fail(path);
    EXPECT_EQ(test::failure_text(store.mark_run(fingerprint('a'), kNow)), std::nullopt);
    // Checked while the store is open, since SQLite deletes the WAL when the last connection
    // closes cleanly.
    EXPECT_TRUE(fs::exists(path + "-wal"));
  }
  const std::string header = test::read_file(path);
  // Bytes 18 and 19 are read below, so at least 20 are needed.
  ASSERT_GE(header.size(), 20u);
  // The explicit length 16 keeps the closing zero byte, which is part of SQLite's magic text;
  // without it the string would end after 15 characters.
  EXPECT_EQ(header.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(header[18], 2) << "the file's write version says WAL";
  EXPECT_EQ(header[19], 2) << "the file's read version says WAL";
}

TEST(RateLimitStore, TheClaimLastsAsLongAsTheStoreAndEndsWithIt) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  {
    RateLimitStore first = open_or_fail(path);
    EXPECT_EQ(open_error(path), "database is locked") << "a second connection in this process";
    // The shell, a process of its own, may read the file and back it up
    // meanwhile, and sees what was committed.
    EXPECT_EQ(test::failure_text(first.mark_run(fingerprint('b'), kNow)), std::nullopt);
    // The copy is counted through the shell instead of the original, which shows that the backup
    // holds the committed row even if that row is still in the WAL.
    const std::string backup = path + ".backup";
    EXPECT_EQ(shell_output("sqlite3 " + path + " \".backup " + backup + "\" 2>&1"), "");
    EXPECT_EQ(shell_output("sqlite3 " + backup + " 'SELECT count(*) FROM served' 2>&1"), "1\n");
    EXPECT_EQ(test::failure_text(first.unmark_run(fingerprint('b'), std::nullopt)), std::nullopt)
        << "the reader left it working";

    // From here two store objects exist, but the moved-from one must neither hold the claim nor
    // release it when it is destroyed.
    RateLimitStore moved = std::move(first);
    EXPECT_EQ(open_error(path), "database is locked") << "the claim moves with the store";
    EXPECT_EQ(test::failure_text(moved.mark_run(fingerprint('a'), kNow)), std::nullopt)
        << "the failed openers left it working";
  }
  RateLimitStore again = open_or_fail(path);
  // The row is still in progress: ending a store does not settle its runs.
  EXPECT_EQ(load_or_fail(again), (std::vector<StoredServe>{{fingerprint('a'), kNow, true}}));
}

// The temporary store below dies at the end of its statement, which closes the file and leaves it
// in WAL mode. The second store thus meets a file that is already WAL, unlike the test above,
// where the store created it.
TEST(RateLimitStore, TheShellMayBackUpAFileReopenedInWalMode) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  { EXPECT_EQ(test::failure_text(open_or_fail(path).finish_run(fingerprint('a'), kNow)), std::nullopt); }
  RateLimitStore reopened = open_or_fail(path);
  EXPECT_EQ(test::failure_text(reopened.finish_run(fingerprint('b'), kNow)), std::nullopt);
  const std::string backup = path + ".backup";
  // Counts both rows from another process while the store is open: a from the first store and b
  // from this one.
  EXPECT_EQ(shell_output("sqlite3 " + path + " 'SELECT count(*) FROM served' 2>&1"), "2\n");
  EXPECT_EQ(shell_output("sqlite3 " + path + " \".backup " + backup + "\" 2>&1"), "");
  EXPECT_EQ(shell_output("sqlite3 " + backup + " 'SELECT count(*) FROM served' 2>&1"), "2\n");
  EXPECT_EQ(open_error(path), "database is locked") << "and still claimed";
}

// Done to the files while the store has them open, after one write.
struct Tampering {
  const char* name;
  const char* command;  // a shell command; PATH stands for the database's path
  std::string error;    // of every write after it
};

const std::string kMoved = "the state file was removed or replaced while quenby ran";

// The replacing copy has the same bytes as the database it displaces, so comparing contents would
// not reveal it; the file itself is another one. Losing just the -shm index counts as removal too.
// The two truncations leave every file in place and differ in depth: one empties the WAL, the
// other takes 100 bytes off its end, which leaves the last frame incomplete.
const Tampering kTamperings[] = {
    {"the database removed", "rm PATH", kMoved},
    {"all three files removed", "rm PATH PATH-wal PATH-shm", kMoved},
    {"the database renamed", "mv PATH PATH.old", kMoved},
    {"the database replaced by a copy", "cp PATH PATH.new && mv PATH.new PATH", kMoved},
    {"the WAL and the index removed", "rm PATH-wal PATH-shm", kMoved},
    {"the index removed", "rm PATH-shm", kMoved},
    {"the WAL cut short", "truncate -s 0 PATH-wal", "the state file's WAL was cut short while quenby ran"},
    {"the WAL cut by a frame", "truncate -s -100 PATH-wal", "the state file's WAL was cut short while quenby ran"},
};

// Replaces each PATH, so "rm PATH PATH-wal" with /t/db becomes "rm /t/db /t/db-wal". The search
// starts from the front after each replacement, so the path put in must not itself contain PATH.
std::string with_path(std::string command, const std::string& path) {
  for (std::size_t at; (at = command.find("PATH")) != std::string::npos;) command.replace(at, 4, path);
  return command;
}

TEST(RateLimitStore, NoWriteGoesToAFileRemovedOrCutShort) {
  for (const Tampering& tampering : kTamperings) {
    SCOPED_TRACE(tampering.name);
    const std::string path = test::make_temp_dir() + "/limits.sqlite";
    RateLimitStore store = open_or_fail(path);
    // This first write makes sure there is a WAL with frames in it before the command removes or
    // shortens it.
    ASSERT_EQ(test::failure_text(store.finish_run(fingerprint('a'), kNow)), std::nullopt);
    // Empty output, errors included, shows that the command worked; otherwise the writes below
    // would be tested against untouched files.
    ASSERT_EQ(shell_output(with_path(tampering.command, path) + " 2>&1"), "");
    // Each kind of write is tried in turn, and the same error must come back each time: one
    // refusal does not clear the state for the next call.
    EXPECT_EQ(test::failure_text(store.mark_run(fingerprint('b'), kNow)), tampering.error);
    EXPECT_EQ(test::failure_text(store.finish_run(fingerprint('b'), kNow)), tampering.error);
    EXPECT_EQ(test::failure_text(store.unmark_run(fingerprint('a'), std::nullopt)), tampering.error);
    EXPECT_EQ(test::failure_text(store.settle_runs()), tampering.error);
  }
}

TEST(RateLimitStore, WhatSqliteDoesToTheFilesIsNoTampering) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  RateLimitStore store = open_or_fail(path);
  ASSERT_EQ(test::failure_text(store.finish_run(fingerprint('a'), kNow)), std::nullopt);
  // A checkpoint folds the WAL into the file; the next write starts the WAL
  // again from its beginning, in a file as long as before.
  // Its answer: not busy, frames in the WAL, frames folded in (all of them).
  const std::string checkpoint = shell_output("sqlite3 " + path + " 'PRAGMA wal_checkpoint' 2>&1");
  // The answer looks like "0|4|4" and a newline. The search starts at index 2, past the first bar,
  // and finds the second at 3; the text between is "4", and with a newline added it must equal the
  // rest, "4" and a newline.
  const auto bar = checkpoint.find('|', 2);
  ASSERT_TRUE(checkpoint.starts_with("0|") && bar != std::string::npos) << checkpoint;
  EXPECT_EQ(checkpoint.substr(2, bar - 2) + "\n", checkpoint.substr(bar + 1)) << checkpoint;
  EXPECT_EQ(shell_output("sqlite3 " + path + " '.backup " + path + ".backup' 2>&1"), "");
  // Four more writes after the checkpoint and the backup, so the store has to accept a restarted
  // WAL more than once. With a they make the five rows counted next.
  for (char c = 'b'; c <= 'e'; ++c) EXPECT_EQ(test::failure_text(store.finish_run(fingerprint(c), kNow)), std::nullopt);
  EXPECT_EQ(load_or_fail(store).size(), 5u);
}

// Each case prepares a path in a fresh directory; the open must fail with the
// text given and leave every file in the directory as it was.
struct OpenFailure {
  const char* name;
  // Builds the files inside dir and returns the path to open, which need not exist.
  std::function<std::string(const std::string& dir)> prepare;
  // The whole message, compared exactly; PATH in it is replaced by the path that prepare returned.
  std::string error;
};

const std::string kForeign = "not a quenby state file";

// The cases run from paths that SQLite itself cannot open, through valid databases that belong to
// others, to our own files in a state that must not be used. The foreign ones come closer to ours
// step by step: other tables, a foreign application_id, our table name without the id, and the
// right id and version with a wrong column.
const OpenFailure kOpenFailures[] = {
    {"a text file",
     [](const std::string& dir) {
       test::write_file(dir + "/f", std::string("fingerprint,served\n") + std::string(600, 'x') + "\n");
       return dir + "/f";
     },
     "file is not a database"},
    {"a directory",
     [](const std::string& dir) {
       fs::create_directory(dir + "/d");
       return dir + "/d";
     },
     "unable to open database file"},
    // Root may write anywhere the permissions say no; a parent that cannot hold
    // a file fails for root too (the unwritable directory itself: below).
    {"a path whose parent is a regular file",
     [](const std::string& dir) {
       test::write_file(dir + "/file", "x");
       return dir + "/file/limits.sqlite";
     },
     "unable to open database file"},
    {"a path whose parent is missing", [](const std::string& dir) { return dir + "/missing/limits.sqlite"; },
     "unable to open database file"},
    {"another program's database",
     [](const std::string& dir) {
       make_database(dir + "/f", "CREATE TABLE users(name TEXT); INSERT INTO users VALUES ('x')");
       return dir + "/f";
     },
     kForeign},
    {"another program's empty database with an application id",
     [](const std::string& dir) {
       // Has no table at all, so a check that took each empty database for a new one of ours would
       // claim it.
       make_database(dir + "/f", "PRAGMA application_id = 7; VACUUM");
       return dir + "/f";
     },
     kForeign},
    {"another program's version 1 with a table of our name",
     [](const std::string& dir) {
       // No application_id is set here: neither the table's name nor user_version 1 makes the file
       // ours.
       make_database(dir + "/f",
                     "CREATE TABLE served(fingerprint TEXT PRIMARY KEY NOT NULL, served_at_ns INTEGER NOT NULL, "
                     "in_progress INTEGER NOT NULL) STRICT, WITHOUT ROWID; PRAGMA user_version = 1");
       return dir + "/f";
     },
     kForeign},
    {"another program's database with a WAL not yet folded in",
     [](const std::string& dir) {
       const std::string path = dir + "/f";
       // Killed before it could fold its WAL into the file.
       const int status = in_child([&] {
         // Plain return codes instead of gtest macros, since this runs in the child.
         sqlite3* db = nullptr;
         if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
         // With automatic checkpoints off and no close, the users table exists in the WAL alone. A
         // check that looked just at the main file would miss it, and one that let SQLite fold the
         // WAL in would change the files.
         const int code = sqlite3_exec(db,
                                       "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                                       "CREATE TABLE users(name TEXT); INSERT INTO users VALUES ('x')",
                                       nullptr, nullptr, nullptr);
         if (code != SQLITE_OK) return 2;
         std::raise(SIGKILL);
         return 3;
       });
       EXPECT_EQ(status, -SIGKILL);
       // Without frames in the WAL the case would test nothing beyond the plain foreign database
       // above.
       EXPECT_GT(fs::file_size(path + "-wal"), 0u);
       return path;
     },
     kForeign},
    {"our table with the wrong columns",
     [](const std::string& dir) {
       // The id and version pass, so the refusal has to come from the columns: address stands
       // where served_at_ns should be.
       make_database(dir + "/f",
                     "CREATE TABLE served(fingerprint TEXT PRIMARY KEY NOT NULL, address TEXT NOT NULL, "
                     "in_progress INTEGER NOT NULL) STRICT, WITHOUT ROWID; "
                     "PRAGMA application_id = 1903059577; PRAGMA user_version = 1");
       return dir + "/f";
     },
     kForeign},
    {"our table beside another",
     [](const std::string& dir) {
       const std::string path = dir + "/f";
       { open_or_fail(path); }
       // The store above was a temporary and is closed by now, so this connection is not locked
       // out.
       make_database(path, "CREATE TABLE extra(a)");
       return path;
     },
     kForeign},
    {"a newer schema",
     [](const std::string& dir) {
       const std::string path = dir + "/f";
       {
         RateLimitStore store = open_or_fail(path);
         EXPECT_EQ(test::failure_text(store.finish_run(fingerprint('a'), kNow)), std::nullopt);
       }
       // Set after the store has closed and with a row in the table: the refusal must come from
       // the version number, as the rest is a file the store wrote itself.
       make_database(path, "PRAGMA user_version = 7");
       return path;
     },
     "schema version 7 is newer than this quenby's 1"},
    // The lock file is made once the table is: with it there, the table was lost.
    {"a lock file without its database",
     [](const std::string& dir) {
       test::write_file(dir + "/f.lock", "");
       return dir + "/f";
     },
     "the table is lost: \"PATH.lock\" remains but the file is missing; restore a backup, or remove "
     "\"PATH.lock\" to start with an empty table"},
    {"a lock file beside an empty file",
     [](const std::string& dir) {
       // An empty file is what SQLite would take for a new database, so without the lock file's
       // witness the lost rows would go unnoticed.
       test::write_file(dir + "/f.lock", "");
       test::write_file(dir + "/f", "");
       return dir + "/f";
     },
     "the table is lost: \"PATH.lock\" remains but the file holds no table; restore a backup, or remove "
     "\"PATH.lock\" to start with an empty table"},
};

// Every entry under dir with its size and a hash of its bytes: short enough to
// read in a failure report.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keyed by the bare file name, so the cases need distinct names even across subdirectories. A
  // file left behind by a failed open, such as a WAL or a lock file, shows up as an extra key.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) {
      files[entry.path().filename()] = "(directory)";
      continue;
    }
    const std::string bytes = test::read_file(entry.path().string());
    files[entry.path().filename()] =
        std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
  }
  return files;
}

TEST(RateLimitStore, RefusesWhatItCannotUseAndLeavesItAlone) {
  for (const OpenFailure& failure : kOpenFailures) {
    SCOPED_TRACE(failure.name);
    const std::string dir = test::make_temp_dir();
    const std::string path = failure.prepare(dir);
    // Taken after prepare and before the open, so any difference later is the open's doing.
    const auto before = snapshot(dir);
    EXPECT_EQ(open_error(path), with_path(failure.error, path));
    EXPECT_EQ(snapshot(dir), before);
  }
}

TEST(RateLimitStore, ALostTableStopsTheOpenUntilRestoredOrTheLockFileIsRemoved) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  {
    RateLimitStore store = open_or_fail(path);
    EXPECT_EQ(test::failure_text(store.finish_run(fingerprint('a'), kNow)), std::nullopt);
  }
  EXPECT_TRUE(fs::exists(path + ".lock"));
  // The store has closed, so its rows are in this one file; moving it away loses the table while
  // the lock file stays.
  fs::rename(path, path + ".backup");
  EXPECT_NE(open_error(path).find("the table is lost"), std::string::npos);
  fs::rename(path + ".backup", path);
  {
    RateLimitStore restored = open_or_fail(path);
    EXPECT_EQ(load_or_fail(restored).size(), 1u);
  }
  // Starting afresh on purpose: both files go.
  fs::remove(path);
  // Removing the database alone would bring back the refusal seen above, because the lock file
  // would still bear witness to it.
  fs::remove(path + ".lock");
  RateLimitStore fresh = open_or_fail(path);
  EXPECT_TRUE(load_or_fail(fresh).empty());
}

TEST(RateLimitStore, RefusesWhileAnotherHoldsTheFileAndLeavesItAlone) {
  const std::string path = test::make_temp_dir() + "/limits.sqlite";
  RateLimitStore held = open_or_fail(path);
  ASSERT_EQ(test::failure_text(held.mark_run(fingerprint('a'), kNow)), std::nullopt);
  // The marked row may still be in the WAL alone, so both files are kept for comparison; a refused
  // opener must change neither.
  const std::string bytes = test::read_file(path);
  const std::string wal = test::read_file(path + "-wal");
  EXPECT_EQ(open_error(path), "database is locked");
  EXPECT_EQ(test::read_file(path), bytes);
  EXPECT_EQ(test::read_file(path + "-wal"), wal);
}

TEST(RateLimitStore, RefusesADirectoryItMayNotWriteTo) {
  const std::string dir = test::make_temp_dir();
  const std::string locked = dir + "/read-only";
  // Lets the child pass through the parent directory after it has given up root; otherwise the
  // open could fail for the wrong reason.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(fs::create_directory(locked));
  // Readable and searchable but not writable, so creating a file inside is the one thing denied.
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  // Root writes through any mode bits, so the open runs as nobody.
  const int status = in_child([&] {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. It happens in a child because the test process could not get root back.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
    return open_error(locked + "/limits.sqlite") == "unable to open database file" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // The refused open must not leave a lock file or a part-made database behind.
  EXPECT_TRUE(fs::is_empty(locked));
}

}  // namespace
}  // namespace quenby
