#include "http/faucet_endpoint.h"

#include "http/send_route.h"
#include "policy/address_validation.h"

namespace quenby {

namespace {

// The HTTP form of a handler answer: 200, application/json, the JSON body.
Reply json_reply(const Response& response) {
  return Reply{200, {{"content-type", "application/json"}}, to_json(response)};
}

}  // namespace

FaucetEndpoint::FaucetEndpoint(CorsPolicy cors, RateLimiterHandle limiter, SendCollaborators collaborators)
    : cors_(std::move(cors)), limiter_(std::move(limiter)), collaborators_(std::move(collaborators)) {}

HeadOutcome FaucetEndpoint::on_head(const RequestHead& head) const {
  const CorsDecision decision = check_cors(cors_, head);
  if (const auto* preflight = std::get_if<AnswerPreflight>(&decision)) return preflight_reply(cors_, preflight->origin);
  if (const auto* refuse = std::get_if<Refuse>(&decision)) {
    return refusal_reply(RequestRefusal{RefusalKind::CrossOriginForbidden, std::string(refuse->detail)});
  }
  if (auto refusal = check_send_head(head)) return refusal_reply(*refusal);
  ReadBody verdict;
  if (const auto* pass = std::get_if<PassWithOrigin>(&decision)) verdict.allow_origin = std::string(pass->origin);
  return verdict;
}

BodyOutcome FaucetEndpoint::on_body(const ReadBody& verdict, std::string_view body) const {
  auto decoded = decode_send_body(body);
  if (auto* refusal = std::get_if<RequestRefusal>(&decoded)) return refusal_reply(*refusal);
  return PendingSend{std::get<SendRequest>(std::move(decoded)), verdict.allow_origin};
}

bool FaucetEndpoint::answers_at_once(const PendingSend& pending) const {
  return !is_valid_address(pending.request.address);
}

Reply FaucetEndpoint::run_send(const PendingSend& pending, const std::optional<SocketAddress>& peer) const {
  Reply reply = json_reply(handle_send(pending.request, limiter_, peer, collaborators_));
  if (pending.allow_origin) add_allow_origin(reply, *pending.allow_origin);
  return reply;
}

}  // namespace quenby
