/*
 * Runs SharedRateLimitStore against a real PostgreSQL server. The fixture gives each test a
 * database, opens stores on it and looks at the table through psql, apart from the store's own
 * connection. The first tests follow a requester from claim to finish_run or unmark_run and check
 * which databases an open refuses. The later ones disturb the server by stopping it, locking the
 * table or freezing a backend, and check that calls fail within their limits and that the store
 * works again without being reopened.
 */
#include "policy/shared_rate_limit_store.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/postgres_server.h"
#include "support/test_support.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;
using test::PostgresServer;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

// For a state that no descriptor signals (a reconnect): looks every 10 ms.
bool holds_within(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  // The condition is tested before the deadline, so it is looked at at least once, even with a
  // limit of zero. The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// gtest builds a new fixture for each test, so each has its own PostgresServer object and database
// name.
class SharedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a server.
    ASSERT_TRUE(server_.ok());
    database_ = server_.create_database();
  }

  // The text in more is appended to the connection string as it is, so it must begin with a space.
  // On failure the result is null, which is why the tests assert the store before using it.
  std::unique_ptr<SharedRateLimitStore> open(SharedRateLimitStore::Limits limits = {},
                                             const std::string& more = "") {
    auto opened = SharedRateLimitStore::open(server_.url(database_) + more, limits);
    if (!opened) {
      ADD_FAILURE() << opened.failure().text;
      return nullptr;
    }
    return std::move(opened).value();
  }
  // Runs in the database that database_ names at the time of the call; a test that assigns another
  // name moves later calls there.
  std::string sql(const std::string& text) {
    const auto [status, output] = server_.psql(database_, text);
    EXPECT_EQ(status, 0) << output;
    return output;
  }
  // Gives two flags, in progress and no earlier time: "t|t" is a first run under way, "f|t" a
  // finished one, and "t|f" a run under way that remembers the serve before it.
  std::string row(const std::string& fingerprint) {
    return sql("SELECT in_progress, previous_served_at IS NULL FROM quenby_served WHERE fingerprint = '" +
               fingerprint + "'");
  }

  PostgresServer server_;
  std::string database_;
};

TEST_F(SharedStore, ServesARequesterOnceIn24HoursByTheDatabaseClock) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->claim(kA).value(), Admission::Serve);
  EXPECT_EQ(row(kA), "t|t") << "marked as under way before the wallet starts";
  EXPECT_EQ(store->claim(kA).value(), Admission::TooOften) << "a run under way counts as served";
  EXPECT_EQ(test::failure_text(store->finish_run(kA)), std::nullopt);
  EXPECT_EQ(row(kA), "f|t");
  EXPECT_EQ(store->claim(kA).value(), Admission::TooOften);
  EXPECT_EQ(store->claim(kB).value(), Admission::Serve) << "requesters are independent";

  struct Case {
    const char* served_at;
    Admission answer;
  };
  const Case cases[] = {
      {"now() - interval '24 hours' + interval '1 second'", Admission::TooOften},
      {"now() - interval '24 hours'", Admission::Serve},  // the claim's now() is later still
      {"now() + interval '1 hour'", Admission::TooOften},  // a clock set back refuses
  };
  for (const Case& c : cases) {
    // Has no WHERE, so it sets the rows of both requesters. Clearing in_progress makes each answer
    // depend on the time alone, even after the case whose claim marked the row again.
    sql(std::string("UPDATE quenby_served SET served_at = ") + c.served_at + ", in_progress = false");
    EXPECT_EQ(store->claim(kA).value(), c.answer) << c.served_at;
  }
  // Repeated claims update a requester's row instead of adding one: kA and kB, two rows.
  EXPECT_EQ(sql("SELECT count(*) FROM quenby_served"), "2");
}

TEST_F(SharedStore, AWalletThatCouldNotStartPutsTheRowBack) {
  auto store = open();
  ASSERT_TRUE(store);
  // A new requester's row goes again.
  ASSERT_EQ(store->claim(kA).value(), Admission::Serve);
  EXPECT_EQ(test::failure_text(store->unmark_run(kA)), std::nullopt);
  EXPECT_EQ(sql("SELECT count(*) FROM quenby_served"), "0");
  // One served before gets its old time back.
  sql("INSERT INTO quenby_served VALUES ('" + kB + "', '2001-02-03 04:05:06.789+00', false, NULL)");
  // The time in 2001 is far outside the window, so the claim is granted and must keep that time in
  // previous_served_at for the unmark.
  ASSERT_EQ(store->claim(kB).value(), Admission::Serve);
  EXPECT_EQ(row(kB), "t|f");
  EXPECT_EQ(test::failure_text(store->unmark_run(kB)), std::nullopt);
  EXPECT_EQ(sql("SELECT served_at AT TIME ZONE 'UTC', in_progress, previous_served_at IS NULL FROM quenby_served"),
            "2001-02-03 04:05:06.789|f|t");
  // A row forgiven (deleted) during the run stays forgiven.
  ASSERT_EQ(store->claim(kB).value(), Admission::Serve);
  // Deletes the row while its run is still marked. Neither of the calls that follow may put it
  // back, and finding no row is no error for them.
  sql("DELETE FROM quenby_served");
  EXPECT_EQ(test::failure_text(store->unmark_run(kB)), std::nullopt);
  EXPECT_EQ(test::failure_text(store->finish_run(kB)), std::nullopt);
  EXPECT_EQ(sql("SELECT count(*) FROM quenby_served"), "0");
}

