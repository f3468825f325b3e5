#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/http_message.h"
#include "send/send_request.h"
#include "policy/socket_address.h"

namespace quenby {

// The head passed every check: read the body. allow_origin is set when the
// reply must carry access-control-allow-origin.
struct ReadBody {
  std::optional<std::string> allow_origin;
};

// The body decoded: what remains is the handler's call, which may block.
struct PendingSend {
  SendRequest request;
  std::optional<std::string> allow_origin;
};

using HeadOutcome = std::variant<Reply, ReadBody>;
using BodyOutcome = std::variant<Reply, PendingSend>;

// What both HTTP protocol layers serve. A request goes on_head, then (if it
// may) on_body with the whole body, then (if it decoded) run_send.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Everything decided from the head alone: preflight, cross-origin refusal,
  // method, path and content type. Never blocks.
  virtual HeadOutcome on_head(const RequestHead& head) const = 0;
  // Decodes the body. Never blocks.
  virtual BodyOutcome on_body(const ReadBody& verdict, std::string_view body) const = 0;
  // True when run_send returns at once (an invalid address takes no lock), so
  // the protocol layer may call it on an I/O thread.
  virtual bool answers_at_once(const PendingSend& pending) const = 0;
  // Runs the handler; blocks for the lock and the wallet unless answers_at_once.
  virtual Reply run_send(const PendingSend& pending, const std::optional<SocketAddress>& peer) const = 0;
};

}  // namespace quenby
