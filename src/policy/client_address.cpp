#include "policy/client_address.h"

#include <charconv>
#include <string>

#include "policy/text.h"

namespace quenby {

namespace {

bool is_port(std::string_view digits) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return !digits.empty() && digits.size() <= 5 && ec == std::errc() && end == digits.data() + digits.size() &&
         port <= 65535;
}

// One item of the list: an address, which some proxies write with a port
// ("192.0.2.7:4711", "[2001:db8::7]:4711") or in brackets.
bool parse_item(std::string_view item, SocketAddress& out) {
  std::string_view ip = item;
  if (item.starts_with('[')) {
    const auto close = item.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = item.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && is_port(after.substr(1)))) return false;
    ip = item.substr(1, close - 1);
    if (ip.find(':') == std::string_view::npos) return false;  // brackets are for IPv6
  } else if (const auto colon = item.find(':'); colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
    // One colon: IPv4 with a port.
    if (!is_port(item.substr(colon + 1))) return false;
    ip = item.substr(0, colon);
    if (ip.find('.') == std::string_view::npos) return false;
  }
  if (ip.empty() || ip.size() > 45) return false;
  return SocketAddress::parse(std::string(ip).c_str(), 0, out);
}

}  // namespace

SocketAddress client_from_forwarded_for(const SocketAddress& peer, std::string_view list,
                                        const TrustedProxies& trusted) {
  if (!trusted.contains(peer)) return peer;
  // From the right: each trusted hop names the one before it.
  while (!list.empty()) {
    const auto comma = list.rfind(',');
    const std::string_view item = trim_spaces_and_tabs(comma == std::string_view::npos ? list : list.substr(comma + 1));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
    if (item.empty()) continue;  // empty list items count for nothing
    SocketAddress named;
    if (!parse_item(item, named)) return peer;
    if (!trusted.contains(named)) return named;
  }
  return peer;
}

}  // namespace quenby
