#include "http/net/body_phase.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace quenby {

asio::awaitable<Reply> run_pending_send(const ConnectionContext& context, PendingSend pending, BlockingSpan* span) {
  // Waiting for the lock and the wallet costs a pool thread, not an I/O thread.
  if (span != nullptr) span->begin();
  Reply reply = co_await asio::co_spawn(
      context.blocking_pool,
      [&]() -> asio::awaitable<Reply> {
        const std::optional<SocketAddress> peer = context.peer;
        co_return context.endpoint.run_send(std::move(pending), peer);
      },
      asio::use_awaitable);
  if (span != nullptr) span->end();
  co_return reply;
}

asio::awaitable<Reply> answer_body(const ConnectionContext& context, const ReadBody& verdict, std::string_view body,
                                   BlockingSpan* span) {
  // Every refusal, and an invalid address, is final here.
  BodyOutcome outcome = context.endpoint.on_body(verdict, body);
  if (auto* reply = std::get_if<Reply>(&outcome)) co_return std::move(*reply);
  co_return co_await run_pending_send(context, std::move(std::get<PendingSend>(outcome)), span);
}

}  // namespace quenby
