#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "integration/service_fixture.h"
#include "support/postgres_server.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

const std::string kSentViaTor = "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}";
const std::string kTooOften = "{\"message\":\"You can only request 1\xe3\x83\x84 every 24 hours\"}";
const std::string kRecordFailed = "{\"message\":\"Error: Failed to record the request: ";

HttpRequest post_send(const std::string& source_ip = "127.0.0.1") {
  HttpRequest request;
  request.body = address_body();
  request.source_ip = source_ip;
  return request;
}

Service::Options shared(const std::string& url, std::map<std::string, std::string> more = {}) {
  Service::Options options;
  options.environment = std::move(more);
  options.environment["QUENBY_STATE_URL"] = url;
  options.metrics = true;
  return options;
}

long healthz(const Service& service) {
  const auto [status, code] = run_command("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                          std::to_string(service.metrics_port()) + "/healthz");
  return status == 0 ? std::stol(code) : 0;
}

class SharedLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg_.ok());
    database_ = pg_.create_database();
  }
  std::string sql(const std::string& text) {
    const auto [status, output] = pg_.psql(database_, text);
    EXPECT_EQ(status, 0) << output;
    return output;
  }
  std::string url() const { return pg_.url(database_); }

  PostgresServer pg_;
  std::string database_;
};

TEST_F(SharedLimits, TwoInstancesServeOneRequesterOnceInAllAndEveryOtherRequesterToo) {
  Service a(shared(url()));
  Service b(shared(url()));
  // A wallet run long enough for the other instance's requests to meet it.
  a.set_wallet("sleep", "0.3");
  b.set_wallet("sleep", "0.3");
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 16; ++i) {
    for (const Service* service : {&a, &b}) {
      replies.push_back(std::async(std::launch::async, [port = service->port()] { return http(port, post_send()); }));
    }
  }
  int sent = 0;
  for (auto& reply : replies) {
    const std::string body = reply.get().body;
    if (body == kSentViaTor) {
      ++sent;
    } else {
      EXPECT_EQ(body, kTooOften);
    }
  }
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(a.wallet_runs() + b.wallet_runs(), 1);

  replies.clear();
  for (int i = 2; i < 10; ++i) {
    const Service& service = i % 2 == 0 ? a : b;
    replies.push_back(std::async(std::launch::async, [port = service.port(), i] {
      return http(port, post_send("127.0.0." + std::to_string(i)));
    }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get().body, kSentViaTor);
  EXPECT_EQ(a.wallet_runs() + b.wallet_runs(), 9);
  // The URL as logged hides its password.
  EXPECT_NE(a.app_log().find("[INFO] The 24-hour table is in the state database host="), std::string::npos);
  EXPECT_NE(a.app_log().find(" password=***\n"), std::string::npos) << a.app_log();
  EXPECT_EQ(a.app_log().find(PostgresServer::kPassword), std::string::npos);
  EXPECT_EQ(sql("SELECT count(*), count(*) FILTER (WHERE in_progress) FROM quenby_served"), "9|0");
  // Fingerprints and times, never an address.
  EXPECT_EQ(sql("SELECT string_agg(quenby_served::text, ' ') FROM quenby_served").find("127.0.0"), std::string::npos);
}

// What one instance does before it is killed with SIGKILL, and whether the
// same requester is then served by the other instance and by the killed one
// started again.
struct CrashPoint {
  const char* name;
  std::function<void(const std::string& url)> before_the_kill;
  bool served_after;
};

const CrashPoint kCrashPoints[] = {
    {"after_a_served_request",
     [](const std::string& url) {
       Service service(shared(url));
       EXPECT_EQ(http(service.port(), post_send()).body, kSentViaTor);
       service.crash();
     },
     false},
    {"during_a_wallet_run",
     [](const std::string& url) {
       Service service(shared(url));
       ASSERT_TRUE(service.crash_during_a_wallet_run(post_send()));
     },
     false},
    {"after_a_wallet_that_could_not_start",
     [](const std::string& url) {
       Service service(shared(url, {{"QUENBY_WALLET_PROGRAM", "/nonexistent/grin-wallet"}}));
       EXPECT_NE(http(service.port(), post_send()).body.find("Error: Failed to execute command: "), std::string::npos);
       service.crash();
     },
     true},
};

class SharedCrashPoints : public SharedLimits, public ::testing::WithParamInterface<CrashPoint> {};

TEST_P(SharedCrashPoints, TheOtherInstanceAndARestartServeOrRefuseAsBefore) {
  Service other(shared(url()));
  GetParam().before_the_kill(url());
  if (HasFatalFailure()) return;
  const HttpReply on_the_other = http(other.port(), post_send());
  EXPECT_EQ(on_the_other.body, GetParam().served_after ? kSentViaTor : kTooOften);
  EXPECT_EQ(other.wallet_runs(), GetParam().served_after ? 1 : 0);
  // Served now or before: a restarted instance refuses either way.
  Service restarted(shared(url()));
  EXPECT_EQ(http(restarted.port(), post_send()).body, kTooOften);
  EXPECT_EQ(restarted.wallet_runs(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SharedCrashPoints, ::testing::ValuesIn(kCrashPoints),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedLimits, ADatabaseStoppedDuringARunFailsSendsUntilItIsBackWithoutARestart) {
  Service service(shared(url()));
  EXPECT_EQ(healthz(service), 200);
  // The wallet waits until the test writes to its pipe.
  const std::string go = service.wallet_dir() + "/go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  service.set_wallet("exec", "read line < \"$FAKE_WALLET_DIR/go\"\nexit 0\n");
  auto waiting = std::async(std::launch::async, [port = service.port()] { return http(port, post_send()); });
  ASSERT_TRUE(service.wallet_runs_reach(1, 20s));
  pg_.stop();
  {
    const int pipe = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    ASSERT_EQ(::write(pipe, "go\n", 3), 3);
    ::close(pipe);
  }
  // The wallet sent: its answer stands, though the end of the run could not be written.
  EXPECT_EQ(waiting.get().body, kSentViaTor);
  // Only now, with the run over: the wallet may not have looked for it yet before.
  ::unlink((service.wallet_dir() + "/exec").c_str());  // the next runs answer at once
  EXPECT_NE(service.app_log().find("[ERROR] Failed to record the run: "), std::string::npos) << service.app_log();

  // No wallet starts while the database is away.
  const HttpReply refused = http(service.port(), post_send("127.0.0.2"));
  EXPECT_EQ(refused.body.rfind(kRecordFailed, 0), 0u) << refused.body;
  EXPECT_EQ(service.wallet_runs(), 1);
  EXPECT_EQ(healthz(service), 503);
  const std::string log = service.app_log();
  const std::string lost = "[ERROR] The state database cannot be reached: ";
  ASSERT_NE(log.find(lost), std::string::npos) << log;
  EXPECT_EQ(log.find(lost, log.find(lost) + 1), std::string::npos) << "said once per outage:\n" << log;

  ASSERT_TRUE(pg_.start());
  EXPECT_TRUE(holds_within([&] { return healthz(service) == 200; }, 20s));
  EXPECT_NE(service.app_log().find("[INFO] The state database is reachable again"), std::string::npos);
  EXPECT_EQ(http(service.port(), post_send("127.0.0.2")).body, kSentViaTor);
  // Marked before the run, so counted as served though its end was lost.
  EXPECT_EQ(http(service.port(), post_send()).body, kTooOften);
  const auto [status, metrics] = run_command("curl -s http://127.0.0.1:" + std::to_string(service.metrics_port()) +
                                             "/metrics | grep '^quenby_state_store_failures_total'");
  EXPECT_EQ(metrics, "quenby_state_store_failures_total 2\n");
}

TEST_F(SharedLimits, AStatementBehindALockMeetsItsTimeLimitAndFreesTheWalletLock) {
  Service service(shared(url() + " options='-c statement_timeout=500'"));
  const pid_t holder = pg_.start_psql(database_, "BEGIN; LOCK TABLE quenby_served; SELECT pg_sleep(60) /* holder */");
  ASSERT_TRUE(holds_within(
      [&] {
        return pg_.psql(database_, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                                   "WHERE c.relname = 'quenby_served' AND l.mode = 'AccessExclusiveLock' AND l.granted")
                   .second == "1";
      },
      10s));
  const auto started = std::chrono::steady_clock::now();
  const HttpReply refused = http(service.port(), post_send());
  EXPECT_EQ(refused.body, kRecordFailed + "ERROR:  canceling statement due to statement timeout\"}");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(service.wallet_runs(), 0);
  EXPECT_EQ(healthz(service), 200) << "a statement too slow is no database gone";
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%/* holder */%' "
      "AND pid <> pg_backend_pid()");
  PostgresServer::end_psql(holder);
  EXPECT_EQ(http(service.port(), post_send()).body, kSentViaTor);
}

// The statements each kind of request costs, from the server's own log of
// every statement: each is one round trip (parse, bind, execute and sync go
// out together), committed on its own.
TEST(SharedLimitsCost, AServedRequestTakesTwoStatementsARefusedOneOne) {
  PostgresServer pg({"log_statement=all", "log_line_prefix=%a|"});
  ASSERT_TRUE(pg.ok());
  const std::string database = pg.create_database();
  const auto statements = [&] {
    const std::string log = pg.server_log();
    int count = 0;
    for (std::size_t at = 0; (at = log.find("quenby|LOG:  execute", at)) != std::string::npos; ++at) {
      if (log.find("quenby_served", at) < log.find('\n', at)) ++count;
    }
    return count;
  };
  Service service(shared(pg.url(database)));
  Service failing(shared(pg.url(database), {{"QUENBY_WALLET_PROGRAM", "/nonexistent/grin-wallet"}}));
  const int at_start = statements();
  EXPECT_EQ(http(service.port(), post_send()).body, kSentViaTor);
  EXPECT_EQ(statements() - at_start, 2) << "claim, then finish";
  EXPECT_EQ(http(service.port(), post_send()).body, kTooOften);
  EXPECT_EQ(statements() - at_start, 3) << "a claim that returns no row";
  EXPECT_NE(http(failing.port(), post_send("127.0.0.2")).body.find("Failed to execute command"), std::string::npos);
  EXPECT_EQ(statements() - at_start, 5) << "claim, then unmark";
}

struct BadDatabase {
  const char* name;
  const char* set_up;       // SQL run on the database first; empty: none
  const char* url_suffix;   // added to the fixture's URL
  const char* reason;       // part of the report
};

const BadDatabase kBadDatabases[] = {
    {"bad_credentials", "", " password=wrong-secret", "password authentication failed for user \"quenby\""},
    {"no_server_there", "", " host=/nonexistent", "No such file or directory"},
    {"a_database_of_another_program", "CREATE TABLE quenby_served (id integer)",
     "", "not a quenby state database: a table quenby_served without quenby_schema"},
    {"a_newer_schema",
     "CREATE TABLE quenby_schema (version integer NOT NULL); INSERT INTO quenby_schema VALUES (2)", "",
     "schema version 2 is newer than this quenby's 1"},
};

class BadDatabases : public SharedLimits, public ::testing::WithParamInterface<BadDatabase> {};

TEST_P(BadDatabases, StopStartupWithTheReasonAndNoPassword) {
  if (*GetParam().set_up != '\0') sql(GetParam().set_up);
  const std::string given = url() + GetParam().url_suffix;
  Service::Options options = shared(given);
  options.wait_until_listening = false;
  Service service(options);
  EXPECT_EQ(service.wait_for_exit(), 101);
  const std::string err = service.err();
  const std::string hidden = "host=" + pg_.dir() + " user=quenby dbname=" + database_ + " password=***";
  EXPECT_EQ(err.rfind("error in setting QUENBY_STATE_URL: cannot use \"" + hidden, 0), 0u) << err;
  EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
  EXPECT_EQ(err.find(PostgresServer::kPassword), std::string::npos) << err;
  EXPECT_EQ(err.find("wrong-secret"), std::string::npos) << err;
  EXPECT_EQ(service.app_log().find(PostgresServer::kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, BadDatabases, ::testing::ValuesIn(kBadDatabases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SharedLimitsSettings, AStateFileAndAStateUrlTogetherStopStartup) {
  Service::Options options;
  options.environment = {{"QUENBY_STATE_FILE", make_temp_dir() + "/limits.sqlite"},
                         {"QUENBY_STATE_URL", "postgresql://quenby:s3cret@127.0.0.1/quenby"}};
  options.wait_until_listening = false;
  Service service(options);
  EXPECT_EQ(service.wait_for_exit(), 101);
  EXPECT_EQ(service.err(), "error in settings QUENBY_STATE_FILE and QUENBY_STATE_URL: set one of them, not both\n");
}

}  // namespace
}  // namespace quenby::test
