#include "http/net/http2_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "http/net/http2_connection.h"
#include "http/net/body_phase.h"
#include "http/net/task_failure.h"
#include "logging/logger.h"

namespace quenby {
namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Owns the request's verdict and body for as long as its body phase runs;
// a send that waits for the wallet leaves its ticket in *ticket.
asio::awaitable<Reply> run_body_phase(const ConnectionContext& context, Http2BodyRequest request,
                                      SendTicket* ticket) {
  co_return co_await answer_body(context, request.verdict, request.body, {.ticket = ticket});
}

class Http2Session;

// A pending operation's hold on its session. The session goes with the
// last one, so that the handlers asio destroys without running them (its
// context shutting down) take the session and its connection along.
class SessionRef {
 public:
  explicit SessionRef(Http2Session* session) noexcept;
  SessionRef(const SessionRef& other) noexcept : SessionRef(other.session_) {}
  SessionRef(SessionRef&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
  SessionRef& operator=(const SessionRef&) = delete;
  SessionRef& operator=(SessionRef&&) = delete;
  ~SessionRef();
  Http2Session* operator->() const { return session_; }

 private:
  Http2Session* session_;
};

// One connection around an Http2Connection: a reader, a writer and a
// clock, plus one coroutine per request body phase. The reader, the writer
// and the clock are chains of plain handlers, so that an idle connection
// holds a wait for input and a timer wait and no coroutine frame. All of
// them run on the stream's executor, one at a time, so none of the state
// below needs a lock. Each is a child of the session until it stops; once
// the last has, the session says goodbye.
class Http2Session {
 public:
  Http2Session(std::unique_ptr<ConnectionTransport> transport, const ConnectionContext& context,
               const Limits& limits)
      : transport_(std::move(transport)),
        context_(context),
        open_(std::in_place, context.metrics.connections(HttpProtocol::Http2)),
        connection_(context.endpoint, limits.http2, context.metrics),
        linger_timeout_(limits.connection.linger_timeout),
        flush_time_(std::min(limits.http2.idle_timeout, limits.http2.flush_timeout)),
        read_bytes_(limits.http2.read_bytes),
        write_bytes_(limits.http2.write_bytes),
        clock_(stream().get_executor()) {
    clock_.expires_at(Clock::time_point::max());
  }

  void start(std::string_view preread) {
    connection_.tick(Clock::now());
    children_ = 3;  // the reader, the writer and the clock
    guarded([this] { write_turn(); });
    guarded([this] { wait_for_clock(); });
    guarded(
        [&] {
          if (!feed(preread)) return reading_done();
          read_turn();
        },
        &Http2Session::reading_done);
  }

 private:
  friend class SessionRef;

  TlsStream& stream() { return transport_->stream; }
  SessionRef ref() { return SessionRef(this); }

  // Runs a step of a child. An exception that escapes one ends the
  // connection, as one that escaped a coroutine did; the step scheduled no
  // further wait, so the child stops.
  template <class Step>
  void guarded(Step step, void (Http2Session::*stop)() = &Http2Session::child_done) {
    try {
      step();
    } catch (...) {
      fail(describe_exception(std::current_exception()));
      (this->*stop)();
    }
  }

