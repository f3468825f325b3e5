/*
 * Runs the service on a SQLite state file, ends it with a kill, and checks what the next service
 * on that file remembers of earlier requesters. Most tests follow one path: with_state_file builds
 * the options, post_send the request, http sends it, and the reply body tells served from refused.
 * Three tables (crash points, unusable files, files changed under a running service) feed
 * parameterized tests, and single tests cover shell access, a second service and the lock file.
 * State passes from one service to the next only through the path they share, so each must be dead
 * before its successor starts.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "integration/service_fixture.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

// Compared with whole reply bodies. A hex escape swallows the hex digits that follow it, so the
// character after \x84 has to be something else, as the quote is here and the space is in
// kTooOften.
const std::string kSentViaTor = "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}";
const std::string kTooOften = "{\"message\":\"You can only request 1\xe3\x83\x84 every 24 hours\"}";
// PATH is a placeholder that with_path fills in before comparing. This constant has to stay above
// kBadStateFiles, which copies it during static initialization in order of definition.
const std::string kLostMissing =
    "the table is lost: \"PATH.lock\" remains but the file is missing; restore a backup, or remove \"PATH.lock\" "
    "to start with an empty table";
const std::string kUnderWay = "[WARN] 1 wallet run was under way when quenby last stopped; it counts as served\n";

// Leaves source_ip at its default, so calls made to successive services come from one requester; a
// test that needs a fresh requester sets source_ip itself.
HttpRequest post_send(const std::string& address = kValidAddress) {
  HttpRequest request;
  request.body = address_body(address);
  return request;
}

// The path is assigned after the extra settings are moved in, so it wins over a QUENBY_STATE_FILE
// entry in them.
Service::Options with_state_file(const std::string& path, std::map<std::string, std::string> more = {}) {
  Service::Options options;
  options.environment = std::move(more);
  options.environment["QUENBY_STATE_FILE"] = path;
  return options;
}

// What the first service does before it is killed with SIGKILL, and whether
// the same requester is served by the next service on the same file.
struct CrashPoint {
  const char* name;
  // Starts its own service on the path and must have killed it on return, because the test opens
  // the same file next.
  std::function<void(const std::string& state_file)> before_the_kill;
  bool served_after_restart;
  // Whether the restarted service must log kUnderWay; the test checks its absence as strictly as
  // its presence.
  bool under_way_line;
};

void serve_once(const std::string& state_file) {
  Service service(with_state_file(state_file));
  EXPECT_EQ(http(service.port(), post_send()).body, kSentViaTor);
  service.crash();
}

// The two flags are independent: a finished run and an interrupted one both use up the requester's
// turn, but only the interrupted one is reported. A wallet that never started, or an address
// refused before the wallet, leaves the turn unused.
const CrashPoint kCrashPoints[] = {
    {"after_a_served_request", serve_once, false, false},
    {"during_a_wallet_run",
     [](const std::string& state_file) {
       Service service(with_state_file(state_file));
       // ASSERT_TRUE leaves only this lambda, not the test that called it; the test looks for the
       // failure itself.
       ASSERT_TRUE(service.crash_during_a_wallet_run(post_send()));
     },
     false, true},
    {"after_a_wallet_that_could_not_start",
     [](const std::string& state_file) {
       // The program path does not exist, so the wallet run fails at its start and the reply
       // carries the execution error.
       Service service(with_state_file(state_file, {{"QUENBY_WALLET_PROGRAM", "/nonexistent/grin-wallet"}}));
       EXPECT_NE(http(service.port(), post_send()).body.find("Error: Failed to execute command: "), std::string::npos);
       service.crash();
     },
     true, false},
    {"after_a_refused_request",
     [](const std::string& state_file) {
       Service service(with_state_file(state_file));
       EXPECT_NE(http(service.port(), post_send("grin1short")).body.find("Invalid"), std::string::npos);
       EXPECT_EQ(service.wallet_runs(), 0);
       service.crash();
     },
     true, false},
    {"after_a_request_refused_by_the_limit",
     [](const std::string& state_file) {
       // Two services in turn: the first records the requester and is killed, the second refuses
       // the same requester and is killed too. The refusal must leave the earlier record in force.
       serve_once(state_file);
       Service service(with_state_file(state_file));
       EXPECT_EQ(http(service.port(), post_send()).body, kTooOften);
       service.crash();
     },
     false, false},
};

class CrashPoints : public ::testing::TestWithParam<CrashPoint> {};

TEST_P(CrashPoints, ARestartOnTheSameFileServesOrRefusesAsBefore) {
  const std::string state_file = make_temp_dir() + "/limits.sqlite";
  GetParam().before_the_kill(state_file);
  // A fatal assertion inside before_the_kill returns only from that function, so without this
  // check the test would go on with a state file that was never prepared.
  if (HasFatalFailure()) return;

  Service restarted(with_state_file(state_file));
  const HttpReply reply = http(restarted.port(), post_send());
  if (GetParam().served_after_restart) {
    EXPECT_EQ(reply.body, kSentViaTor);
    // The count covers this service alone: the run made before the kill in other cases does not
    // show up in it, which is why a refusal expects 0 below.
    EXPECT_EQ(restarted.wallet_runs(), 1);
  } else {
    EXPECT_EQ(reply.body, kTooOften);
    EXPECT_EQ(restarted.wallet_runs(), 0);
  }
  // Compares two booleans, so a missing line and an unexpected one both fail.
  EXPECT_EQ(restarted.app_log().find(kUnderWay) != std::string::npos, GetParam().under_way_line)
      << restarted.app_log();
  // The file holds fingerprints and times, never the address it was asked from.
  EXPECT_EQ(read_file(state_file).find("127.0.0.1"), std::string::npos);
  restarted.crash();

  // A run found under way is reported once; it still counts on the next start.
  Service third(with_state_file(state_file));
  // Refused in each case: either the restarted service has just served this requester, or the
  // record from before the first kill still counts.
  EXPECT_EQ(http(third.port(), post_send()).body, kTooOften);
  EXPECT_EQ(third.app_log().find("under way"), std::string::npos) << third.app_log();
}

// The names become part of the test names, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, CrashPoints, ::testing::ValuesIn(kCrashPoints),
                         [](const auto& info) { return std::string(info.param.name); });

// The commands of docs/operations.md, run while the service runs; output and
// errors together.
std::string shell(const std::string& command) { return run_command(command).second; }

// The fingerprint of the last requester the log names.
std::string last_fingerprint(const std::string& log) {
  // Searches from the end for the newest entry and takes the 64 characters after the mark. Without
  // a mark it returns an empty string, which the caller's size check catches.
  const std::string mark = "IP Hash: ";
  const auto at = log.rfind(mark);
  return at == std::string::npos ? "" : log.substr(at + mark.size(), 64);
}

// Each start after the first finds the file in WAL mode, and after a kill
// with its WAL and shared-memory index still there.
TEST(DurableLimits, TheShellReadsAndBacksUpTheFileOnEveryStart) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/limits.sqlite";
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Service service(with_state_file(path));
    HttpRequest request = post_send();
    // The table outlives each kill, so every start needs an address not served before; the same
    // one would get kTooOften.
    request.source_ip = "127.0.3." + std::to_string(start);
    ASSERT_EQ(http(service.port(), request).body, kSentViaTor);
    const std::string fingerprint = last_fingerprint(service.app_log());
    ASSERT_EQ(fingerprint.size(), 64u) << service.app_log();

    const std::string backup = dir + "/limits-" + std::to_string(start) + ".sqlite";
    EXPECT_EQ(shell("sqlite3 '" + path + "' \".backup '" + backup + "'\""), "");
    // Each start serves two requesters, and the backup is taken between them. Start 1 finds 1 row,
    // start 2 finds 2 + 1 = 3, start 3 finds 4 + 1 = 5.
    EXPECT_EQ(shell("sqlite3 '" + backup + "' 'SELECT count(*) FROM served'"), std::to_string(2 * start - 1) + "\n");
    const std::string served = shell("sqlite3 '" + path +
                                     "' \"SELECT datetime(served_at_ns / 1000000000, 'unixepoch'), in_progress "
                                     "FROM served WHERE fingerprint = '" + fingerprint + "'\"");
    // The time differs on each run, so only the length is compared: 19 characters of date and
    // time, then "|0" and a newline, 22 in all. A missing row would give an empty output.
    EXPECT_EQ(served.size(), std::string("2026-12-21 04:25:00|0\n").size()) << served;
    // The guard keeps size() - 3 from wrapping around on short output, where substr would throw
    // instead of letting the expectation fail.
    EXPECT_EQ(served.substr(served.size() > 3 ? served.size() - 3 : 0), "|0\n") << served;
    // The reader left the service able to write.
    request.source_ip = "127.0.4." + std::to_string(start);
    EXPECT_EQ(http(service.port(), request).body, kSentViaTor);
    service.crash();
  }
}

TEST(DurableLimits, WithoutTheSettingARestartForgetsAndNoFileIsWritten) {
  const std::string dir = make_temp_dir();
  {
    Service first;
    EXPECT_EQ(http(first.port(), post_send()).body, kSentViaTor);
  }
  Service second;
  // The same requester as above is served again, so the limit lived only in the first service's
  // memory.
  EXPECT_EQ(http(second.port(), post_send()).body, kSentViaTor);
  const auto [status, listing] = run_command("ls -A '" + second.dir() + "'");
  EXPECT_EQ(listing.find("sqlite"), std::string::npos) << listing;
}

// A file the service must not take: each stops startup with its report and
// stays as it was, byte for byte.
struct BadStateFile {
  const char* name;
  std::function<std::string(const std::string& dir)> make;  // the path to give
  // The end of the expected error message, with PATH wherever the path given to the service
  // appears.
  std::string reason;
};

// Puts the SQL inside double quotes for the shell, so it must not contain any itself. It returns
// the path so that a table entry can use the call as its result, and so uses EXPECT, since ASSERT
// works only in functions that return void.
std::string sqlite(const std::string& path, const std::string& sql) {
  const auto [status, output] = run_command("sqlite3 '" + path + "' \"" + sql + "\" 2>&1");
  EXPECT_EQ(status, 0) << output;
  return path;
}

const BadStateFile kBadStateFiles[] = {
    {"a_text_file",
     [](const std::string& dir) {
       write_file(dir + "/limits.sqlite", "served: nobody\n");
       return dir + "/limits.sqlite";
     },
     "file is not a database"},
    {"a_directory",
     [](const std::string& dir) {
       run_command("mkdir '" + dir + "/limits.sqlite'");
       return dir + "/limits.sqlite";
     },
     "unable to open database file"},
    {"a_folder_that_cannot_hold_it",
     [](const std::string& dir) {
       // An ordinary file stands where the path needs a folder, so nothing can be created below
       // it.
       write_file(dir + "/not-a-folder", "");
       return dir + "/not-a-folder/limits.sqlite";
     },
     "unable to open database file"},
    {"another_programs_database",
     [](const std::string& dir) { return sqlite(dir + "/limits.sqlite", "CREATE TABLE accounts(id INTEGER);"); },
     "not a quenby state file"},
    {"a_lock_file_without_its_database",
     [](const std::string& dir) {
       write_file(dir + "/limits.sqlite.lock", "");
       return dir + "/limits.sqlite";
     },
     kLostMissing},
    {"a_lock_file_beside_a_new_database",
     [](const std::string& dir) {
       // Differs from the case above in that a database exists: VACUUM creates the file without a
       // table in it, and the report changes from a missing file to one that holds no table.
       write_file(dir + "/limits.sqlite.lock", "");
       return sqlite(dir + "/limits.sqlite", "VACUUM");
     },
     "the table is lost: \"PATH.lock\" remains but the file holds no table; restore a backup, or remove "
     "\"PATH.lock\" to start with an empty table"},
};

// Replaces each PATH in turn, searching from the start every time, so the path itself must not
// contain "PATH" or the loop would not end. "rm PATH-wal PATH-shm" takes two rounds.
std::string with_path(std::string text, const std::string& path) {
  for (std::size_t at; (at = text.find("PATH")) != std::string::npos;) text.replace(at, 4, path);
  return text;
}

class BadStateFiles : public ::testing::TestWithParam<BadStateFile> {};

TEST_P(BadStateFiles, StopStartupAndStayAsTheyWere) {
  const std::string dir = make_temp_dir();
  const std::string path = GetParam().make(dir);
  // Records names, sizes, modes, modification times to the nanosecond and contents, so a file
  // added, rewritten or merely touched by the service shows up as a difference.
  const auto [listed, before] = run_command("cd '" + dir + "' && ls -AlR --time-style=+%s.%N && cat -v " +
                                            "$(find . -type f | sort) 2>/dev/null");
  Service::Options options = with_state_file(path);
  // This service is expected to exit before it listens, so the constructor must not wait for that.
  options.wait_until_listening = false;
  Service service(options);
  // Waiting for the exit comes first: the error output is then complete, and the second listing
  // cannot run while the service still works on the files.
  EXPECT_EQ(service.wait_for_exit(), 101);
  EXPECT_EQ(service.err(), "error in setting QUENBY_STATE_FILE: cannot use \"" + path + "\": " +
                               with_path(GetParam().reason, path) + "\n");
  EXPECT_EQ(service.app_log(), "");
  const auto [relisted, after] = run_command("cd '" + dir + "' && ls -AlR --time-style=+%s.%N && cat -v " +
                                             "$(find . -type f | sort) 2>/dev/null");
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Table, BadStateFiles, ::testing::ValuesIn(kBadStateFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DurableLimits, ASecondServiceOnTheSameFileDoesNotStart) {
  const std::string path = make_temp_dir() + "/limits.sqlite";
  // Has to stay alive through the whole test, since its hold on the file is what stops the second
  // service.
  Service first(with_state_file(path));
  Service::Options options = with_state_file(path);
  options.wait_until_listening = false;
  Service second(options);
  EXPECT_EQ(second.wait_for_exit(), 101);
  EXPECT_EQ(second.err(), "error in setting QUENBY_STATE_FILE: cannot use \"" + path + "\": database is locked\n");
  // The first goes on serving from the file.
  EXPECT_EQ(http(first.port(), post_send()).body, kSentViaTor);
}

// Done to the files while the service runs: each later send is refused
// before the wallet runs, since its write would go to a file nobody reads.
struct Tampering {
  const char* name;
  const char* command;  // PATH stands for the state file
  const char* error;
};

// Removing only the WAL and its index is reported like removing all three files. Truncating leaves
// each file in place under its name, and has a report of its own.
const Tampering kTamperings[] = {
    {"all_three_files_removed", "rm PATH PATH-wal PATH-shm", "the state file was removed or replaced while quenby ran"},
    {"the_wal_and_its_index_removed", "rm PATH-wal PATH-shm", "the state file was removed or replaced while quenby ran"},
    {"the_wal_cut_short", "truncate -s 0 PATH-wal", "the state file's WAL was cut short while quenby ran"},
};

class Tamperings : public ::testing::TestWithParam<Tampering> {};

TEST_P(Tamperings, RefuseEverySendWithTheRecordError) {
  const std::string path = make_temp_dir() + "/limits.sqlite";
  Service service(with_state_file(path));
  HttpRequest request = post_send();
  request.source_ip = "127.0.5.1";
  // Serving one request first shows that the file works before it is touched, and accounts for the
  // single wallet run expected at the end.
  ASSERT_EQ(http(service.port(), request).body, kSentViaTor);
  const auto [status, output] = run_command(with_path(GetParam().command, path));
  // rm fails on a missing file, so this also proves that the files named in the rm commands were
  // there to remove.
  ASSERT_EQ(status, 0) << output;

  const std::string text = std::string("Failed to record the request: ") + GetParam().error;
  // Neither address was served before, so the daily limit cannot be the cause of the refusal; the
  // second shows that the error persists after the first.
  for (const char* requester : {"127.0.5.2", "127.0.5.3"}) {
    request.source_ip = requester;
    EXPECT_EQ(http(service.port(), request).body, "{\"message\":\"Error: " + text + "\"}");
  }
  EXPECT_EQ(service.wallet_runs(), 1);
  EXPECT_NE(service.app_log().find("[ERROR] " + text + "\n"), std::string::npos) << service.app_log();
}

INSTANTIATE_TEST_SUITE_P(Table, Tamperings, ::testing::ValuesIn(kTamperings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DurableLimits, AFileRemovedWhileServingStopsTheNextStartUntilTheLockFileGoesToo) {
  const std::string path = make_temp_dir() + "/limits.sqlite";
  {
    Service service(with_state_file(path));
    ASSERT_EQ(http(service.port(), post_send()).body, kSentViaTor);
    // Leaves PATH.lock behind, and that remaining file is what makes the next start report a lost
    // table rather than begin an empty one.
    ASSERT_EQ(run_command(with_path("rm PATH PATH-wal PATH-shm", path)).first, 0);
    service.crash();
  }
  Service::Options options = with_state_file(path);
  options.wait_until_listening = false;
  Service refused(options);
  EXPECT_EQ(refused.wait_for_exit(), 101);
  EXPECT_EQ(refused.err(), "error in setting QUENBY_STATE_FILE: cannot use \"" + path + "\": " +
                               with_path(kLostMissing, path) + "\n");

  // The operator who means to start with an empty table says so.
  ASSERT_EQ(run_command("rm '" + path + ".lock'").first, 0);
  Service afresh(with_state_file(path));
  // The requester served before the removal is served again, because the new table knows nothing
  // of it.
  EXPECT_EQ(http(afresh.port(), post_send()).body, kSentViaTor);
}

}  // namespace
}  // namespace quenby::test
