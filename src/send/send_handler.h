#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "logging/refusal_throttle.h"
#include "metrics/metrics.h"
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
inline constexpr std::string_view kQueueFullMessage = "Error: too many requests are waiting; try again in a few minutes";

// What the handler needs from the outside world, replaceable in tests.
struct SendCollaborators {
  std::function<WallTime()> clock;
  std::function<WalletRun(std::string_view address)> run_wallet;
  // Counts every answer; it outlives the handler's every call.
  Metrics& metrics;
  // Bounds the log lines of refused sends when set; they are all written
  // otherwise. The lines of a send that was served are never dropped.
  RefusalThrottle* refusal_log = nullptr;
};

// The step that needs neither lock nor peer: the address rule. Its answer
// when the request ends here, nothing when it may go on to send_under_lock.
std::optional<Response> screen_send(const SendRequest& request, Metrics& metrics);

// Who the requester is, as its sends queue: its fingerprint, or the answer
// at once when the connection cannot say (nothing is logged then).
std::variant<std::string, Response> identify_requester(const std::optional<SocketAddress>& peer,
                                                       Metrics& metrics);

// A requester whose send waits or runs already: answered at once, as the
// limit answers it once that send has run, with no lock and no second run.
Response refuse_second_send(const std::string& fingerprint, Metrics& metrics,
                            RefusalThrottle* refusal_log = nullptr);

// Too many sends wait for the wallet already.
Response refuse_queue_full(Metrics& metrics);

// The rest of the faucet's business logic for a request the screen let
// through, in its order: lock the table, read the clock, check the peer, log
// its fingerprint, test the limit, run the wallet, record the run. Blocks for
// the lock and the wallet.
Response send_under_lock(const SendRequest& request, RateLimiterHandle limiter,
                         const std::optional<SocketAddress>& peer, const SendCollaborators& collaborators);

// One request that passed the filters: screen_send, then send_under_lock.
// Only the tests call it, to drive the whole handler in one call; the
// service screens on the I/O thread and queues the rest for the wallet's.
Response handle_send(const SendRequest& request, RateLimiterHandle limiter,
                     const std::optional<SocketAddress>& peer, const SendCollaborators& collaborators);

}  // namespace quenby