TEST_F(SharedStore, TheSchemaIsMadeOnceAndADatabaseNotOursIsRefusedUntouched) {
  {
    auto first = open();
    ASSERT_TRUE(first);
    auto second = open();  // finds the schema made by the first
    ASSERT_TRUE(second);
    // The two stores share nothing but the database, so the second refusal can come only from the
    // row the first one wrote.
    EXPECT_EQ(first->claim(kA).value(), Admission::Serve);
    EXPECT_EQ(second->claim(kA).value(), Admission::TooOften);
  }
  // One row and not two: the second open did not record the version again.
  EXPECT_EQ(sql("SELECT version FROM quenby_schema"), "1");

  struct Case {
    const char* name;
    const char* set_up;
    const char* error;
  };
  // The newer-schema case also has a foreign quenby_served, yet the version is what gets reported,
  // so it is judged before the columns. The last case has the right column names, but its times
  // are timestamp without time zone: types count as well as names.
  const Case cases[] = {
      {"a_table_of_that_name_with_other_columns", "CREATE TABLE quenby_served (id integer)",
       "not a quenby state database: a table quenby_served without quenby_schema"},
      {"our_table_without_a_version",
       "CREATE TABLE quenby_served (fingerprint text PRIMARY KEY, served_at timestamp with time zone NOT NULL, "
       "in_progress boolean NOT NULL, previous_served_at timestamp with time zone)",
       "not a quenby state database: a table quenby_served without quenby_schema"},
      {"a_newer_schema",
       "CREATE TABLE quenby_schema (version integer NOT NULL); INSERT INTO quenby_schema VALUES (2); "
       "CREATE TABLE quenby_served (other text)",
       "schema version 2 is newer than this quenby's 1"},
      {"a_version_table_of_another_shape", "CREATE TABLE quenby_schema (version text)",
       "not a quenby state database: quenby_schema has other columns"},
      {"a_version_but_other_columns",
       "CREATE TABLE quenby_schema (version integer NOT NULL); INSERT INTO quenby_schema VALUES (1); "
       "CREATE TABLE quenby_served (fingerprint text PRIMARY KEY, served_at timestamp NOT NULL, "
       "in_progress boolean NOT NULL, previous_served_at timestamp)",
       "not a quenby state database: quenby_served has other columns"},
  };
  for (const Case& c : cases) {
    // A new database for each case, so that tables from the case before cannot influence the
    // answer.
    database_ = server_.create_database();
    sql(c.set_up);
    // pg_class lists indexes as well as tables, so the comparison after the refusal would reveal
    // either kind if the open had created or dropped one.
    const std::string before = sql("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class "
                                   "WHERE relnamespace = 'public'::regnamespace");
    auto opened = SharedRateLimitStore::open(server_.url(database_));
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.failure().text, c.error) << c.name;
    EXPECT_EQ(sql("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class "
                  "WHERE relnamespace = 'public'::regnamespace"),
              before)
        << c.name;
  }
}

TEST_F(SharedStore, BadCredentialsAndNoServerFailWithLibpqsMessage) {
  auto wrong = SharedRateLimitStore::open(server_.url(database_, false) + " password=wrong-secret");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.failure().text.find("password authentication failed for user \"quenby\""),
            std::string::npos)
      << wrong.failure().text;
  // The message may end up in a log, so the password must not appear in it.
  EXPECT_EQ(wrong.failure().text.find("wrong-secret"), std::string::npos);
  // libpq ends its messages with a newline; the store's error text has to be a single line.
  EXPECT_EQ(wrong.failure().text.find('\n'), std::string::npos);

  // libpq takes a host that begins with a slash as the directory of a Unix socket. This one does
  // not exist, so the connection fails at once without waiting for a network timeout.
  auto nobody = SharedRateLimitStore::open("host=" + server_.dir() + "/nowhere user=quenby dbname=x");
  ASSERT_FALSE(nobody.ok());
  EXPECT_NE(nobody.failure().text.find("No such file or directory"), std::string::npos)
      << nobody.failure().text;
}

