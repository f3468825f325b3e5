#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "policy/address_range.h"
#include "policy/socket_address.h"
#include "result.h"

namespace quenby {

// The proxies whose word on the client's address is taken: the peers that
// may name another address than their own. Empty: no one may.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<AddressRange> ranges) : ranges_(std::move(ranges)) {}

  // A comma-separated list of addresses and ranges, spaces allowed around
  // each; the empty text is the empty list. A failure names the item.
  static Result<TrustedProxies> parse(std::string_view text);

  bool empty() const { return ranges_.empty(); }
  bool contains(const SocketAddress& address) const;

 private:
  std::vector<AddressRange> ranges_;
};

}  // namespace quenby
