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

Reply counted(Metrics* metrics, Reply reply) {
  count_refusal(metrics, reply.status);
  return reply;
}

}  // namespace

FaucetEndpoint::FaucetEndpoint(CorsPolicy cors, RateLimiterHandle limiter, SendCollaborators collaborators)
    : cors_(std::move(cors)), limiter_(std::move(limiter)), collaborators_(std::move(collaborators)) {}

HeadOutcome FaucetEndpoint::on_head(const RequestHead& head) const {
  Metrics* const metrics = collaborators_.metrics;
  const CorsDecision decision = check_cors(cors_, head);
  if (const auto* preflight = std::get_if<AnswerPreflight>(&decision)) {
    if (metrics != nullptr) metrics->cors_preflights.add();
    return preflight_reply(cors_, preflight->origin);
  }
  if (const auto* refuse = std::get_if<Refuse>(&decision)) {
    const RequestRefusal refusal{RefusalKind::CrossOriginForbidden, std::string(refuse->detail)};
    return counted(metrics, refusal_reply(refusal));
  }
  if (auto refusal = check_send_head(head)) return counted(metrics, refusal_reply(*refusal));
  ReadBody verdict;
  if (const auto* pass = std::get_if<PassWithOrigin>(&decision)) verdict.allow_origin = std::string(pass->origin);
  return verdict;
}

BodyOutcome FaucetEndpoint::on_body(const ReadBody& verdict, std::string_view body) const {
  auto decoded = decode_send_body(body);
  Metrics* const metrics = collaborators_.metrics;
  if (auto* refusal = std::get_if<RequestRefusal>(&decoded)) return counted(metrics, refusal_reply(*refusal));
  SendRequest& request = std::get<SendRequest>(decoded);
  // An invalid address is answered here, on the I/O thread: it takes no lock.
  if (std::optional<Response> screened = screen_send(request, metrics)) {
    if (screened->message == kInvalidAddressMessage) return json_reply(invalid_address_json(), verdict.allow_origin);
    return json_reply(*screened, verdict.allow_origin);
  }
  return PendingSend(std::move(request), verdict.allow_origin);
}

Reply FaucetEndpoint::run_send(PendingSend&& pending, const std::optional<SocketAddress>& peer) const {
  return json_reply(send_under_lock(pending.request, limiter_, peer, collaborators_), pending.allow_origin);
}

}  // namespace quenby
