/*
 * Checks that doubtful but usable settings produce warnings without stopping the service.
 * Certificates are made with the openssl program, each differing from a good one in a single
 * respect, and a table pairs settings with the warnings they should cause. For each row a service
 * is started, its log is cut into warnings, and these are compared with the row by number, order
 * and opening words.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "integration/service_fixture.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

// A P-256 key and a self-signed certificate for it, made on the spot.
struct Made {
  // Both fields are paths, not contents: name "good" gives good.pem and good.key in the directory.
  std::string cert;
  std::string key;
};
// The text in extra goes into the command line as it is, to set the lifetime and the alternative
// names. -nodes leaves the key unencrypted, so openssl asks for no pass phrase.
Made make_certificate(const std::string& dir, const std::string& name, const std::string& extra) {
  const Made made{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  const auto [status, output] = run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost " + extra +
      " -keyout " + made.key + " -out " + made.cert);
  // EXPECT rather than ASSERT, since googletest's ASSERT macros return without a value and this
  // function returns one.
  EXPECT_EQ(status, 0) << output;
  return made;
}

// Each setting starts the service, which warns before it says it listens.
TEST(StartupWarnings, ComeBeforeTheListeningLinesAndStopNothing) {
  const std::string dir = make_temp_dir();
  const std::string names = "-addext subjectAltName=DNS:localhost,IP:127.0.0.1";
  const Made good = make_certificate(dir, "good", "-days 90 " + names);
  // Made exactly like good, so pairing its key with good's certificate is wrong in the key alone.
  const Made other = make_certificate(dir, "other", "-days 90 " + names);
  const Made unnamed = make_certificate(dir, "unnamed", "-days 90");
  const Made ending = make_certificate(dir, "ending", "-days 3 " + names);
  const std::string not_runnable = dir + "/wallet";
  // Mode 0644 has no execute bit, so the file exists but cannot be run, even by root.
  write_file(not_runnable, "#!/bin/sh\n", 0644);

  const struct {
    const char* name;
    std::map<std::string, std::string> environment;
    std::vector<std::string> warnings;  // the start of each, in order
  } cases[] = {
      {"ChainFileHoldsTheKey", {{"QUENBY_TLS_CERT", good.key}, {"QUENBY_TLS_KEY", good.key}},
       {"setting QUENBY_TLS_CERT: \"" + good.key + "\" holds no CERTIFICATE section"}},
      {"KeyOfAnotherCertificate", {{"QUENBY_TLS_CERT", good.cert}, {"QUENBY_TLS_KEY", other.key}},
       {"setting QUENBY_TLS_KEY: the key in \"" + other.key + "\" is not the key of the first certificate"}},
      {"NoAltNames", {{"QUENBY_TLS_CERT", unnamed.cert}, {"QUENBY_TLS_KEY", unnamed.key}},
       {"certificate \"" + unnamed.cert + "\" has no subjectAltName"}},
      {"ExpiresSoon", {{"QUENBY_TLS_CERT", ending.cert}, {"QUENBY_TLS_KEY", ending.key}},
       {"certificate \"" + ending.cert + "\" expires on "}},
      {"WalletMissing", {{"QUENBY_WALLET_PROGRAM", dir + "/no-wallet"}},
       {"setting QUENBY_WALLET_PROGRAM: \"" + dir + "/no-wallet\" cannot be found"}},
      {"WalletNotRunnable", {{"QUENBY_WALLET_PROGRAM", not_runnable}},
       {"setting QUENBY_WALLET_PROGRAM: \"" + not_runnable + "\" cannot be run by this user"}},
      {"OriginAsNoBrowserWritesIt", {{"QUENBY_ALLOWED_ORIGIN", "https://Faucet.example:443"}},
       {"setting QUENBY_ALLOWED_ORIGIN: \"https://Faucet.example:443\" has upper-case letters",
        "setting QUENBY_ALLOWED_ORIGIN: \"https://Faucet.example:443\" names the scheme's default port :443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the environment is replaced; a row that names no certificate runs with what the fixture
    // supplies.
    Service::Options options;
    options.environment = c.environment;
    Service service(options);  // waits for the listening line
    const std::string log = service.app_log();
    const auto listening = log.find("[INFO] serve_tls; addr=");
    ASSERT_NE(listening, std::string::npos) << log;
    std::vector<std::string> warnings;
    // Collects every warning, including any after the listening line, so that a late one fails
    // here instead of being missed.
    for (size_t at = log.find("[WARN] "); at != std::string::npos; at = log.find("[WARN] ", at + 1)) {
      EXPECT_LT(at, listening) << log;
      // Skips the 7 characters of "[WARN] " and stops before the line break: with at = 100 and the
      // break at 150, it takes 43 characters from 107.
      warnings.push_back(log.substr(at + 7, log.find('\n', at) - at - 7));
    }
    // Equal counts rule out unexpected warnings and keep the index below within both lists, so a
    // mismatch must end the test.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << log;
    for (size_t i = 0; i < warnings.size(); ++i) EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << warnings[i];
  }
}

}  // namespace
}  // namespace quenby::test