// Short limits keep the failure tests quick. The tests allow 10 s for a reconnect, fifty times
// last_retry, so a slow machine does not fail them.
SharedRateLimitStore::Limits quick_limits() {
  SharedRateLimitStore::Limits limits;
  limits.reply = 1000ms;
  limits.check_every = 100ms;
  limits.first_retry = 20ms;
  limits.last_retry = 200ms;
  return limits;
}

TEST_F(SharedStore, ADatabaseGoneFailsEveryCallUntilReconnectedConcurrentlyWithoutARestart) {
  auto store = open(quick_limits());
  ASSERT_TRUE(store);
  ASSERT_EQ(store->claim(kA).value(), Admission::Serve);
  server_.stop();
  // The connection was ended by the server: the first call learns it, if
  // the idle check has not already.
  const auto failed = store->claim(kB);
  ASSERT_FALSE(failed.ok());
  // The failed claim must already show in reachable, without waiting for the next idle check.
  EXPECT_FALSE(store->reachable());
  const auto again = store->finish_run(kA);
  ASSERT_FALSE(again.ok());
  // rfind with position 0 is a test for a prefix; what follows the colon is left open, as it
  // depends on how the connection broke.
  EXPECT_EQ(again.failure().text.rfind("the state database cannot be reached: ", 0), 0u) << again.failure().text;

  ASSERT_TRUE(server_.start());
  EXPECT_TRUE(holds_within([&] { return store->reachable(); }, 10s));
  EXPECT_EQ(store->claim(kB).value(), Admission::Serve);
  // The finish_run above failed while the server was down, so the mark from the first claim is
  // still in the table.
  EXPECT_EQ(store->claim(kA).value(), Admission::TooOften) << "still marked under way";
}

TEST_F(SharedStore, AStatementBehindALockMeetsItsTimeLimitAndTheConnectionStays) {
  // The server's limit of 300 ms is shorter than the client's reply limit of 1000 ms, so the
  // server cancels the statement first. The client gets an ordinary error and has no reason to
  // drop the connection.
  auto store = open(quick_limits(), " options='-c statement_timeout=300'");
  ASSERT_TRUE(store);
  // The open transaction holds the lock for as long as pg_sleep runs. The comment inside the
  // statement is a tag by which the backend is found again below.
  const pid_t holder =
      server_.start_psql(database_, "BEGIN; LOCK TABLE quenby_served; SELECT pg_sleep(60) /* holder */");
  // Waits until the lock is granted; a claim sent earlier could slip in ahead of it and succeed.
  ASSERT_TRUE(holds_within(
      [&] {
        return server_.psql(database_, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                                       "WHERE c.relname = 'quenby_served' AND l.mode = 'AccessExclusiveLock' "
                                       "AND l.granted")
                   .second == "1";
      },
      10s));
  const auto started = std::chrono::steady_clock::now();
  const auto refused = store->claim(kA);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.failure().text.find("canceling statement due to statement timeout"), std::string::npos)
      << refused.failure().text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(store->reachable());
  // This query contains the tag in its own text, so it has to leave out its own backend. Ending
  // the holder's backend releases the table lock.
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%/* holder */%' "
      "AND pid <> pg_backend_pid()");
  PostgresServer::end_psql(holder);
  // Being served shows that the cancelled claim left no row behind.
  EXPECT_EQ(store->claim(kA).value(), Admission::Serve);
}

TEST_F(SharedStore, AServerThatHangsMeetsTheClientLimitAndIsReconnected) {
  auto limits = quick_limits();
  // An idle check could notice the frozen backend first, and the claim would then fail with
  // another message.
  limits.check_every = 60s;  // no idle check during the test
  auto store = open(limits);
  ASSERT_TRUE(store);
  // Picks the store's backend by its application name, which keeps the backend of this psql query
  // out of the result.
  const std::string backend =
      sql("SELECT pid FROM pg_stat_activity WHERE application_name = 'quenby' AND datname = current_database()");
  // std::stoi throws on an empty string, so the test stops here if no backend was found.
  ASSERT_FALSE(backend.empty());
  ::kill(std::stoi(backend), SIGSTOP);
  const auto started = std::chrono::steady_clock::now();
  const auto refused = store->claim(kA);
  ::kill(std::stoi(backend), SIGCONT);
  // Asserted after SIGCONT has been sent: a failing ASSERT returns at once and would otherwise
  // leave the backend stopped.
  ASSERT_FALSE(refused.ok());
  // A stopped process keeps its socket open, so the client sees silence and no error; only its own
  // limit of 1000 ms ends the wait.
  EXPECT_EQ(refused.failure().text, "the state database did not answer in time");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(holds_within([&] { return store->reachable(); }, 10s));
  // The claim may or may not have reached the table; either way the
  // requester is not served twice.
  const auto after = store->claim(kA);
  // Either admission passes here; what is required is an answer, which shows that the new
  // connection works.
  ASSERT_TRUE(after.ok()) << after.failure().text;
}

}  // namespace
}  // namespace quenby
