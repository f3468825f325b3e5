#include "http/net/http1_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>

#include "http/net/body_phase.h"
#include "http/net/http1_connection.h"

namespace quenby {

namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// Moving a deadline wakes its watcher, a round trip through the scheduler.
// Requests that follow each other closely keep the deadline they have when
// the new one is later by less than a 64th of its span, so a limit may end
// up to that much early (under a second of a minute).
constexpr int kDeadlineSlackDivisor = 64;

class DeadlineFollower {
 public:
  explicit DeadlineFollower(ConnectionDeadline& deadline) : deadline_(deadline), armed_(deadline.expiry()) {}

  void follow(Clock::time_point next, Clock::time_point now) {
    if (next == armed_) return;
    if (next == Clock::time_point::max()) {
      deadline_.disarm();
    } else if (armed_ != Clock::time_point::max() && next > armed_ &&
               next - armed_ < (next - now) / kDeadlineSlackDivisor) {
      return;
    } else {
      deadline_.expire_at(next);
    }
    armed_ = next;
  }

 private:
  ConnectionDeadline& deadline_;
  Clock::time_point armed_;
};

// A reply nearly always fits the socket's buffer at once; only the rest, if
// any, costs a trip through the scheduler.
asio::awaitable<error_code> write_all(TlsStream& stream, std::string_view out) {
  const TlsStream::Attempt sent = stream.write_now(asio::buffer(out.data(), out.size()));
  if (sent.ec || (sent.want == TlsStream::Want::Nothing && sent.bytes == out.size())) co_return sent.ec;
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(out.data(), out.size()) + sent.bytes, kAwaitTuple);
  co_return ec;
}

// What TLS has at once is read without a trip through the scheduler: a
// request that came whole (nearly every one) is in without any wait.
asio::awaitable<void> read_into(TlsStream& stream, Http1Connection& connection) {
  const asio::mutable_buffer room = connection.read_buffer();
  TlsStream::Attempt got = stream.read_now(room);
  if (got.want != TlsStream::Want::Nothing) {
    auto [ec, n] = co_await stream.async_read_some(room, kAwaitTuple);
    got = {TlsStream::Want::Nothing, ec, n};
  }
  connection.tick(Clock::now());
  if (got.ec == asio::error::eof) {
    connection.receive_eof();
  } else if (got.ec) {
    connection.receive_failed(got.ec);
  } else {
    connection.received(got.bytes);
  }
}

}  // namespace

asio::awaitable<bool> serve_http1(TlsStream& stream, beast::flat_buffer& buffer, const ConnectionContext& context,
                                  ConnectionDeadline& deadline, const Http1Limits& limits) {
  const Gauge::Hold open(context.metrics.connections(HttpProtocol::Http1));
  const auto preread = buffer.data();
  Http1Connection connection(context.endpoint, limits, context.metrics, Clock::now(), deadline.expiry(),
                             std::string_view(static_cast<const char*>(preread.data()), preread.size()));
  buffer = beast::flat_buffer();  // its bytes are the connection's now
  DeadlineFollower follower(deadline);

  while (!connection.closed()) {
    const Clock::time_point now = Clock::now();
    connection.tick(now);
    follower.follow(connection.next_deadline(), now);
    if (const std::string_view out = connection.output(); !out.empty()) {
      const error_code wrote = co_await write_all(stream, out);
      if (deadline.expired()) co_return false;
      connection.tick(Clock::now());
      if (wrote) {
        connection.write_failed();
      } else {
        connection.written();
      }
    } else if (std::optional<PendingSend> send = connection.take_send()) {
      // The send's time is the wallet's: the core lifted the deadline. A peer
      // that hangs up meanwhile takes its send out of the queue.
      Reply reply = co_await run_pending_send(context, std::move(*send), {.socket = &stream.next_layer()});
      connection.tick(Clock::now());
      connection.submit_reply(std::move(reply));
    } else if (connection.want_read()) {
      if (connection.idle()) {
        // Nothing of the next request is read yet: wait without buffers.
        connection.release_buffers();
        auto [ec] = co_await stream.async_wait_readable(kAwaitTuple);
        if (ec || deadline.expired()) co_return false;
      }
      co_await read_into(stream, connection);
      if (deadline.expired()) co_return false;
    } else {
      break;  // not reached: a connection that is not closed wants one of the above
    }
  }
  co_return connection.linger();
}

}  // namespace quenby
