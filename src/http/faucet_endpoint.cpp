#include "http/faucet_endpoint.h"

#include <utility>

#include "http/send_route.h"

namespace quenby {

namespace {

// The HTTP form of a handler answer: 200, application/json, the JSON body,
// and the allowed origin when the request had one.
Reply json_reply(std::string body, const std::optional<std::string>& allow_origin) {
  Reply reply{200, {}, std::move(body)};
  reply.fields.reserve(allow_origin ? 2 : 1);
  reply.fields.push_back({"content-type", "application/json"});
  if (allow_origin) add_allow_origin(reply, *allow_origin);
  return reply;
}

Reply json_reply(const Response& response, const std::optional<std::string>& allow_origin) {
  return json_reply(to_json(response), allow_origin);
}

// The answer to an invalid address is the same every time, and the most
// common one from strangers: escaped once.
const std::string& invalid_address_json() {
  static const std::string json = to_json(Response{std::string(kInvalidAddressMessage)});
  return json;
}

Reply counted(Metrics& metrics, Reply reply) {
  count_refusal(metrics, reply.status);
  return reply;
}

// One send in the queue: its locked part at its turn, then its reply to the waiter.
class QueuedSend final : public SendQueue::Job {
 public:
  QueuedSend(const FaucetEndpoint& endpoint, PendingSend pending, const SocketAddress& peer,
             std::unique_ptr<SendWaiter> waiter)
      : endpoint_(endpoint), pending_(std::move(pending)), peer_(peer), waiter_(std::move(waiter)) {}

  void run() override { reply_ = endpoint_.run_send(std::move(pending_), peer_); }
  void answer() override { waiter_->answer(std::move(reply_)); }
  void drop() override { waiter_->dropped(); }
  // Answered without its turn.
  void refuse(const Response& response) { waiter_->answer(json_reply(response, pending_.allow_origin)); }

 private:
  const FaucetEndpoint& endpoint_;
  PendingSend pending_;
  const SocketAddress peer_;
  std::unique_ptr<SendWaiter> waiter_;
  Reply reply_;
};

}  // namespace

FaucetEndpoint::FaucetEndpoint(CorsPolicy cors, RateLimiterHandle limiter, SendCollaborators collaborators,
                               SendQueue& queue, const ClientAddressPolicy* client_address)
    : cors_(std::move(cors)), limiter_(std::move(limiter)), collaborators_(std::move(collaborators)), queue_(queue) {
  if (client_address != nullptr && client_address->from == ClientAddressFrom::XForwardedFor) {
    forwarded_for_from_ = &client_address->trusted;
  }
}

HeadOutcome FaucetEndpoint::on_head(const RequestHead& head) const {
  Metrics& metrics = collaborators_.metrics;
  const CorsDecision decision = check_cors(cors_, head);
  if (const auto* preflight = std::get_if<AnswerPreflight>(&decision)) {
    metrics.cors_preflights.add();
    return preflight_reply(cors_, preflight->origin);
  }
  if (const auto* refuse = std::get_if<Refuse>(&decision)) {
    const RequestRefusal refusal{RefusalKind::CrossOriginForbidden, std::string(refuse->detail)};
    return counted(metrics, refusal_reply(refusal));
  }
  if (auto refusal = check_send_head(head)) return counted(metrics, refusal_reply(*refusal));
  AcceptedHead verdict;
  if (const auto* pass = std::get_if<PassWithOrigin>(&decision)) verdict.allow_origin = std::string(pass->origin);
  // Several fields are one list, in order.
  if (forwarded_for_from_ != nullptr) {
    for (const std::string_view value : head.forwarded_for) {
      if (!verdict.forwarded_for.empty()) verdict.forwarded_for += ',';
      verdict.forwarded_for += value;
    }
  }
  return verdict;
}

BodyOutcome FaucetEndpoint::on_body(const AcceptedHead& verdict, std::string_view body) const {
  auto decoded = decode_send_body(body);
  Metrics& metrics = collaborators_.metrics;
  if (auto* refusal = std::get_if<RequestRefusal>(&decoded)) return counted(metrics, refusal_reply(*refusal));
  SendRequest& request = std::get<SendRequest>(decoded);
  // An invalid address is answered here, on the I/O thread: it takes no lock.
  if (std::optional<Response> screened = screen_send(request, metrics)) {
    if (screened->message == kInvalidAddressMessage) return json_reply(invalid_address_json(), verdict.allow_origin);
    return json_reply(*screened, verdict.allow_origin);
  }
  PendingSend pending(std::move(request), verdict.allow_origin);
  pending.forwarded_for = verdict.forwarded_for;
  return pending;
}

std::optional<SendTicket> FaucetEndpoint::queue_send(PendingSend&& pending, const std::optional<SocketAddress>& peer,
                                                    std::unique_ptr<SendWaiter> waiter) const {
  Metrics& metrics = collaborators_.metrics;
  // Only a trusted proxy's list is read; from anyone else it means nothing.
  std::optional<SocketAddress> client = peer;
  if (forwarded_for_from_ != nullptr && peer) {
    client = client_from_forwarded_for(*peer, pending.forwarded_for, *forwarded_for_from_);
  }
  auto requester = identify_requester(client, metrics);
  if (const auto* answered = std::get_if<Response>(&requester)) {
    waiter->answer(json_reply(*answered, pending.allow_origin));
    return std::nullopt;
  }
  // The fingerprint is the queue's key: one send per requester waits or runs.
  const std::string fingerprint = std::get<std::string>(std::move(requester));
  auto send = std::make_unique<QueuedSend>(*this, std::move(pending), *client, std::move(waiter));
  QueuedSend& refused = *send;
  std::unique_ptr<SendQueue::Job> job = std::move(send);
  const auto queued = queue_.submit(fingerprint, job);
  if (const auto* ticket = std::get_if<SendQueue::Ticket>(&queued)) return *ticket;
  refused.refuse(std::get<SendQueue::Refusal>(queued) == SendQueue::Refusal::KeyBusy
                     ? refuse_second_send(fingerprint, metrics, collaborators_.refusal_log)
                     : refuse_queue_full(metrics));
  return std::nullopt;
}

void FaucetEndpoint::cancel_send(SendTicket ticket) const { queue_.cancel(ticket); }

// peer is the requester's address already: the queue's key was made from it.
Reply FaucetEndpoint::run_send(PendingSend&& pending, const std::optional<SocketAddress>& peer) const {
  return json_reply(send_under_lock(pending.request, limiter_, peer, collaborators_), pending.allow_origin);
}

}  // namespace quenby
