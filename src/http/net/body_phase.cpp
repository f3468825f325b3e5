#include "http/net/body_phase.h"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quenby {
namespace {

// The io_context under an executor that is one's, or a strand's of one.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = executor.target<Plain>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    const asio::any_io_executor inner = strand->get_inner_executor();
    if (const auto* plain = inner.target<Plain>()) return &plain->context();
  }
  return nullptr;
}

// Hands a queued send's outcome to the coroutine that waits for it, on that
// coroutine's own executor: the wallet's thread only posts, so a reply
// leaves as soon as its run ends, whatever runs next. Nothing for a send
// dropped before its turn.
template <class Handler>
class PostedWaiter final : public SendWaiter {
 public:
  PostedWaiter(Handler handler, asio::cancellation_slot slot)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))),
        slot_(slot),
        context_(io_context_of(asio::get_associated_executor(handler_))) {}

  void answer(Reply reply) override { post(std::move(reply)); }
  void dropped() override { post(std::nullopt); }

 private:
  void post(std::optional<Reply> outcome) {
    const auto executor = context_ == nullptr ? std::optional(work_.get_executor()) : std::nullopt;
    auto deliver = [handler = std::move(handler_), work = std::move(work_), slot = slot_,
                    outcome = std::move(outcome)]() mutable {
      asio::dispatch(work.get_executor(), [handler = std::move(handler), slot, outcome = std::move(outcome)]() mutable {
        // The cancellation handler refers to the send, which is over.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(outcome));
      });
    };
    // By way of the context itself, whose executor is a plain pointer: the
    // caller's thread then makes and drops no copy of the handler's executor,
    // which may be a shared object (a strand) that its own thread frees.
    if (executor) {
      asio::post(*executor, std::move(deliver));
    } else {
      asio::post(context_->get_executor(), std::move(deliver));
    }
  }

  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  asio::cancellation_slot slot_;
  asio::io_context* const context_;
};

struct InitiateQueuedSend {
  template <class Handler>
  void operator()(Handler&& handler, const Endpoint* endpoint, PendingSend* pending,
                  const std::optional<SocketAddress>* peer, SendTicket* ticket_out) const {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_unique<PostedWaiter<std::decay_t<Handler>>>(std::forward<Handler>(handler), slot);
    const std::optional<SendTicket> ticket = endpoint->queue_send(std::move(*pending), *peer, std::move(waiter));
    if (!ticket) return;  // answered at once, and posted
    if (ticket_out != nullptr) *ticket_out = *ticket;
    // Cancelled (its client went) before the outcome is posted: the send is
    // taken back if it has not started. The outcome runs on this thread, later.
    if (slot.is_connected()) {
      slot.assign([endpoint, queued = *ticket](asio::cancellation_type) { endpoint->cancel_send(queued); });
    }
  }
};

// Completes with the reply, or nothing when the send was dropped.
template <class Token>
auto async_queue_send(const Endpoint& endpoint, PendingSend& pending, const std::optional<SocketAddress>& peer,
                      SendTicket* ticket, Token&& token) {
  return asio::async_initiate<Token, void(std::optional<Reply>)>(InitiateQueuedSend{}, token, &endpoint, &pending,
                                                                 &peer, ticket);
}

// The peer closed its side or reset the connection. TLS clients do not
// half-close, so a FIN means the client is gone.
bool hung_up(TcpSocket& socket) {
  pollfd p{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Returns once the peer has gone, or the wait is cancelled. Bytes that come
// meanwhile (a pipelined request) stay unread for the session; the socket's
// readiness is edge-triggered, so the wait wakes again only for more of them
// or for the end.
asio::awaitable<void> until_hung_up(TcpSocket& socket) {
  while (!hung_up(socket)) {
    auto [ec] = co_await socket.async_wait(TcpSocket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

Reply abandoned_send_reply() {
  Reply reply;
  reply.status = 503;
  return reply;
}

asio::awaitable<Reply> run_pending_send(const ConnectionContext& context, PendingSend pending, SendWatch watch) {
  // Waiting for the turn and the wallet costs no thread at all.
  const std::optional<SocketAddress> peer = context.peer;
  std::optional<Reply> reply;
  if (watch.socket == nullptr) {
    reply = co_await async_queue_send(context.endpoint, pending, peer, watch.ticket, asio::use_awaitable);
  } else {
    // Whichever ends first cancels the other: a send whose peer went is
    // taken back, or the watch ends with the reply.
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (async_queue_send(context.endpoint, pending, peer, watch.ticket, asio::use_awaitable) ||
                           until_hung_up(*watch.socket));
    if (first.index() == 0) reply = std::move(std::get<0>(first));
  }
  co_return reply ? std::move(*reply) : abandoned_send_reply();
}

asio::awaitable<Reply> answer_body(const ConnectionContext& context, const AcceptedHead& verdict, std::string_view body,
                                   SendWatch watch) {
  // Every refusal, and an invalid address, is final here.
  BodyOutcome outcome = context.endpoint.on_body(verdict, body);
  if (auto* reply = std::get_if<Reply>(&outcome)) co_return std::move(*reply);
  co_return co_await run_pending_send(context, std::move(std::get<PendingSend>(outcome)), watch);
}

}  // namespace quenby
