/*
 * Turns the QUENBY_* variables into one Settings value, or into a Failure at the first one that
 * cannot be used. read_settings asks for each variable through the Environment callback, and its
 * helpers fill in their part of the Settings and add to its warnings, which reach the caller only
 * on success. wipe_environment_value overwrites the startup block in place, so it has to run after
 * the pass phrase has been read from there.
 */
#include "settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "unique_fd.h"

namespace quenby {

namespace {

Failure setting_error(const char* name, std::string_view problem) {
  return Failure{std::string("setting ") + name + ": " + std::string(problem)};
}

constexpr const char* kPassphraseFile = "QUENBY_WALLET_PASSPHRASE_FILE";

// The first line of the file, without its line end, into passphrase.
// A directory, an empty file or one that cannot be read is an error: the
// wallet must never run with a pass phrase nobody wrote. A file that group or
// others may read is allowed, with a warning.
Result<void> read_passphrase_file(const std::string& path, std::string& passphrase,
                                  std::vector<std::string>& warnings) {
  const auto cannot_read = [&](int error) {
    return setting_error(kPassphraseFile, "cannot read \"" + path + "\": " + std::system_category().message(error));
  };
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return cannot_read(errno);
  struct stat status {};
  // The open descriptor is asked, not the path, so type and mode belong to the very file that is
  // read, even if the path is replaced meanwhile. Opening a directory for reading succeeds, hence
  // the test for one.
  if (::fstat(file.get(), &status) != 0) return cannot_read(errno);
  if (S_ISDIR(status.st_mode)) return cannot_read(EISDIR);

  // The first line is all that is used; a longer one is no pass phrase.
  constexpr std::size_t kMostRead = 64 * 1024;
  std::string content;
  char chunk[4096];
  // The size is tested before each read, so content can pass kMostRead by less than one chunk.
  // Bytes after the first line feed may come along and are cut off below.
  while (content.find('\n') == std::string::npos && content.size() < kMostRead) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(errno);
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  if (content.empty()) return setting_error(kPassphraseFile, "\"" + path + "\" is empty");
  if (content.find('\n') == std::string::npos && content.size() >= kMostRead) {
    return setting_error(kPassphraseFile, "the first line of \"" + path + "\" is longer than 64 KiB");
  }
  // Without a line feed, find gives npos and substr keeps everything. From "secret\r\nnote" this
  // takes "secret\r", and the next line drops the carriage return.
  passphrase = content.substr(0, content.find('\n'));
  if (!passphrase.empty() && passphrase.back() == '\r') passphrase.pop_back();
  // A file that is only a line end holds no pass phrase either.
  if (passphrase.empty()) return setting_error(kPassphraseFile, "\"" + path + "\" is empty");

  // Only the two read bits count: 0640 & 0044 is 0040 and warns, while 0600 gives 0 and stays
  // silent.
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    warnings.push_back(std::string("setting ") + kPassphraseFile + ": \"" + path + "\" can be read by group or others (mode " +
                       mode + "): make it readable by the service's user only (chmod 0600)");
  }
  return {};
}

// A pass phrase the wallet can take on one line: printable ASCII only.
bool is_acceptable_passphrase(std::string_view passphrase) {
  // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or unsigned
  // (above 0x7e). A line feed is refused too, as it would end the line early on the wallet's
  // standard input. An empty text passes.
  for (const char c : passphrase) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Which peers may name the client, and how they do. Trusting proxies while
// the address comes from the socket works, but is surely not what was meant.
Result<void> read_client_address(const Environment& environment, Settings& settings) {
  constexpr const char* kFrom = "QUENBY_CLIENT_ADDRESS_FROM";
  constexpr const char* kTrusted = "QUENBY_TRUSTED_PROXIES";
  ClientAddressPolicy& policy = settings.client_address;
  if (auto value = environment(kFrom); value && !value->empty()) {
    if (*value == "socket") {
      policy.from = ClientAddressFrom::Socket;
    } else if (*value == "proxy-protocol") {
      policy.from = ClientAddressFrom::ProxyProtocol;
    } else if (*value == "x-forwarded-for") {
      policy.from = ClientAddressFrom::XForwardedFor;
    } else {
      return setting_error(kFrom, "\"" + *value + "\" is none of socket, proxy-protocol, x-forwarded-for");
    }
  }
  if (auto value = environment(kTrusted)) {
    auto parsed = TrustedProxies::parse(*value);
    if (!parsed) return setting_error(kTrusted, parsed.failure().text);
    policy.trusted = std::move(parsed).value();
  }
  // Tested only after both variables are read. A proxy source without proxies stops startup; the
  // reverse, below, only warns.
  if (policy.from != ClientAddressFrom::Socket && policy.trusted.empty()) {
    return setting_error(kTrusted, std::string("missing: ") + kFrom +
                                       " takes the client's address from a proxy, so name the proxies' addresses");
  }
  if (policy.from == ClientAddressFrom::Socket && !policy.trusted.empty()) {
    settings.warnings.push_back(std::string("setting ") + kTrusted + ": set while " + kFrom +
                                " is socket, so no proxy names the client's address: set " + kFrom +
                                " to proxy-protocol or x-forwarded-for");
  }
  return {};
}

}  // namespace

void wipe_environment_value(char* const* block, std::string_view name) {
  if (block == nullptr) return;
  // Every entry, since a block may hold the same name twice.
  for (char* const* entry = block; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The size test comes first so that text[name.size()] stays in range. The '=' test keeps
    // longer names whole: wiping QUENBY_WALLET_PASSPHRASE finds '_' there in
    // QUENBY_WALLET_PASSPHRASE_FILE and skips it.
    if (text.size() <= name.size() || !text.starts_with(name) || text[name.size()] != '=') continue;
    // The name, the '=' and the terminator stay. For name "KEY" and entry "KEY=abc", 7 - 3 - 1 = 3
    // bytes are zeroed, by a call the compiler may not optimize away.
    char* value = *entry + name.size() + 1;
    ::explicit_bzero(value, text.size() - name.size() - 1);
  }
}

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  // The last colon separates the port, so an IPv6 address keeps its own: "[::1]:9464" gives
  // "[::1]" and "9464".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view ip = text.substr(0, colon);
  const bool bracketed = ip.starts_with('[') && ip.ends_with(']');
  if (bracketed) ip = ip.substr(1, ip.size() - 2);
  const std::string_view digits = text.substr(colon + 1);
  std::uint16_t port = 0;
  // from_chars takes no sign or leading space and reports 65536 as out of range for 16 bits.
  // Comparing end refuses trailing text, as in "80x". Port 0 passes.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  const std::string ip_text(ip);
  in_addr ipv4{};
  // Brackets decide the family, so "::1:3031" is refused. inet_pton resolves no names, which rules
  // out "localhost:3031" as well.
  if (!bracketed && inet_pton(AF_INET, ip_text.c_str(), &ipv4) == 1) {
    return ListenAddress{std::string(text), SocketAddress::ipv4(ntohl(ipv4.s_addr), port)};
  }
  std::array<std::uint8_t, 16> ipv6{};
  if (bracketed && inet_pton(AF_INET6, ip_text.c_str(), ipv6.data()) == 1) {
    return ListenAddress{std::string(text), SocketAddress::ipv6(ipv6, port)};
  }
  return std::nullopt;
}

