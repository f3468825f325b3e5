/*
 * Tests how settings are read from named variables, without touching the real environment. Each
 * case starts from the two required variables, changes or removes some using with(), and passes
 * the map to read_settings as a lookup function. Success is checked on the resulting Settings,
 * failure on the exact message, which names the variable at fault. The later tests cover listen
 * addresses, trusted proxies, the pass phrase file, and wiping a value from an environment block
 * in place.
 */
#include "settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quenby {
namespace {

using Variables = std::map<std::string, std::string>;

// The two required settings, which every case starts from.
Variables required() { return {{"QUENBY_ALLOWED_ORIGIN", "https://faucet.example"}, {"QUENBY_WALLET_PASSPHRASE", "pw"}}; }

// Removal comes first and the changes after it, so a name given in both ends up set. The changes
// overwrite the required values where the names are the same.
Variables with(Variables changes, std::initializer_list<const char*> removed = {}) {
  Variables variables = required();
  for (const char* name : removed) variables.erase(name);
  for (auto& [name, value] : changes) variables[name] = value;
  return variables;
}

Result<Settings> read(const Variables& variables) {
  // An unset variable gives nullopt and one set to nothing gives an empty string. The two must
  // stay distinct, because an empty value counts as missing for some settings and as malformed for
  // others.
  return read_settings([&](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

std::string failure_of(const Variables& variables) {
  return test::failure_text(read(variables)).value_or("(no failure)");
}

Settings settings_of(const Variables& variables) {
  auto result = read(variables);
  if (!result) {
    // ADD_FAILURE records the failure but does not leave the function, so a default Settings is
    // returned and the caller's own checks still run.
    ADD_FAILURE() << result.failure().text;
    return Settings{};
  }
  return std::move(result).value();
}

// Used for IPv6 addresses too: sin_port and sin6_port lie at the same offset, just after the
// family. The port is stored in network byte order, hence ntohs.
std::uint16_t port_of(const SocketAddress& address) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(address.storage).sin_port);
}

TEST(Settings, DefaultsAreTheBuiltInValues) {
  const Settings settings = settings_of(required());
  EXPECT_EQ(settings.allowed_origin, "https://faucet.example");
  EXPECT_EQ(settings.wallet.passphrase, "pw");
  EXPECT_EQ(settings.wallet.program, "/usr/local/bin/grin-wallet");
  EXPECT_EQ(settings.wallet.time_limit, std::chrono::seconds(120));
  // The text as written and the parsed address are kept side by side, so both are checked.
  EXPECT_EQ(settings.listen.text, "0.0.0.0:3031");
  EXPECT_EQ(settings.listen.address.storage.ss_family, AF_INET);
  EXPECT_EQ(settings.listen.address.ip_text(), "0.0.0.0");
  EXPECT_EQ(port_of(settings.listen.address), 3031);
  EXPECT_EQ(settings.certificate_path, "/etc/ssl/cert.pem");
  EXPECT_EQ(settings.key_path, "/etc/ssl/cert.key");
  // Metrics have no built-in address; without the variable the setting stays empty.
  EXPECT_FALSE(settings.metrics.has_value());
  EXPECT_TRUE(settings.warnings.empty());
}

TEST(Settings, OverridesReplaceTheBuiltInValues) {
  const Settings settings = settings_of(with({{"QUENBY_LISTEN_ADDR", "127.0.0.1:8443"},
                                              {"QUENBY_TLS_CERT", "/tmp/c.pem"},
                                              {"QUENBY_TLS_KEY", "/tmp/k.pem"},
                                              {"QUENBY_WALLET_PROGRAM", "/opt/wallet"},
                                              {"QUENBY_WALLET_TIMEOUT_SECS", "86400"},
                                              {"QUENBY_METRICS_ADDR", "127.0.0.1:9464"}}));
  EXPECT_EQ(settings.listen.text, "127.0.0.1:8443");
  ASSERT_TRUE(settings.metrics.has_value());
  EXPECT_EQ(settings.metrics->text, "127.0.0.1:9464");
  EXPECT_EQ(port_of(settings.metrics->address), 9464);
  EXPECT_EQ(settings.certificate_path, "/tmp/c.pem");
  EXPECT_EQ(settings.key_path, "/tmp/k.pem");
  EXPECT_EQ(settings.wallet.program, "/opt/wallet");
  // 86400 seconds, one day, is the largest value accepted; the failure table holds 86401 as the
  // first one refused.
  EXPECT_EQ(settings.wallet.time_limit, std::chrono::seconds(86400));
}

TEST(Settings, AStateUrlStandsAloneAndAnEmptyOneIsNone) {
  EXPECT_EQ(settings_of(with({{"QUENBY_STATE_URL", "host=db dbname=quenby"}})).state_url, "host=db dbname=quenby");
  // The unit sets QUENBY_STATE_FILE; an empty one in the environment file
  // clears it, and an empty URL beside a file names no database.
  const Settings cleared = settings_of(with({{"QUENBY_STATE_FILE", ""}, {"QUENBY_STATE_URL", "host=db"}}));
  EXPECT_EQ(cleared.state_file, std::nullopt);
  EXPECT_EQ(cleared.state_url, "host=db");
  // An empty URL counts as unset here, so this pair does not run into the rule against setting
  // both.
  const Settings file = settings_of(with({{"QUENBY_STATE_FILE", "/f"}, {"QUENBY_STATE_URL", ""}}));
  EXPECT_EQ(file.state_file, "/f");
  EXPECT_EQ(file.state_url, std::nullopt);
}

// One row of the table below: the variables to read and the complete failure text expected.
// PrintTo gives gtest the name alone, which keeps the variables out of its output.
struct FailureCase {
  const char* name;
  Variables variables;
  std::string failure;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class SettingsFailure : public ::testing::TestWithParam<FailureCase> {};

// Compares the whole text, so any change of wording in a message has to be made here as well.
TEST_P(SettingsFailure, NamesTheVariableAndWhatIsWrong) {
  EXPECT_EQ(failure_of(GetParam().variables), GetParam().failure);
}

const std::string kNoOrigin =
    "setting QUENBY_ALLOWED_ORIGIN: missing: set it to the faucet page's origin, e.g. https://faucet.example";
// The message names the file variable first, although the tests mostly use the direct one; either
// satisfies the requirement.
const std::string kNoPassphrase =
    "setting QUENBY_WALLET_PASSPHRASE_FILE: missing: name a file holding the wallet pass phrase (or set "
    "QUENBY_WALLET_PASSPHRASE)";
// Says what is allowed but does not quote the value, unlike the messages for client address mode
// and proxies, which repeat the rejected text.
const std::string kBadPassphrase = "setting QUENBY_WALLET_PASSPHRASE: the pass phrase must be printable ASCII on one line";
const std::string kBadMetricsAddress =
    "setting QUENBY_METRICS_ADDR: not an address and port such as 127.0.0.1:9464 or [::1]:9464";
const std::string kBadAddress =
    "setting QUENBY_LISTEN_ADDR: not an address and port such as 0.0.0.0:3031, or [::]:3031 for IPv6 and IPv4";
const std::string kBadFrom =
    "setting QUENBY_CLIENT_ADDRESS_FROM: \"proxy\" is none of socket, proxy-protocol, x-forwarded-for";
const std::string kNoProxies =
    "setting QUENBY_TRUSTED_PROXIES: missing: QUENBY_CLIENT_ADDRESS_FROM takes the client's address from a proxy, so "
    "name the proxies' addresses";
std::string bad_proxy(const std::string& item) {
  return "setting QUENBY_TRUSTED_PROXIES: \"" + item +
         "\" is not an IPv4 or IPv6 address or CIDR range such as 10.0.0.0/8";
}
const std::string kBadTimeout = "setting QUENBY_WALLET_TIMEOUT_SECS: not a whole number of seconds from 1 to 86400";

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFailure,
    ::testing::Values(
        FailureCase{"origin_missing", with({}, {"QUENBY_ALLOWED_ORIGIN"}), kNoOrigin},
        FailureCase{"origin_empty", with({{"QUENBY_ALLOWED_ORIGIN", ""}}), kNoOrigin},
        FailureCase{"passphrase_missing", with({}, {"QUENBY_WALLET_PASSPHRASE"}), kNoPassphrase},
        FailureCase{"passphrase_file_empty_name_and_no_passphrase",
                    with({{"QUENBY_WALLET_PASSPHRASE_FILE", ""}}, {"QUENBY_WALLET_PASSPHRASE"}), kNoPassphrase},
        FailureCase{"passphrase_line_break", with({{"QUENBY_WALLET_PASSPHRASE", "secret\nword"}}), kBadPassphrase},
        FailureCase{"passphrase_tab", with({{"QUENBY_WALLET_PASSPHRASE", "secret\tword"}}), kBadPassphrase},
        FailureCase{"passphrase_delete", with({{"QUENBY_WALLET_PASSPHRASE", "secret\x7f"}}), kBadPassphrase},
        FailureCase{"passphrase_not_ascii", with({{"QUENBY_WALLET_PASSPHRASE", "secr\xc3\xa9t"}}), kBadPassphrase},
        FailureCase{"address_without_port", with({{"QUENBY_LISTEN_ADDR", "0.0.0.0"}}), kBadAddress},
        FailureCase{"address_empty_port", with({{"QUENBY_LISTEN_ADDR", "0.0.0.0:"}}), kBadAddress},
        FailureCase{"address_port_too_large", with({{"QUENBY_LISTEN_ADDR", "0.0.0.0:65536"}}), kBadAddress},
        FailureCase{"address_port_negative", with({{"QUENBY_LISTEN_ADDR", "0.0.0.0:-1"}}), kBadAddress},
        FailureCase{"address_port_trailing", with({{"QUENBY_LISTEN_ADDR", "0.0.0.0:3031x"}}), kBadAddress},
        FailureCase{"address_port_space", with({{"QUENBY_LISTEN_ADDR", "0.0.0.0: 3031"}}), kBadAddress},
        FailureCase{"address_three_parts", with({{"QUENBY_LISTEN_ADDR", "1.2.3:3031"}}), kBadAddress},
        FailureCase{"address_host_name", with({{"QUENBY_LISTEN_ADDR", "localhost:3031"}}), kBadAddress},
        FailureCase{"address_ipv6_bare", with({{"QUENBY_LISTEN_ADDR", "::1:3031"}}), kBadAddress},
        FailureCase{"address_ipv6_no_port", with({{"QUENBY_LISTEN_ADDR", "[::1]"}}), kBadAddress},
        FailureCase{"address_ipv4_in_brackets", with({{"QUENBY_LISTEN_ADDR", "[127.0.0.1]:3031"}}), kBadAddress},
        FailureCase{"address_ipv6_half_bracket", with({{"QUENBY_LISTEN_ADDR", "[::1:3031"}}), kBadAddress},
        FailureCase{"address_ipv6_zone", with({{"QUENBY_LISTEN_ADDR", "[fe80::1%lo]:3031"}}), kBadAddress},
        FailureCase{"client_address_from_unknown", with({{"QUENBY_CLIENT_ADDRESS_FROM", "proxy"}}), kBadFrom},
        FailureCase{"proxy_protocol_without_proxies", with({{"QUENBY_CLIENT_ADDRESS_FROM", "proxy-protocol"}}),
                    kNoProxies},
        FailureCase{"forwarded_for_with_empty_proxies",
                    with({{"QUENBY_CLIENT_ADDRESS_FROM", "x-forwarded-for"}, {"QUENBY_TRUSTED_PROXIES", " "}}),
                    kNoProxies},
        FailureCase{"proxies_host_name", with({{"QUENBY_TRUSTED_PROXIES", "127.0.0.1, proxy.example"}}),
                    bad_proxy("proxy.example")},
        FailureCase{"proxies_bits_past_prefix", with({{"QUENBY_TRUSTED_PROXIES", "10.0.0.1/8"}}),
                    bad_proxy("10.0.0.1/8")},
        FailureCase{"proxies_prefix_too_long", with({{"QUENBY_TRUSTED_PROXIES", "10.0.0.0/33"}}),
                    bad_proxy("10.0.0.0/33")},
        FailureCase{"proxies_empty_item", with({{"QUENBY_TRUSTED_PROXIES", "127.0.0.1,,::1"}}),
                    "setting QUENBY_TRUSTED_PROXIES: an empty item in the list"},
        FailureCase{"address_empty", with({{"QUENBY_LISTEN_ADDR", ""}}), kBadAddress},
        FailureCase{"metrics_address_without_port", with({{"QUENBY_METRICS_ADDR", "127.0.0.1"}}), kBadMetricsAddress},
        FailureCase{"metrics_address_host_name", with({{"QUENBY_METRICS_ADDR", "localhost:9464"}}), kBadMetricsAddress},
        FailureCase{"timeout_zero", with({{"QUENBY_WALLET_TIMEOUT_SECS", "0"}}), kBadTimeout},
        FailureCase{"timeout_over_a_day", with({{"QUENBY_WALLET_TIMEOUT_SECS", "86401"}}), kBadTimeout},
        FailureCase{"timeout_negative", with({{"QUENBY_WALLET_TIMEOUT_SECS", "-1"}}), kBadTimeout},
        FailureCase{"timeout_with_unit", with({{"QUENBY_WALLET_TIMEOUT_SECS", "10s"}}), kBadTimeout},
        FailureCase{"timeout_empty", with({{"QUENBY_WALLET_TIMEOUT_SECS", ""}}), kBadTimeout},
        FailureCase{"state_file_and_state_url",
                    with({{"QUENBY_STATE_FILE", "/var/lib/quenby/limits.sqlite"},
                          {"QUENBY_STATE_URL", "postgresql://quenby@db.example/quenby"}}),
                    "settings QUENBY_STATE_FILE and QUENBY_STATE_URL: set one of them, not both"},
        // The first failure in reading order is the one reported.
        FailureCase{"origin_before_passphrase", with({}, {"QUENBY_ALLOWED_ORIGIN", "QUENBY_WALLET_PASSPHRASE"}),
                    kNoOrigin},
        FailureCase{"passphrase_before_address",
                    with({{"QUENBY_WALLET_PASSPHRASE", "a\nb"}, {"QUENBY_LISTEN_ADDR", "x"}}), kBadPassphrase}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, ListenAddressesAreParsedOnceWithTheirTextKept) {
  struct Case {
    const char* text;
    const char* ip;
    std::uint16_t port;
  } cases[] = {
      {"0.0.0.0:3031", "0.0.0.0", 3031},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"10.1.2.3:65535", "10.1.2.3", 65535},
      {"0.0.0.0:03031", "0.0.0.0", 3031},  // the reports quote it as written
      {"[::]:3031", "::", 3031},
      {"[::1]:0", "::1", 0},
      {"[2001:DB8::1]:443", "2001:db8::1", 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_listen_address(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->text, c.text);
    // The opening bracket is what marks an IPv6 address in this table, so it decides which family
    // to expect.
    EXPECT_EQ(parsed->address.storage.ss_family, c.text[0] == '[' ? AF_INET6 : AF_INET);
    EXPECT_EQ(parsed->address.ip_text(), c.ip);
    EXPECT_EQ(port_of(parsed->address), c.port);
    // Goes through read_settings as well, to show that the text also survives there unchanged.
    EXPECT_EQ(settings_of(with({{"QUENBY_LISTEN_ADDR", c.text}})).listen.text, c.text);
  }
}

TEST(Settings, TheClientAddressComesFromTheSocketUnlessAProxyModeAndItsProxiesAreSet) {
  EXPECT_EQ(settings_of(required()).client_address.from, ClientAddressFrom::Socket);
  EXPECT_TRUE(settings_of(required()).client_address.trusted.empty());
  // Empty values for both variables count as unset: no failure, and no warning either.
  EXPECT_TRUE(settings_of(with({{"QUENBY_CLIENT_ADDRESS_FROM", ""}, {"QUENBY_TRUSTED_PROXIES", ""}})).warnings.empty());

  SocketAddress proxy, stranger;
  ASSERT_TRUE(SocketAddress::parse("10.1.2.3", 1, proxy));
  ASSERT_TRUE(SocketAddress::parse("2001:db8::9", 1, stranger));
  const struct {
    const char* from;
    ClientAddressFrom mode;
  } modes[] = {{"socket", ClientAddressFrom::Socket},
               {"proxy-protocol", ClientAddressFrom::ProxyProtocol},
               {"x-forwarded-for", ClientAddressFrom::XForwardedFor}};
  // The list is written with spaces before, after and between its items on purpose, as they must
  // be ignored. It is parsed and kept in socket mode too, where it has no use.
  for (const auto& m : modes) {
    SCOPED_TRACE(m.from);
    const Settings settings =
        settings_of(with({{"QUENBY_CLIENT_ADDRESS_FROM", m.from}, {"QUENBY_TRUSTED_PROXIES", " 10.0.0.0/8 , ::1"}}));
    EXPECT_EQ(settings.client_address.from, m.mode);
    EXPECT_TRUE(settings.client_address.trusted.contains(proxy));
    EXPECT_FALSE(settings.client_address.trusted.contains(stranger));
    // Proxies trusted for nothing: started, with a warning saying what to set.
    EXPECT_EQ(settings.warnings.size(), m.mode == ClientAddressFrom::Socket ? 1u : 0u);
  }
}

TEST(Settings, APassPhraseFailureNeverCarriesThePassPhrase) {
  // The pass phrase can come straight from a variable or from a file, and both routes must give
  // the same wording under their own variable name.
  for (const char* variable : {"QUENBY_WALLET_PASSPHRASE", "QUENBY_WALLET_PASSPHRASE_FILE"}) {
    SCOPED_TRACE(variable);
    // The byte 01 in the middle is not printable, which makes the pass phrase invalid; the
    // readable parts on either side would show up if the message quoted it.
    const std::string secret = "hunter2\x01sesame";
    // Removes the pass phrase that required() supplies, so that each round has a single source.
    Variables variables = with({}, {"QUENBY_WALLET_PASSPHRASE"});
    if (std::string(variable) == "QUENBY_WALLET_PASSPHRASE") {
      variables[variable] = secret;
    } else {
      const std::string path = test::make_temp_dir() + "/passphrase";
      // The added line feed ends the first line and is not part of the pass phrase, so the failure
      // comes from the byte 01 alone.
      test::write_file(path, secret + "\n", 0600);
      variables[variable] = path;
    }
    const std::string failure = failure_of(variables);
    EXPECT_EQ(failure, std::string("setting ") + variable + ": the pass phrase must be printable ASCII on one line");
    // Follows from the equality above, but states the actual rule, which has to hold even if the
    // wording is changed one day.
    EXPECT_EQ(failure.find("hunter2"), std::string::npos);
  }
}

TEST(Settings, APassPhraseFileGivesItsFirstLine) {
  const std::string dir = test::make_temp_dir();
  // Only the first line counts, and its end may be a line feed, a carriage return with a line
  // feed, or the end of the file. Read permission for group (0640) or others (0604) gives a
  // warning but still yields the pass phrase; 0600 and 0400 are quiet.
  struct Case {
    const char* name;
    std::string content;
    int mode;
    std::string passphrase;
    bool warned;
  } cases[] = {
      {"line_feed", "open sesame\nsecond line\n", 0600, "open sesame", false},
      {"carriage_return", "open sesame\r\n", 0600, "open sesame", false},
      {"no_line_end", "open sesame", 0400, "open sesame", false},
      {"group_readable", "open sesame\n", 0640, "open sesame", true},
      {"world_readable", "open sesame\n", 0604, "open sesame", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    test::write_file(path, c.content, c.mode);
    // The file wins over the variable.
    const Settings settings = settings_of(with({{"QUENBY_WALLET_PASSPHRASE_FILE", path}}));
    EXPECT_EQ(settings.wallet.passphrase, c.passphrase);
    // ASSERT, because the lines below read warnings[0], which must exist.
    ASSERT_EQ(settings.warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      // The expected text stops after "(mode 0", so the remaining digits of the mode are not
      // checked.
      EXPECT_NE(settings.warnings[0].find("setting QUENBY_WALLET_PASSPHRASE_FILE: \"" + path +
                                          "\" can be read by group or others (mode 0"),
                std::string::npos)
          << settings.warnings[0];
      EXPECT_EQ(settings.warnings[0].find("open sesame"), std::string::npos);
    }
  }
}

TEST(Settings, AnEmptyPassPhraseFileNameFallsBackToTheVariable) {
  // An empty file name counts as unset. Without the direct variable the same setting is a failure,
  // as the table above shows.
  EXPECT_EQ(settings_of(with({{"QUENBY_WALLET_PASSPHRASE_FILE", ""}})).wallet.passphrase, "pw");
}

// A block as the kernel lays it out: the strings end to end, each after the
// last one's terminating zero, so a wipe must keep every length.
TEST(Settings, WipingAnEnvironmentValueZeroesOnlyThatValueInPlace) {
  const std::string name = "QUENBY_WALLET_PASSPHRASE";
  // Only an entry that begins with the exact name followed by "=" may change. "open sesame"
  // becomes 11 zero bytes and "twice" 5, so each length stays as it was. A longer name, a name
  // with something in front of it, and the name inside another variable's value must stay
  // untouched.
  struct Case {
    std::string entry;
    std::string after;  // the same bytes after the wipe
  } cases[] = {
      {"HOME=/root", "HOME=/root"},
      {name + "=open sesame", name + "=" + std::string(11, '\0')},
      {name + "_FILE=/etc/quenby/passphrase", name + "_FILE=/etc/quenby/passphrase"},
      {"X" + name + "=kept", "X" + name + "=kept"},
      {name, name},  // no value
      {name + "=", name + "="},
      {"OTHER=" + name + "=kept", "OTHER=" + name + "=kept"},
      {name + "=twice", name + "=" + std::string(5, '\0')},  // every copy
  };
  std::string block;
  for (const Case& c : cases) block += c.entry + '\0';
  std::vector<char*> entries;
  // The pointers lead into block itself, so block must not grow or be reassigned after this. The
  // last terminator is the last byte, so the step past it gives block.size() and ends the loop.
  for (std::size_t at = 0; at < block.size(); at = block.find('\0', at) + 1) entries.push_back(block.data() + at);
  // An environment array ends with a null pointer, which is how the wipe knows where to stop.
  entries.push_back(nullptr);

  wipe_environment_value(entries.data(), name);

  std::string expected;
  for (const Case& c : cases) expected += c.after + '\0';
  // std::string compares by length and not up to the first zero, so wiped bytes and terminators
  // are checked along with the rest of the block.
  EXPECT_EQ(block, expected);
  wipe_environment_value(nullptr, name);  // no block: nothing to do
}

}  // namespace
}  // namespace quenby
