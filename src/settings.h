#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/client_address.h"
#include "policy/socket_address.h"
#include "result.h"
#include "send/wallet_bridge.h"

namespace quenby {

// The one address the service listens on: IPv4, or IPv6 ("[::]:3031"
// takes IPv4 clients too).
struct ListenAddress {
  std::string text = "0.0.0.0:3031";  // as configured, for the startup reports
  SocketAddress address = SocketAddress::ipv4(0, 3031);
};

// Everything startup takes from outside the code: two required settings and
// built-in values that deployments and tests may override.
struct Settings {
  std::string allowed_origin;
  WalletSettings wallet;  // program, pass phrase, time limit
  ListenAddress listen;
  std::string certificate_path = "/etc/ssl/cert.pem";
  std::string key_path = "/etc/ssl/cert.key";
  // The file the 24-hour table outlives restarts in; none: memory only.
  std::optional<std::string> state_file;
  // Or a libpq connection string: the table lives in PostgreSQL, shared by
  // every instance that names the same database. Never with state_file.
  std::optional<std::string> state_url;
  // The plain-HTTP address for /metrics and /healthz; none: nothing more listens.
  std::optional<ListenAddress> metrics;
  // Whose word on the requester's address is taken; by default the socket's.
  ClientAddressPolicy client_address;
  std::vector<std::string> warnings;  // for the log, once startup has read everything
};

using Environment = std::function<std::optional<std::string>(const char* name)>;

// Reads the QUENBY_* variables. A failure names the variable and says what is
// wrong with it; the pass phrase itself is never part of the text.
Result<Settings> read_settings(const Environment& environment);

// Overwrites with zero bytes the value of every NAME=VALUE entry of `block`,
// the environment the process was started with. The kernel keeps showing
// those bytes in /proc/PID/environ (and `ps e`) whatever unsetenv does to
// libc's list, so a secret must be wiped there before the variable is removed.
void wipe_environment_value(char* const* block, std::string_view name);

// Reads "a.b.c.d:port" or "[IPv6]:port"; nothing when text is neither.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace quenby
