#include "http/net/request_runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenby {

asio::awaitable<Reply> finish_request(const ConnectionContext& context, const ReadBody& verdict,
                                      std::string_view body) {
  BodyOutcome outcome = context.endpoint.on_body(verdict, body);
  if (auto* reply = std::get_if<Reply>(&outcome)) co_return std::move(*reply);
  auto& pending = std::get<PendingSend>(outcome);
  const std::optional<SocketAddress> peer = context.peer;
  if (context.endpoint.answers_at_once(pending)) co_return context.endpoint.run_send(pending, peer);
  // Waiting for the lock and the wallet costs a pool thread, not an I/O thread.
  co_return co_await asio::co_spawn(
      context.blocking_pool,
      [&]() -> asio::awaitable<Reply> { co_return context.endpoint.run_send(pending, peer); },
      asio::use_awaitable);
}

}  // namespace quenby