  // Reads hold a buffer only while there is something to read: an idle
  // connection waits without it. Each read that got bytes yields, so that the
  // writer and the thread's other connections get their turn.
  void read_turn() {
    while (!finished_ && connection_.want_read()) {
      if (!read_buffer_) read_buffer_ = std::make_unique_for_overwrite<char[]>(read_bytes_);
      const asio::mutable_buffer into(read_buffer_.get(), read_bytes_);
      const TlsStream::Attempt got = stream().read_now(into);
      if (got.want == TlsStream::Want::Nothing) {
        if (got.ec) return read_failed(got.ec);
        if (!feed(read(got.bytes))) return reading_done();
        asio::post(stream().get_executor(), [self = ref()] {
          self->guarded([&] { self->read_turn(); }, &Http2Session::reading_done);
        });
        return;
      }
      if (got.want == TlsStream::Want::Read && !stream().has_buffered_input()) {
        read_buffer_.reset();
        stream().wait_readable([self = ref()](error_code ec) {
          self->guarded(
              [&] {
                if (ec) return self->read_failed(ec);
                self->read_turn();
              },
              &Http2Session::reading_done);
        });
        return;
      }
      // Part of a record is in, or TLS has to write first: wait with the buffer.
      stream().async_read_some(into, [self = ref()](error_code ec, std::size_t size) {
        self->guarded(
            [&] {
              if (ec) return self->read_failed(ec);
              if (!self->feed(self->read(size))) return self->reading_done();
              self->read_turn();
            },
            &Http2Session::reading_done);
      });
      return;
    }
    reading_done();
  }

  std::string_view read(std::size_t size) const { return {read_buffer_.get(), size}; }

  void read_failed(const error_code& ec) {
    if (!finished_) fail(ec.message());
    reading_done();
  }

  void reading_done() {
    if (reading_done_) return;  // a step that failed after it
    read_buffer_.reset();
    reading_done_ = true;
    begin_closing();
    kick_writer();
    child_done();
  }

  // Writes what the connection has to send, then waits for more (until
  // kick_writer) or for the write to finish, and takes its turn again.
  void write_turn() {
    if (!finished_) {
      out_.clear();
      connection_.tick(Clock::now());
      if (auto produced = connection_.produce_output(out_, write_bytes_); !produced) {
        fail(produced.failure().text);
      } else {
        after_activity();  // sending may have closed streams or ended the session
        if (!out_.empty()) {
          asio::async_write(stream(), asio::buffer(out_), [self = ref()](error_code ec, std::size_t) {
            self->guarded([&] {
              if (!ec) return self->write_turn();
              if (!self->finished_) self->fail(ec.message());
              self->child_done();
            });
          });
          return;
        }
        if (!reading_done_ && (connection_.want_read() || connection_.want_write())) {
          out_.shrink_to_fit();  // an idle connection keeps no reply buffer
          writer_waiting_ = true;
          return;
        }
        end();
      }
    }
    child_done();
  }

  // The writer waits for no operation of its own: whoever gives it
  // something to do posts its turn.
  void kick_writer() {
    if (!writer_waiting_) return;
    writer_waiting_ = false;
    asio::post(stream().get_executor(), [self = ref()] { self->guarded([&] { self->write_turn(); }); });
  }

  // The one timer: the connection's next deadline, then the deadline for
  // the last frames once the connection is closing. Progress moves the
  // connection's deadlines later without touching the timer, which then
  // wakes early and waits again.
  void wait_for_clock() {
    clock_.async_wait([self = ref()](error_code ec) { self->guarded([&] { self->on_clock(ec); }); });
  }

  void on_clock(error_code ec) {
    if (!finished_) {
      const Clock::time_point now = Clock::now();
      if (ec || clock_.expiry() > now) {  // re-armed meanwhile
        wait_for_clock();
        return;
      }
      if (!closing_) {
        connection_.tick(now);
        clock_.expires_at(connection_.next_deadline());
        after_activity();
        if (!finished_) {
          wait_for_clock();
          return;
        }
      } else {
        fail("the peer did not take the last frames in time");
      }
    }
    child_done();
  }

  bool feed(std::string_view bytes) {
    connection_.tick(Clock::now());
    if (auto received = connection_.receive(bytes); !received) {
      fail(received.failure().text);
      return false;
    }
    for (Http2BodyRequest& request : connection_.take_body_requests()) start_body_phase(std::move(request));
    cancel_abandoned_sends();
    after_activity();
    return true;
  }

  // A send whose stream the peer reset, or whose connection ends, is taken
  // out of the wallet's queue if it has not started.
  void cancel_abandoned_sends() {
    for (auto& [stream_id, ticket] : queued_sends_) {
      if (ticket == 0 || (!finished_ && connection_.awaits_reply(stream_id))) continue;
      context_.endpoint.cancel_send(std::exchange(ticket, 0));
    }
  }

