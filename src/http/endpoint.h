#pragma once

#include <cstdint>
#include <memory>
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
struct AcceptedHead {
  std::optional<std::string> allow_origin;
  // The X-Forwarded-For list, kept only when a trusted proxy's may be taken.
  std::string forwarded_for{};
};

// A decoded request that passed every check that takes no lock. Move-only:
// it is queued once, by Endpoint::queue_send.
struct PendingSend {
  PendingSend(SendRequest request, std::optional<std::string> allow_origin)
      : request(std::move(request)), allow_origin(std::move(allow_origin)) {}
  PendingSend(PendingSend&&) = default;
  PendingSend& operator=(PendingSend&&) = default;
  PendingSend(const PendingSend&) = delete;
  PendingSend& operator=(const PendingSend&) = delete;

  SendRequest request;
  std::optional<std::string> allow_origin;
  std::string forwarded_for;  // as in AcceptedHead
};

using HeadOutcome = std::variant<Reply, AcceptedHead>;
using BodyOutcome = std::variant<Reply, PendingSend>;

// Where a queued send's reply goes: told exactly once, answer() with the
// reply or dropped() when the send was cancelled before its turn.
class SendWaiter {
 public:
  virtual ~SendWaiter() = default;
  virtual void answer(Reply reply) = 0;
  virtual void dropped() = 0;
};

using SendTicket = std::uint64_t;

// What both HTTP protocol layers serve. A request goes on_head, then, if the
// head wants its body, on_body with the whole body. A Reply from either is
// final; a PendingSend goes to queue_send, whose reply comes later.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Everything decided from the head alone: preflight, cross-origin refusal,
  // method, path and content type. Never blocks.
  virtual HeadOutcome on_head(const RequestHead& head) const = 0;
  // Decodes the body and judges what needs no lock (an invalid address is
  // answered here). Never blocks.
  virtual BodyOutcome on_body(const AcceptedHead& verdict, std::string_view body) const = 0;
  // Queues the rest of the send for the wallet's thread and returns at once.
  // waiter is answered from that thread once the send has run, or at once,
  // on the caller's thread, when the send is answered without its turn (then
  // there is no ticket). Never blocks.
  virtual std::optional<SendTicket> queue_send(PendingSend&& pending, const std::optional<SocketAddress>& peer,
                                               std::unique_ptr<SendWaiter> waiter) const = 0;
  // The send's client has gone: one that has not started never will, and its
  // waiter is told dropped(); one that runs ends as usual. Never blocks.
  virtual void cancel_send(SendTicket ticket) const = 0;
};

}  // namespace quenby
