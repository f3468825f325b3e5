#include "http/net/http2_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// Owns the request's verdict and body for as long as its body phase runs;
// a send that waits for the wallet leaves its ticket in *ticket.
asio::awaitable<Reply> run_body_phase(const ConnectionContext& context, Http2BodyRequest request,
                                      SendTicket* ticket) {
  co_return co_await answer_body(context, request.verdict, request.body, {.ticket = ticket});
}

// One connection: a reader, a writer and a clock coroutine around an
// Http2Connection, plus one coroutine per request body phase. All of them run
// on the stream's executor, which runs one of them at a time, so none of the
// state below needs a lock.
class Http2Session {
 public:
  Http2Session(TlsStream& stream, const ConnectionContext& context, const Http2Limits& limits)
      : stream_(stream),
        context_(context),
        connection_(context.endpoint, limits, context.metrics),
        read_bytes_(limits.read_bytes),
        write_bytes_(limits.write_bytes),
        flush_time_(std::min(limits.idle_timeout, limits.flush_timeout)),
        executor_(stream.get_executor()),
        write_signal_(executor_),
        clock_(executor_),
        children_done_(executor_) {
    write_signal_.expires_at(Clock::time_point::max());
    clock_.expires_at(Clock::time_point::max());
    children_done_.expires_at(Clock::time_point::max());
  }

  asio::awaitable<void> run(std::string preread) {
    connection_.tick(Clock::now());
    // The writer and the clock are plain waits rather than coroutines, so
    // that an idle connection holds a small handler for each and no frames.
    // Each is a child until it stops waiting.
    children_ += 2;
    guarded([this] { write_turn(); });
    guarded([this] { wait_for_clock(); });
    try {
      if (feed(preread)) co_await read_loop();
    } catch (...) {
      fail(describe_exception(std::current_exception()));
    }
    reading_done_ = true;
    begin_closing();
    kick_writer();
    // Every child refers to this session; none may outlive it.
    while (children_ > 0) co_await children_done_.async_wait(kAwaitTuple);
  }

 private:
  // Reads hold a buffer only while there is something to read: an idle
  // connection waits without it. Each read that got bytes yields, so that the
  // writer and the thread's other connections get their turn.
  asio::awaitable<void> read_loop() {
    std::unique_ptr<char[]> buffer;
    while (!finished_ && connection_.want_read()) {
      if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(read_bytes_);
      const asio::mutable_buffer into(buffer.get(), read_bytes_);
      TlsStream::Attempt got = stream_.read_now(into);
      if (got.want == TlsStream::Want::Nothing && !got.ec) {
        if (!feed(std::string_view(buffer.get(), got.bytes))) co_return;
        co_await asio::post(executor_, asio::use_awaitable);
        continue;
      }
      boost::system::error_code ec = got.ec;
      if (got.want == TlsStream::Want::Read && !stream_.has_buffered_input()) {
        buffer.reset();
        auto [waited] = co_await stream_.async_wait_readable(kAwaitTuple);
        ec = waited;
      } else if (got.want != TlsStream::Want::Nothing) {
        // Part of a record is in, or TLS has to write first: wait with the buffer.
        auto [read, size] = co_await stream_.async_read_some(into, kAwaitTuple);
        ec = read;
        if (!ec && !feed(std::string_view(buffer.get(), size))) co_return;
      }
      if (ec) {
        if (!finished_) fail(ec.message());
        co_return;
      }
    }
  }

  // Writes what the connection has to send, then waits for more or for
  // the write to finish, and takes its turn again.
  void write_turn() {
    if (!finished_) {
      out_.clear();
      connection_.tick(Clock::now());
      if (auto produced = connection_.produce_output(out_, write_bytes_); !produced) {
        fail(produced.failure().text);
      } else {
        after_activity();  // sending may have closed streams or ended the session
        if (!out_.empty()) {
          asio::async_write(stream_, asio::buffer(out_), [this](boost::system::error_code ec, std::size_t) {
            guarded([&] {
              if (!ec) return write_turn();
              if (!finished_) fail(ec.message());
              child_done();
            });
          });
          return;
        }
        if (!reading_done_ && (connection_.want_read() || connection_.want_write())) {
          out_.shrink_to_fit();  // an idle connection keeps no reply buffer
          write_signal_.async_wait([this](boost::system::error_code) { guarded([this] { write_turn(); }); });
          return;
        }
        end();
      }
    }
    child_done();
  }

  // The one timer: the connection's next deadline, then the deadline for
  // the last frames once the connection is closing. Progress moves the
  // connection's deadlines later without touching the timer, which then
  // wakes early and waits again. A plain wait rather than a coroutine, so
  // that an idle connection holds a small handler for it and no frame.
  void wait_for_clock() {
    clock_.async_wait([this](boost::system::error_code ec) { guarded([&] { on_clock(ec); }); });
  }

  // Runs a step of the writer or the clock. An exception that escapes one
  // ends the connection, as one that escaped a coroutine did; the step
  // scheduled no further wait, so its child is done.
  template <class Step>
  void guarded(Step step) {
    try {
      step();
    } catch (...) {
      fail(describe_exception(std::current_exception()));
      child_done();
    }
  }

  void on_clock(boost::system::error_code ec) {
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
    asio::co_spawn(executor_, run_body_phase(context_, std::move(request), ticket),
                   asio::bind_executor(executor_, [this, stream_id](std::exception_ptr error, Reply reply) {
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
                   }));
  }

  void child_done() {
    --children_;
    children_done_.cancel();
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

  void kick_writer() { write_signal_.cancel(); }

  void fail(std::string_view reason) {
    if (finished_) return;
    log_debug([&] { return "connection error: " + std::string(reason); });
    end();
  }

  // Stops everything: pending socket operations fail, waiting coroutines wake.
  void end() {
    if (finished_) return;
    finished_ = true;
    cancel_abandoned_sends();
    boost::system::error_code ignored;
    stream_.next_layer().cancel(ignored);
    write_signal_.cancel();
    clock_.cancel();
  }

  TlsStream& stream_;
  const ConnectionContext& context_;
  Http2Connection connection_;
  const std::size_t read_bytes_;
  const std::size_t write_bytes_;
  const Clock::duration flush_time_;
  ConnectionExecutor executor_;
  std::string out_;                   // what the writer is writing
  asio::steady_timer write_signal_;   // cancelled to wake the writer
  asio::steady_timer clock_;          // the connection's or the closing deadline
  asio::steady_timer children_done_;  // cancelled when a child ends
  std::size_t children_ = 0;
  // The ticket of each body phase's send while it may wait for the wallet
  // (0 when there is none, or it was cancelled).
  std::map<std::int32_t, SendTicket> queued_sends_;
  bool closing_ = false;
  bool reading_done_ = false;
  bool finished_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(TlsStream& stream, std::string preread, const ConnectionContext& context,
                                  const Http2Limits& limits) {
  const Gauge::Hold open(context.metrics.connections(HttpProtocol::Http2));
  Http2Session session(stream, context, limits);
  // Whatever executor the caller runs on, the session's coroutines share the stream's.
  co_await asio::co_spawn(stream.get_executor(), session.run(std::move(preread)), asio::use_awaitable);
}

}  // namespace quenby
