#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "send/wallet_bridge.h"

namespace quenby {

// Everything startup takes from outside the code: two required settings and
// built-in values that deployments and tests may override.
struct Settings {
  std::string allowed_origin;
  WalletSettings wallet;  // program, pass phrase, time limit
  std::string listen_address = "0.0.0.0:3031";
  std::string certificate_path = "/etc/ssl/cert.pem";
  std::string key_path = "/etc/ssl/cert.key";
  std::vector<std::string> warnings;  // for the log, once startup has read everything
};

using Environment = std::function<std::optional<std::string>(const char* name)>;

// Reads the QUENBY_* variables. A failure names the variable and says what is
// wrong with it; the pass phrase itself is never part of the text.
std::variant<Settings, std::string> read_settings(const Environment& environment);

// A pass phrase the wallet can take on one line: printable ASCII only.
bool is_acceptable_passphrase(std::string_view passphrase);

// Splits "a.b.c.d:port" (IPv4 only: the service opens no IPv6 socket).
bool parse_listen_address(std::string_view text, std::string& ip, unsigned short& port);

}  // namespace quenby
