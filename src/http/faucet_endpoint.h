#pragma once

#include "http/cors_policy.h"
#include "http/endpoint.h"
#include "policy/rate_limiter.h"
#include "send/send_handler.h"

namespace quenby {

// The service's one endpoint: the cross-origin policy around the send route,
// whose body ends in the send handler's screen, then its locked part.
class FaucetEndpoint final : public Endpoint {
 public:
  FaucetEndpoint(CorsPolicy cors, RateLimiterHandle limiter, SendCollaborators collaborators);

  HeadOutcome on_head(const RequestHead& head) const override;
  BodyOutcome on_body(const ReadBody& verdict, std::string_view body) const override;
  Reply run_send(PendingSend&& pending, const std::optional<SocketAddress>& peer) const override;

 private:
  CorsPolicy cors_;
  RateLimiterHandle limiter_;
  SendCollaborators collaborators_;
};

}  // namespace quenby
