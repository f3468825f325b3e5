/*
 * Takes a request from its read body to its reply: on_body either answers outright or leaves a
 * send, which runs on the calling thread when it answers at once and on the blocking pool
 * otherwise.
 */
#include "http/net/request_runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenby {

asio::awaitable<Reply> run_send_off_io_thread(const ConnectionContext& context, const PendingSend& pending) {
  // Waiting for the lock and the wallet costs a pool thread, not an I/O thread.
  co_return co_await asio::co_spawn(
      context.blocking_pool,
      [&]() -> asio::awaitable<Reply> {
        const std::optional<SocketAddress> peer = context.peer;
        co_return context.endpoint.run_send(pending, peer);
      },
      asio::use_awaitable);
}

asio::awaitable<Reply> finish_request(const ConnectionContext& context, const ReadBody& verdict,
                                      std::string_view body) {
  BodyOutcome outcome = context.endpoint.on_body(verdict, body);
  if (auto* reply = std::get_if<Reply>(&outcome)) co_return std::move(*reply);
  // Refers into outcome, and the pool's lambda captures that reference: outcome must stay in this
  // frame, suspended until the send is done.
  const auto& pending = std::get<PendingSend>(outcome);
  if (context.endpoint.answers_at_once(pending)) co_return context.endpoint.run_send(pending, context.peer);
  co_return co_await run_send_off_io_thread(context, pending);
}

}  // namespace quenby
