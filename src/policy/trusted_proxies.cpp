#include "policy/trusted_proxies.h"

#include "policy/text.h"

namespace quenby {

Result<TrustedProxies> TrustedProxies::parse(std::string_view text) {
  std::vector<AddressRange> ranges;
  if (trim_spaces_and_tabs(text).empty()) return TrustedProxies();
  for (;;) {
    const auto comma = text.find(',');
    const std::string_view item = trim_spaces_and_tabs(text.substr(0, comma));
    auto range = AddressRange::parse(item);
    if (!range) {
      if (item.empty()) return Failure{"an empty item in the list"};
      std::string text = "\"";
      text.append(item).append("\" is not an IPv4 or IPv6 address or CIDR range such as 10.0.0.0/8");
      return Failure{std::move(text)};
    }
    ranges.push_back(*range);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return TrustedProxies(std::move(ranges));
}

bool TrustedProxies::contains(const SocketAddress& address) const {
  for (const AddressRange& range : ranges_) {
    if (range.contains(address)) return true;
  }
  return false;
}

}  // namespace quenby
