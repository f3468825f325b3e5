#include "http/net/http1_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>

#include "http/net/body_phase.h"
#include "http/net/http1_connection.h"
#include "http/net/task_failure.h"

namespace quenby {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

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

// One connection's requests: the socket-free core and the transport it is
// fed from. Each step does what it can at once and, when it must wait,
// hands the driver to the wait's handler, which goes on from there; so the
// driver is always owned by exactly one pending operation, or by the step
// that runs.
class Http1Driver {
 public:
  using Owner = std::unique_ptr<Http1Driver>;

  Http1Driver(std::unique_ptr<ConnectionTransport> transport, std::string_view preread,
              const ConnectionContext& context, const Limits& limits)
      : transport_(std::move(transport)),
        context_(context),
        linger_timeout_(limits.connection.linger_timeout),
        open_(std::in_place, context.metrics.connections(HttpProtocol::Http1)),
        connection_(context.endpoint, limits.http1, context.metrics, Clock::now(), transport_->deadline.expiry(), preread),
        follower_(transport_->deadline) {}

  // Serves until the next wait, or to the end.
  static void run(Owner self) {
    Http1Connection& connection = self->connection_;
    while (!connection.closed()) {
      const Clock::time_point now = Clock::now();
      connection.tick(now);
      self->follower_.follow(connection.next_deadline(), now);
      if (!connection.output().empty()) {
        if (!write(self)) return;
      } else if (std::optional<PendingSend> send = connection.take_send()) {
        const ConnectionExecutor executor = self->stream().get_executor();
        Metrics& metrics = self->context_.metrics;
        asio::co_spawn(executor, await_reply(std::move(self), std::move(*send)),
                       [&metrics](const std::exception_ptr& error) {
                         if (error) report_connection_task_failure(error, metrics);
                       });
        return;
      } else if (!connection.want_read()) {
        break;  // not reached: a connection that is not closed wants one of the above
      } else if (connection.idle()) {
        // Nothing of the next request is read yet: wait without buffers,
        // and begin the request only once bytes come.
        connection.release_buffers();
        TlsStream& stream = self->stream();
        stream.wait_readable([self = std::move(self)](error_code ec) mutable {
          resume<&Http1Driver::on_readable>(std::move(self), ec);
        });
        return;
      } else if (!read(self)) {
        return;
      }
    }
    finish(std::move(self), connection.linger());
  }

 private:
  // Goes on from a handler. An exception that escapes ends this connection
  // only, as one that escapes a connection's task does: the driver, and the
  // connection with all it holds, goes with the unwinding.
  template <auto kStep, class... Args>
  static void resume(Owner self, Args... args) {
    Metrics& metrics = self->context_.metrics;
    try {
      kStep(std::move(self), args...);
    } catch (...) {
      report_connection_task_failure(std::current_exception(), metrics);
    }
  }

  TlsStream& stream() { return transport_->stream; }
  // The deadline has closed the socket: nobody is left for a goodbye.
  bool expired() const { return transport_->deadline.expired(); }

  // Writes the output; false once the rest is left to a handler that owns
  // the driver. A reply nearly always fits the socket's buffer at once.
  static bool write(Owner& self) {
    const std::string_view out = self->connection_.output();
    const TlsStream::Attempt sent = self->stream().write_now(asio::buffer(out.data(), out.size()));
    if (sent.ec || (sent.want == TlsStream::Want::Nothing && sent.bytes == out.size())) {
      self->wrote(sent.ec);
      return true;
    }
    TlsStream& stream = self->stream();
    asio::async_write(stream, asio::buffer(out.data(), out.size()) + sent.bytes,
                      [self = std::move(self)](error_code ec, std::size_t) mutable {
                        resume<&Http1Driver::on_written>(std::move(self), ec);
                      });
    return false;
  }

  static void on_written(Owner self, error_code ec) {
    if (self->expired()) return finish(std::move(self), /*linger=*/false);
    self->wrote(ec);
    run(std::move(self));
  }

  void wrote(const error_code& ec) {
    connection_.tick(Clock::now());
    if (ec) {
      connection_.write_failed();
    } else {
      connection_.written();
    }
  }

  // Reads what TLS has at once, without a trip through the scheduler: a
  // request that came whole (nearly every one) is in without any wait.
  // False once the rest is left to a handler that owns the driver.
  static bool read(Owner& self) {
    const asio::mutable_buffer room = self->connection_.read_buffer();
    const TlsStream::Attempt got = self->stream().read_now(room);
    if (got.want == TlsStream::Want::Nothing) {
      self->received(got.ec, got.bytes);
      return true;
    }
    TlsStream& stream = self->stream();
    stream.async_read_some(room, [self = std::move(self)](error_code ec, std::size_t n) mutable {
      resume<&Http1Driver::on_read>(std::move(self), ec, n);
    });
    return false;
  }

  static void on_read(Owner self, error_code ec, std::size_t n) {
    self->received(ec, n);
    if (self->expired()) return finish(std::move(self), /*linger=*/false);
    run(std::move(self));
  }

  static void on_readable(Owner self, error_code ec) {
    if (ec || self->expired()) return finish(std::move(self), /*linger=*/false);
    if (read(self)) run(std::move(self));
  }

  void received(const error_code& ec, std::size_t bytes) {
    connection_.tick(Clock::now());
    if (ec == asio::error::eof) {
      connection_.receive_eof();
    } else if (ec) {
      connection_.receive_failed(ec);
    } else {
      connection_.received(bytes);
    }
  }

  // The send's time is the wallet's: the core lifted the deadline. A peer
  // that hangs up meanwhile takes its send out of the queue.
  static asio::awaitable<void> await_reply(Owner self, PendingSend send) {
    Reply reply = co_await run_pending_send(self->context_, std::move(send), {.socket = &self->stream().next_layer()});
    self->connection_.tick(Clock::now());
    self->connection_.submit_reply(std::move(reply));
    run(std::move(self));
  }

  // The connection's requests are over; the transport says goodbye.
  static void finish(Owner self, bool linger) {
    self->open_.reset();
    close_connection(std::move(self->transport_), linger ? std::optional(self->linger_timeout_) : std::nullopt);
  }

  std::unique_ptr<ConnectionTransport> transport_;
  const ConnectionContext context_;
  const LimitDuration linger_timeout_;
  std::optional<Gauge::Hold> open_;  // let go before the goodbye
  Http1Connection connection_;
  DeadlineFollower follower_;
};

}  // namespace

void serve_http1(std::unique_ptr<ConnectionTransport> transport, std::string_view preread,
                 const ConnectionContext& context, const Limits& limits) {
  Http1Driver::run(std::make_unique<Http1Driver>(std::move(transport), preread, context, limits));
}

}  // namespace quenby
