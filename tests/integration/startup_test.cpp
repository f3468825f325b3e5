/*
 * Starts the real service under many settings and checks what each start leaves behind: exit
 * status, standard error, app log, terminal output and the input its wallet received. Tests of a
 * failing start build a Service that does not wait for the listening line, then call wait_for_exit
 * before they read its output. Tests of a good start wait for that line, then send one request so
 * that a wallet runs and leaves its records in its directory. Nothing is shared between tests;
 * those that need files make their own temporary directory.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>

#include "integration/service_fixture.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

TEST(Startup, LogsExactlyTheTwoListeningLinesOnBothSinks) {
  Service service;
  const std::string address = "127.0.0.1:" + std::to_string(service.port());
  // regex_match has to cover the whole text, so a third line, a missing one or a changed order
  // fails the test, which regex_search would let pass.
  const std::regex file_lines("\\d\\d:\\d\\d:\\d\\d \\[INFO\\] serve_tls; addr=" + address +
                              "\n\\d\\d:\\d\\d:\\d\\d \\[INFO\\] listening on https://" + address + "\n");
  EXPECT_TRUE(std::regex_match(service.app_log(), file_lines)) << service.app_log();
  // The terminal gets the same two lines with ANSI codes around the level: reset, blue (34), then
  // reset again before the message. The log file has none of these codes.
  const std::regex terminal_lines(
      "\\d\\d:\\d\\d:\\d\\d \x1b\\[0m\x1b\\[34m\\[INFO\\] \x1b\\[0mserve_tls; addr=" + address +
      "\n\\d\\d:\\d\\d:\\d\\d \x1b\\[0m\x1b\\[34m\\[INFO\\] \x1b\\[0mlistening on https://" + address + "\n");
  EXPECT_TRUE(std::regex_match(service.out(), terminal_lines)) << service.out();
  EXPECT_EQ(service.err(), "");
}

struct FailureCase {
  const char* name;
  Service::Options options;
  std::string report;  // what standard error must contain
  // googletest finds this by argument-dependent lookup and prints the row's name; without it a
  // failure would show the struct as raw bytes.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, ExitsWith101AndReportsOnStandardError) {
  auto options = GetParam().options;
  // A start that fails never reaches the listening line, so the fixture must not wait for it.
  // Setting it here covers a row that leaves the field at its default.
  options.wait_until_listening = false;
  Service service(options);
  // Waiting for the exit first means standard error is complete when it is searched.
  EXPECT_EQ(service.wait_for_exit(), 101);
  EXPECT_NE(service.err().find(GetParam().report), std::string::npos) << service.err();
  EXPECT_EQ(service.app_log(), "") << "failures never reach the log file";
}

// Builds options from variables alone: no names in the second list, and no wait for the listening
// line. Callers can therefore pass the result straight to Service when they expect the start to
// fail.
Service::Options with(std::map<std::string, std::string> environment) { return {std::move(environment), {}, false}; }

// Runs the test once per row. Rows written out in full name a variable in the second list to take
// it out of the environment, while rows made by with() give it a bad value. The last argument
// turns the row's name into the test's name, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailure,
    ::testing::Values(
        FailureCase{"missing_origin", {{}, {"QUENBY_ALLOWED_ORIGIN"}, false}, "QUENBY_ALLOWED_ORIGIN"},
        FailureCase{"origin_without_scheme", with({{"QUENBY_ALLOWED_ORIGIN", "faucet.example"}}), "missing scheme"},
        FailureCase{"origin_with_path", with({{"QUENBY_ALLOWED_ORIGIN", "https://faucet.example/page"}}),
                    "invalid Origin"},
        FailureCase{"missing_passphrase", {{}, {"QUENBY_WALLET_PASSPHRASE"}, false}, "QUENBY_WALLET_PASSPHRASE"},
        FailureCase{"passphrase_with_line_break", with({{"QUENBY_WALLET_PASSPHRASE", "a\nb"}}),
                    "QUENBY_WALLET_PASSPHRASE: the pass phrase must be printable ASCII on one line"},
        FailureCase{"missing_certificate", with({{"QUENBY_TLS_CERT", "/nonexistent/cert.pem"}}),
                    ": certificate parse error"},
        FailureCase{"missing_key", with({{"QUENBY_TLS_KEY", "/nonexistent/cert.key"}}),
                    ": error reading file (\"/nonexistent/cert.key\"): No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The wallet must never run with a pass phrase nobody wrote.
TEST(Startup, APassPhraseFileThatGivesNoPassPhraseIsAStartupFailure) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/empty", "", 0600);
  // The first line is empty once its CRLF is cut. The text on the second line must not be taken in
  // its place, so the report is the same as for an empty file.
  write_file(dir + "/line-end", "\r\nsecond line\n", 0600);
  struct Case {
    std::string path;
    // Compared with the whole of standard error, so it includes the final line break and leaves no
    // room for other output.
    std::string report;
  } cases[] = {
      {dir, "error in setting QUENBY_WALLET_PASSPHRASE_FILE: cannot read \"" + dir + "\": Is a directory\n"},
      {dir + "/empty", "error in setting QUENBY_WALLET_PASSPHRASE_FILE: \"" + dir + "/empty\" is empty\n"},
      {dir + "/line-end", "error in setting QUENBY_WALLET_PASSPHRASE_FILE: \"" + dir + "/line-end\" is empty\n"},
      // Opens, but every read fails (a test run as root can read any mode).
      {"/proc/self/mem",
       "error in setting QUENBY_WALLET_PASSPHRASE_FILE: cannot read \"/proc/self/mem\": Input/output error\n"},
      {dir + "/missing",
       "error in setting QUENBY_WALLET_PASSPHRASE_FILE: cannot read \"" + dir + "/missing\": No such file or directory\n"},
  };
  for (auto& c : cases) {
    Service service(with({{"QUENBY_WALLET_PASSPHRASE_FILE", c.path}}));
    EXPECT_EQ(service.wait_for_exit(), 101) << c.path;
    EXPECT_EQ(service.err(), c.report);
    // The start must fail before any wallet is run, not merely end with the right message.
    EXPECT_EQ(service.wallet_runs(), 0);
  }
}

// As ssh does for keys: a pass phrase that others may read is worth a word.
TEST(Startup, APassPhraseFileThatOthersMayReadGetsOneWarning) {
  const std::string dir = make_temp_dir();
  struct Case {
    int mode;
    std::string warning;  // empty: none
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0640, "[WARN] setting QUENBY_WALLET_PASSPHRASE_FILE: \"" + dir + "/passphrase\" can be read by group or "
             "others (mode 0640): make it readable by the service's user only (chmod 0600)\n"},
      {0604, "[WARN] setting QUENBY_WALLET_PASSPHRASE_FILE: \"" + dir + "/passphrase\" can be read by group or "
             "others (mode 0604): make it readable by the service's user only (chmod 0600)\n"},
  };
  for (auto& c : cases) {
    // Only the first line counts, and its CRLF is not part of the pass phrase. Both are checked
    // below by what the wallet reads.
    write_file(dir + "/passphrase", "from the file\r\nsecond line\n", c.mode);
    // The variable is taken out so that the file is the only source of the pass phrase. The final
    // true waits for the listening line, so any warning is already in the log when it is read.
    Service service({{{"QUENBY_WALLET_PASSPHRASE_FILE", dir + "/passphrase"}}, {"QUENBY_WALLET_PASSPHRASE"}, true});
    const std::string log = service.app_log();
    const auto at = log.find("[WARN] ");
    if (c.warning.empty()) {
      EXPECT_EQ(at, std::string::npos) << log;
    } else {
      // Has to stop the test here: substr with npos as its start would throw.
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_EQ(log.substr(at, c.warning.size()), c.warning);
      // Searching from one character further on finds a second warning if there is one.
      EXPECT_EQ(log.find("[WARN] ", at + 1), std::string::npos) << "one line";
      EXPECT_LT(at, log.find("listening on https://"));
    }
    HttpRequest request;
    request.body = address_body();
    EXPECT_EQ(http(service.port(), request).status, 200);
    // The input "from the file\r\nsecond line\n" arrives as "from the file\n": the CRLF is cut,
    // the second line dropped and a single line feed added.
    EXPECT_EQ(read_file(service.wallet_dir() + "/stdin"), "from the file\n");
  }
}

// The kernel shows a process's first environment block in /proc/PID/environ
// (and `ps e`) for the life of the process, whatever unsetenv did to libc's
// list, and a wallet can read its parent's there. Read it as the wallet would.
TEST(Startup, ThePassPhraseVariableLeavesNoTraceInAnyEnvironment) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/passphrase", "from the file\n", 0600);
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string wallet_reads;  // on its standard input
  } cases[] = {
      {"variable", {}, std::string(kPassphrase) + "\n"},
      {"variable beside a file", {{"QUENBY_WALLET_PASSPHRASE_FILE", dir + "/passphrase"}}, "from the file\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service({c.environment, {}, true});
    // $PPID and $$ are expanded by the wallet's shell, so they name the service and the shell
    // itself. /proc/self would name the cat process instead.
    service.set_wallet("exec",
                       "cat /proc/$PPID/environ > \"$FAKE_WALLET_DIR/parent.environ\"\n"
                       "cat /proc/$$/environ > \"$FAKE_WALLET_DIR/own.environ\"\n");
    const std::string environment = read_file("/proc/" + std::to_string(service.pid()) + "/environ");
    // Guards the check after it: an empty or failed read would also hold no pass phrase. Entries
    // are separated by NUL bytes, which std::string::find passes over.
    EXPECT_NE(environment.find(std::string("QUENBY_ALLOWED_ORIGIN=") + kAllowedOrigin), std::string::npos)
        << "the block was read";
    EXPECT_EQ(environment.find(kPassphrase), std::string::npos);

    HttpRequest request;
    request.body = address_body();
    EXPECT_EQ(http(service.port(), request).status, 200);
    EXPECT_EQ(read_file(service.wallet_dir() + "/stdin"), c.wallet_reads);
    const std::string parent = read_file(service.wallet_dir() + "/parent.environ");
    const std::string own = read_file(service.wallet_dir() + "/own.environ");
    EXPECT_NE(parent.find("FAKE_WALLET_DIR="), std::string::npos) << "the wallet read its parent's block";
    EXPECT_NE(own.find("FAKE_WALLET_DIR="), std::string::npos) << "the wallet read its own block";
    EXPECT_EQ(parent.find(kPassphrase), std::string::npos);
    EXPECT_EQ(own.find(kPassphrase), std::string::npos);
    // The equals sign matters: QUENBY_WALLET_PASSPHRASE_FILE may be present in the second row and
    // must not match.
    EXPECT_EQ(own.find("QUENBY_WALLET_PASSPHRASE="), std::string::npos) << "not inherited, not even empty";
  }
}

TEST(Startup, PortInUseFailsBeforeReadingTheFilesAndEmptiesTheLog) {
  // Keeps the port taken for as long as it lives, so it must outlive the service's attempt to
  // bind.
  const HeldPort held;
  const std::string listen = held.address();

  // An unreadable certificate would change the report if it were read first.
  Service service(with({{"QUENBY_LISTEN_ADDR", listen}, {"QUENBY_TLS_CERT", "/nonexistent/cert.pem"}}));
  EXPECT_EQ(service.wait_for_exit(), 101);
  EXPECT_EQ(service.err(),
            "error binding to " + listen + ": error creating server listener: Address already in use\n");
  EXPECT_EQ(service.app_log(), "");
}

TEST(Startup, AnUnwritableLogFileFailsAtOnce) {
  // A directory stands where app.log should be created.
  const std::string dir = make_temp_dir();
  std::filesystem::create_directory(dir + "/app.log");
  // Run through a shell rather than the fixture, because app.log is looked up in the working
  // directory and that has to be the prepared one. The origin and pass phrase are given so that
  // their absence is not what stops the start.
  const auto [status, output] = run_command("cd " + dir + " && env QUENBY_ALLOWED_ORIGIN=" + kAllowedOrigin +
                                            " QUENBY_WALLET_PASSPHRASE=x " + QUENBY_BINARY);
  EXPECT_EQ(status, 101);
  EXPECT_NE(output.find("\"app.log\": Is a directory"), std::string::npos) << output;
}

}  // namespace
}  // namespace quenby::test