  void start_body_phase(Http2BodyRequest request) {
    const std::int32_t stream_id = request.stream_id;
    ++children_;
    SendTicket* ticket = &queued_sends_[stream_id];
    const ConnectionExecutor executor = stream().get_executor();
    asio::co_spawn(executor, run_body_phase(context_, std::move(request), ticket),
                   asio::bind_executor(executor, [self = ref(), stream_id](std::exception_ptr error, Reply reply) {
                     self->guarded([&] { self->answered(stream_id, error, std::move(reply)); });
                   }));
  }

  void answered(std::int32_t stream_id, const std::exception_ptr& error, Reply reply) {
    queued_sends_.erase(stream_id);
    if (error) {
      log_debug([&] { return "request error: " + describe_exception(error); });
      reply = Reply{};
      reply.status = 500;
    }
    connection_.tick(Clock::now());
    connection_.submit_reply(stream_id, std::move(reply));
    after_activity();
    child_done();
  }

  void child_done() {
    if (children_ > 0 && --children_ == 0) goodbye();
  }

  // Every child has stopped: an HTTP/2 client may still have frames in
  // flight after the GOAWAY, so the close lingers over them.
  void goodbye() {
    open_.reset();
    close_connection(std::move(transport_), linger_timeout_);
  }

  void after_activity() {
    if (finished_) return;
    if (!connection_.want_read()) {
      begin_closing();
    } else if (!closing_) {
      // Only an earlier deadline needs the timer moved.
      const Clock::time_point next = connection_.next_deadline();
      if (next < clock_.expiry()) clock_.expires_at(next);
    }
    kick_writer();
  }

  void begin_closing() {
    if (closing_ || finished_) return;
    closing_ = true;
    clock_.expires_after(flush_time_);
  }

  void fail(std::string_view reason) {
    if (finished_) return;
    log_debug([&] { return "connection error: " + std::string(reason); });
    end();
  }

  // Stops everything: pending socket operations fail, the waiting children wake.
  void end() {
    if (finished_) return;
    finished_ = true;
    cancel_abandoned_sends();
    error_code ignored;
    stream().next_layer().cancel(ignored);
    kick_writer();
    clock_.cancel();
  }

  std::unique_ptr<ConnectionTransport> transport_;  // until the goodbye
  const ConnectionContext context_;
  std::optional<Gauge::Hold> open_;  // let go before the goodbye
  Http2Connection connection_;
  const LimitDuration linger_timeout_;
  const Clock::duration flush_time_;
  const std::size_t read_bytes_;
  const std::size_t write_bytes_;
  std::unique_ptr<char[]> read_buffer_;  // while there is something to read
  std::string out_;                      // what the writer is writing
  asio::steady_timer clock_;             // the connection's or the closing deadline
  // The ticket of each body phase's send while it may wait for the wallet
  // (0 when there is none, or it was cancelled).
  std::map<std::int32_t, SendTicket> queued_sends_;
  std::uint32_t refs_ = 0;      // SessionRefs
  std::uint32_t children_ = 0;  // the reader, the writer, the clock and the body phases that have not stopped
  bool writer_waiting_ = false;
  bool closing_ = false;
  bool reading_done_ = false;
  bool finished_ = false;
};

SessionRef::SessionRef(Http2Session* session) noexcept : session_(session) { ++session_->refs_; }

SessionRef::~SessionRef() {
  if (session_ != nullptr && --session_->refs_ == 0) delete session_;
}

}  // namespace

void serve_http2(std::unique_ptr<ConnectionTransport> transport, std::string_view preread,
                 const ConnectionContext& context, const Limits& limits) {
  const SessionRef session(new Http2Session(std::move(transport), context, limits));
  session->start(preread);
}

}  // namespace quenby
