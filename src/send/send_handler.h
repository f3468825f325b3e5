#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "policy/rate_limiter.h"
#include "send/response.h"
#include "send/send_request.h"
#include "policy/socket_address.h"
#include "send/wallet_bridge.h"

namespace quenby {

inline constexpr std::string_view kInvalidAddressMessage =
    "Invalid: Must start with 'grin1' and be a valid 62 character address";
inline constexpr std::string_view kNoAddressMessage = "Could not retrieve IP address";
inline constexpr std::string_view kTooOftenMessage = "You can only request 1\u30c4 every 24 hours";
inline constexpr std::string_view kSentViaTorMessage = "Grin sent via TOR \u30c4";

// What the handler needs from the outside world, replaceable in tests.
struct SendCollaborators {
  std::function<WallTime()> clock;
  std::function<WalletRun(std::string_view address)> run_wallet;
};

// The faucet's business logic for one request that passed the filters. Blocks
// for the table's lock and the wallet run, except for an invalid address,
// which is answered before the lock is taken.
Response handle_send(const SendRequest& request, RateLimiterHandle limiter,
                     const std::optional<SocketAddress>& peer, const SendCollaborators& collaborators);

}  // namespace quenby
