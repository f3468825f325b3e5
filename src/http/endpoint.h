#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "http/http_message.h"
#include "policy/socket_address.h"
#include "send/send_request.h"

namespace quenby {

// The head passed every check: read the body. allow_origin is set when the
// reply must carry access-control-allow-origin.
struct ReadBody {
  std::optional<std::string> allow_origin;
};

// A decoded request that passed every check that takes no lock. Move-only:
// it is run once, by Endpoint::run_send.
struct PendingSend {
  PendingSend(SendRequest request, std::optional<std::string> allow_origin)
      : request(std::move(request)), allow_origin(std::move(allow_origin)) {}
  PendingSend(PendingSend&&) = default;
  PendingSend& operator=(PendingSend&&) = default;
  PendingSend(const PendingSend&) = delete;
  PendingSend& operator=(const PendingSend&) = delete;

  SendRequest request;
  std::optional<std::string> allow_origin;
};

using HeadOutcome = std::variant<Reply, ReadBody>;
using BodyOutcome = std::variant<Reply, PendingSend>;

// What both HTTP protocol layers serve. A request goes on_head, then, if the
// head wants its body, on_body with the whole body. A Reply from either is
// final; a PendingSend goes to run_send, off the I/O threads.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Everything decided from the head alone: preflight, cross-origin refusal,
  // method, path and content type. Never blocks.
  virtual HeadOutcome on_head(const RequestHead& head) const = 0;
  // Decodes the body and judges what needs no lock (an invalid address is
  // answered here). Never blocks.
  virtual BodyOutcome on_body(const ReadBody& verdict, std::string_view body) const = 0;
  // The rest of the send: blocks for the table's lock and the wallet run, so
  // it must never be called on an I/O thread.
  virtual Reply run_send(PendingSend&& pending, const std::optional<SocketAddress>& peer) const = 0;
};

}  // namespace quenby
