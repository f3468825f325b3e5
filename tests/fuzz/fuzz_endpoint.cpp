/*
 * Builds a faucet endpoint with a stub wallet and a standing clock, and checks what each phase of
 * a request gives back. A head reply is checked by itself; a body goes through on_body, whose
 * outcome is either a final reply or a pending send that is then run in place. Each reply passes
 * the same field check before it is returned to a target. A control byte from the input sets the
 * pace of reads and time.
 */
#include "fuzz_endpoint.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "fuzz_check.h"
#include "http/cors_policy.h"
#include "policy/address_validation.h"

namespace quenby::fuzz {

namespace {

bool has_field(const Reply& reply, std::string_view name, std::string_view value) {
  for (const HeaderField& field : reply.fields) {
    if (field.name == name && field.value == value) return true;
  }
  return false;
}

// Both protocol layers write the fields out as they are, so none may carry
// a byte that would end a field or the head early.
void check_fields(const Reply& reply) {
  for (const HeaderField& field : reply.fields) {
    FUZZ_CHECK(!field.name.empty() && field.name.find_first_of(":\r\n", 0, 3) == std::string_view::npos,
               "a reply field name is a plain name");
    // The explicit length keeps the NUL in the set; a plain literal would end before it.
    FUZZ_CHECK(field.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
               "a reply field value stays on its line");
  }
}

}  // namespace

FaucetEndpoint make_faucet_endpoint() {
  // Its thread stays idle: the harness runs each send itself, at once.
  static const auto queue = SendQueue::start().value();
  // Queue and metrics are shared by every endpoint made in the process, while the rate limiter is
  // new on each call, which is what makes an input start unthrottled.
  static Metrics metrics;
  return FaucetEndpoint(
      build_cors_policy("https://faucet.example", {"POST"}, {"Content-Type"}).value(),
      std::make_shared<RateLimiter>(),
      SendCollaborators{
          [] { return WallTime(std::chrono::hours(24 * 365 * 50)); },
          [](std::string_view address) -> WalletRun {
            FUZZ_CHECK(is_valid_address(address), "the wallet sees valid addresses only");
            return WalletFinished{SentViaTor{}};
          },
          metrics,
      },
      *queue);
}

const std::optional<SocketAddress>& fixed_peer() {
  static const std::optional<SocketAddress> peer = SocketAddress::ipv4(0x7f000001, 40000);
  return peer;
}

void check_head_reply(const RequestHead& head, const Reply& reply) {
  check_fields(reply);
  switch (reply.status) {
    case 200:
      // A POST that succeeds gets its 200 from the body phase or the send, so here that status can
      // only answer OPTIONS.
      FUZZ_CHECK(head.method == "OPTIONS" && reply.body.empty(), "a 200 from the head is a preflight");
      break;
    case 403:
    case 404:
    case 405:
    case 415:
      break;
    default:
      FUZZ_CHECK(false, "the head phase gives 200, 403, 404, 405 or 415");
  }
}

void check_body_outcome(const BodyOutcome& outcome) {
  if (const auto* answered = std::get_if<Reply>(&outcome)) {
    // Final without a lock: a body that does not decode, or an invalid address.
    const bool undecodable = answered->status == 400 && answered->body.starts_with("Request body deserialize error: ");
    // An invalid address is reported with status 200 and a JSON body, so the status alone can't
    // tell it from a finished send; the whole body is compared.
    const bool invalid_address = answered->status == 200 && has_field(*answered, "content-type", "application/json") &&
                                 answered->body == to_json(Response{std::string(kInvalidAddressMessage)});
    FUZZ_CHECK(undecodable || invalid_address, "a body answered at once is undecodable or has an invalid address");
    check_fields(*answered);
    return;
  }
  FUZZ_CHECK(is_valid_address(std::get<PendingSend>(outcome).request.address), "only a valid address is left to send");
}

Reply run_send(const FaucetEndpoint& endpoint, PendingSend pending) {
  // It reaches the stub wallet (once; the standing clock refuses the rest),
  // which answers as quickly.
  Reply reply = endpoint.run_send(std::move(pending), fixed_peer());
  // This holds for a send told to wait as well: the refusal travels in the JSON, not in the
  // status.
  FUZZ_CHECK(reply.status == 200 && has_field(reply, "content-type", "application/json"),
             "a handler answer is JSON");
  check_fields(reply);
  return reply;
}

Reply answer_body(const FaucetEndpoint& endpoint, const AcceptedHead& verdict, std::string_view body) {
  BodyOutcome outcome = endpoint.on_body(verdict, body);
  // The check comes first because both paths below move out of outcome.
  check_body_outcome(outcome);
  if (auto* answered = std::get_if<Reply>(&outcome)) return std::move(*answered);
  return run_send(endpoint, std::move(std::get<PendingSend>(outcome)));
}

Control take_control(std::string_view& input) {
  Control control;
  if (input.empty()) return control;
  const auto byte = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  // 0x9a gives reads of 1 << 10 = 1024 bytes, mode 1 and a step of 10 seconds. Sizes run from 1 to
  // 32768, never 0, so each read can make progress.
  control.read_size = std::size_t{1} << (byte & 0x0f);
  control.mode = (byte >> 4) & 0x03;
  static constexpr std::chrono::seconds kSteps[] = {std::chrono::seconds(0), std::chrono::seconds(1),
                                                    std::chrono::seconds(10), std::chrono::seconds(61)};
  control.clock_step = kSteps[(byte >> 6) & 0x03];
  return control;
}

}  // namespace quenby::fuzz
