#include "send/send_handler.h"

#include <string>
#include <utility>

#include "logging/logger.h"
#include "policy/address_validation.h"
#include "policy/requester_fingerprint.h"

namespace quenby {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (auto part : parts) out += part;
  return out;
}

void log_send_error(std::string_view address, std::string_view error_text) {
  log_error(concat({"Error sending funds to address ", address, ": ", error_text}));
}

}  // namespace

std::optional<Response> screen_send(const SendRequest& request) {
  if (!is_valid_address(request.address)) return Response{std::string(kInvalidAddressMessage)};
  return std::nullopt;
}

Response send_under_lock(const SendRequest& request, RateLimiterHandle limiter,
                         const std::optional<SocketAddress>& peer, const SendCollaborators& collaborators) {
  const std::string& address = request.address;
  // Held until the reply is built: limit test, wallet run and record are one unit.
  auto table = limiter->lock();
  const WallTime now = collaborators.clock();

  if (!peer) return {std::string(kNoAddressMessage)};
  const std::string fingerprint = hash_ip(peer->ip_text());
  log_info(concat({"IP Hash: ", fingerprint}));

  if (!may_serve(table.look_up(fingerprint), now)) {
    log_info(concat({"Criminal ", fingerprint, " requested funds too often."}));
    return {std::string(kTooOftenMessage)};
  }

  // Written ahead: once the wallet starts, no crash may forget this requester.
  if (auto failure = table.mark_run(fingerprint, now)) {
    const std::string text = concat({"Failed to record the request: ", *failure});
    log_error(text);
    return {concat({"Error: ", text})};
  }
  // A run that started is on record whatever its end; a failed write then
  // leaves the row marked as under way, which counts as served all the same.
  const auto record = [&] {
    if (auto failure = table.record(fingerprint, now)) log_error(concat({"Failed to record the run: ", *failure}));
  };

  WalletRun run = collaborators.run_wallet(address);
  return std::visit(
      Overloaded{
          [&](WalletStartFailure& failure) -> Response {
            // Nothing was sent, so nothing counts against the requester.
            if (auto unmarked = table.unmark_run(fingerprint)) {
              log_error(concat({"Failed to record the run: ", *unmarked}));
            }
            const std::string text = concat({"Failed to execute command: ", failure.error.message()});
            log_error(text);
            return {concat({"Error: ", text})};
          },
          [&](WalletTimedOut& timed_out) -> Response {
            // A wallet killed while it waited may have sent already: the run
            // counts, from the time read before it, as a wallet error does.
            record();
            const std::string text = "wallet did not finish within " +
                                     std::to_string(timed_out.limit.count()) + " seconds";
            log_send_error(address, text);
            return {concat({"Error: ", text})};
          },
          [&](SendOutcome& outcome) -> Response {
            // A wallet error counts against the requester just as a success does.
            record();
            return std::visit(Overloaded{
                                  [&](WalletError& error) -> Response {
                                    log_send_error(address, error.error_text);
                                    return {concat({"Error: ", error.error_text})};
                                  },
                                  [&](SlatepackIssued& issued) -> Response {
                                    log_info(concat({" ", issued.slatepack}));
                                    return {std::move(issued.slatepack)};
                                  },
                                  [&](SentViaTor&) -> Response {
                                    log_info(concat({"Grin sent successfully to address: ", address}));
                                    return {std::string(kSentViaTorMessage)};
                                  },
                              },
                              outcome);
          },
      },
      run);
}

Response handle_send(const SendRequest& request, RateLimiterHandle limiter,
                     const std::optional<SocketAddress>& peer, const SendCollaborators& collaborators) {
  if (std::optional<Response> screened = screen_send(request)) return std::move(*screened);
  return send_under_lock(request, std::move(limiter), peer, collaborators);
}

}  // namespace quenby