Result<Settings> read_settings(const Environment& environment) {
  Settings settings;

  auto origin = environment("QUENBY_ALLOWED_ORIGIN");
  if (!origin || origin->empty()) {
    return setting_error("QUENBY_ALLOWED_ORIGIN", "missing: set it to the faucet page's origin, e.g. https://faucet.example");
  }
  settings.allowed_origin = *origin;

  const char* passphrase_source = "QUENBY_WALLET_PASSPHRASE_FILE";
  // A named file wins, and QUENBY_WALLET_PASSPHRASE is then not even looked at. An empty file name
  // counts as unset. passphrase_source follows the choice so that a later error names the right
  // variable.
  if (auto file = environment("QUENBY_WALLET_PASSPHRASE_FILE"); file && !file->empty()) {
    if (auto read = read_passphrase_file(*file, settings.wallet.passphrase, settings.warnings); !read) {
      return std::move(read).failure();
    }
  } else if (auto value = environment("QUENBY_WALLET_PASSPHRASE")) {
    passphrase_source = "QUENBY_WALLET_PASSPHRASE";
    settings.wallet.passphrase = *value;
  } else {
    return setting_error("QUENBY_WALLET_PASSPHRASE_FILE",
                         "missing: name a file holding the wallet pass phrase (or set QUENBY_WALLET_PASSPHRASE)");
  }
  if (!is_acceptable_passphrase(settings.wallet.passphrase)) {
    return setting_error(passphrase_source, "the pass phrase must be printable ASCII on one line");
  }

  // Unset keeps the default address, but a set and empty value is an error, since it has no colon
  // to split at.
  if (auto value = environment("QUENBY_LISTEN_ADDR")) {
    auto listen = parse_listen_address(*value);
    if (!listen) {
      return setting_error("QUENBY_LISTEN_ADDR",
                           "not an address and port such as 0.0.0.0:3031, or [::]:3031 for IPv6 and IPv4");
    }
    settings.listen = std::move(*listen);
  }
  if (auto value = environment("QUENBY_METRICS_ADDR"); value && !value->empty()) {
    settings.metrics = parse_listen_address(*value);
    if (!settings.metrics) {
      return setting_error("QUENBY_METRICS_ADDR", "not an address and port such as 127.0.0.1:9464 or [::1]:9464");
    }
  }
  if (auto read = read_client_address(environment, settings); !read) return std::move(read).failure();
  if (auto value = environment("QUENBY_TLS_CERT")) settings.certificate_path = *value;
  if (auto value = environment("QUENBY_TLS_KEY")) settings.key_path = *value;
  if (auto value = environment("QUENBY_WALLET_PROGRAM")) settings.wallet.program = *value;
  if (auto value = environment("QUENBY_STATE_FILE"); value && !value->empty()) settings.state_file = *value;
  if (auto value = environment("QUENBY_STATE_URL"); value && !value->empty()) settings.state_url = *value;
  // Empty values were left out above, so only two non-empty ones conflict.
  if (settings.state_file && settings.state_url) {
    return Failure{"settings QUENBY_STATE_FILE and QUENBY_STATE_URL: set one of them, not both"};
  }
  if (auto value = environment("QUENBY_WALLET_TIMEOUT_SECS")) {
    // "1.5" stops at the point and fails the end test, "-5" does not parse as unsigned, and 0 or
    // more than 86400 (24 hours) is refused.
    unsigned seconds = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
    if (ec != std::errc() || end != value->data() + value->size() || seconds == 0 || seconds > 86400) {
      return setting_error("QUENBY_WALLET_TIMEOUT_SECS", "not a whole number of seconds from 1 to 86400");
    }
    settings.wallet.time_limit = std::chrono::seconds(seconds);
  }
  return settings;
}

}  // namespace quenby
