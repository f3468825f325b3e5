#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "policy/socket_address.h"

namespace quenby {

// The PROXY protocol header a TCP load balancer puts before the client's
// bytes, in its text (v1) and binary (v2) forms, read from the bytes a
// connection has brought so far. No socket here: the caller reads.

// The most a header may take. v1 lines are at most 107 bytes; a v2 header
// may carry extensions (TLVs) of a cloud balancer's, but not kilobytes.
inline constexpr std::size_t kProxyHeaderMaxBytes = 2048;

// A whole, valid header.
struct ProxyHeader {
  std::size_t length = 0;  // its bytes, which the client's own bytes follow
  // The client it names; none for a LOCAL command (a health check of the
  // balancer's own), v1 UNKNOWN, or an address family quenby cannot use
  // (UNIX, datagrams, unspecified), which keep the socket's address.
  std::optional<SocketAddress> source;
};

// Still a valid beginning: at least this many bytes in all are needed.
struct ProxyHeaderIncomplete {
  std::size_t at_least = 0;
};

struct ProxyHeaderInvalid {
  std::string_view reason;  // a fixed text, for the debug log
};

using ProxyHeaderParse = std::variant<ProxyHeader, ProxyHeaderIncomplete, ProxyHeaderInvalid>;

// Reads a header from the start of bytes; anything after it is the client's.
ProxyHeaderParse parse_proxy_header(std::string_view bytes);

// Whether a connection's first bytes are a PROXY header's start: Yes once
// they hold "PROXY " or the 12-byte v2 signature, No as soon as they differ
// from both (a TLS ClientHello differs at its first byte), Undecided while
// they are a beginning of either.
enum class ProxyHeaderStart { No, Yes, Undecided };
ProxyHeaderStart proxy_header_start(std::string_view bytes);

}  // namespace quenby
