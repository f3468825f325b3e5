#pragma once

#include "http/cors_policy.h"
#include "http/endpoint.h"
#include "policy/client_address.h"
#include "policy/rate_limiter.h"
#include "send/send_handler.h"
#include "send/send_queue.h"

namespace quenby {

// The service's one endpoint: the cross-origin policy around the send route,
// whose body ends in the send handler's screen, then in the queue for its
// locked part, one requester's send at a time.
class FaucetEndpoint final : public Endpoint {
 public:
  // queue outlives the endpoint, and client_address, when given, too; none:
  // the peer is the requester.
  FaucetEndpoint(CorsPolicy cors, RateLimiterHandle limiter, SendCollaborators collaborators, SendQueue& queue,
                 const ClientAddressPolicy* client_address = nullptr);

  HeadOutcome on_head(const RequestHead& head) const override;
  BodyOutcome on_body(const AcceptedHead& verdict, std::string_view body) const override;
  std::optional<SendTicket> queue_send(PendingSend&& pending, const std::optional<SocketAddress>& peer,
                                       std::unique_ptr<SendWaiter> waiter) const override;
  void cancel_send(SendTicket ticket) const override;

  // The locked part of a send at its turn: blocks for the table's lock and
  // the wallet run, so it never runs on an I/O thread.
  Reply run_send(PendingSend&& pending, const std::optional<SocketAddress>& peer) const;

 private:
  CorsPolicy cors_;
  RateLimiterHandle limiter_;
  SendCollaborators collaborators_;
  SendQueue& queue_;
  // Set only when the client's address comes from X-Forwarded-For.
  const TrustedProxies* forwarded_for_from_ = nullptr;
};

}  // namespace quenby
