#include "http/net/http1_session.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "http/http_date.h"
#include "http/net/http1_head.h"
#include "http/net/request_runner.h"
#include "http/request_refusal.h"
#include "logging/logger.h"

namespace quenby {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

using RequestParser = http::request_parser<http::string_body>;

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// An error of the HTTP parser, as opposed to one of the transport.
bool is_parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// The reply framed as Beast frames a response: status line, the reply's
// fields as given (lower case), then content-length, connection when
// closing, date, a blank line and the body. Built in one buffer, so that the
// TLS layer sends it as one record without Beast's serializer in between.
void frame_reply(std::string& out, const Reply& reply, bool keep_alive) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  const std::string length = std::to_string(reply.body.size());
  const std::string_view date = current_http_date();
  const char status[] = {static_cast<char>('0' + reply.status / 100 % 10),
                         static_cast<char>('0' + reply.status / 10 % 10), static_cast<char>('0' + reply.status % 10)};
  out.clear();
  out.append("HTTP/1.1 ").append(status, sizeof status).append(" ").append(reason).append("\r\n");
  for (const auto& field : reply.fields) out.append(field.name).append(": ").append(field.value).append("\r\n");
  out.append("content-length: ").append(length).append("\r\n");
  if (!keep_alive) out.append("connection: close\r\n");
  out.append("date: ").append(date).append("\r\n\r\n").append(reply.body);
}

// Replies are passed as named objects: g++ 12 mishandles temporaries that
// live across a co_await.
asio::awaitable<error_code> write_reply(TlsStream& stream, const Reply& reply, bool keep_alive,
                                        std::string& out) {
  frame_reply(out, reply, keep_alive);
  // A reply nearly always fits the socket's buffer at once; only the rest,
  // if any, costs a trip through the scheduler.
  const TlsStream::Attempt sent = stream.write_now(asio::buffer(out));
  if (sent.ec || (sent.want == TlsStream::Want::Nothing && sent.bytes == out.size())) co_return sent.ec;
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(out) + sent.bytes, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<error_code> write_reply(TlsStream& stream, const Reply& reply, bool keep_alive) {
  std::string out;
  co_return co_await write_reply(stream, reply, keep_alive, out);
}

// Moving a deadline wakes its watcher, a round trip through the scheduler.
// Requests that follow each other closely keep the deadline they have while
// it was set for the same span less than a 64th of that span ago, so a limit
// may end up to that much early (under a second of a minute).
constexpr int kDeadlineSlackDivisor = 64;

class DeadlineArm {
 public:
  explicit DeadlineArm(ConnectionDeadline& deadline) : deadline_(deadline) {}

  void expire_after(std::chrono::steady_clock::duration span) {
    const auto now = std::chrono::steady_clock::now();
    if (armed_ && span == span_ && now - armed_at_ < span / kDeadlineSlackDivisor) return;
    deadline_.expire_after(span);
    armed_ = true;
    span_ = span;
    armed_at_ = now;
  }

  void disarm() {
    deadline_.disarm();
    armed_ = false;
  }

 private:
  ConnectionDeadline& deadline_;
  bool armed_ = false;
  std::chrono::steady_clock::duration span_{};
  std::chrono::steady_clock::time_point armed_at_{};
};

// A reply the HTTP layer gives by itself to a request it cannot parse: empty
// body, connection closed.
asio::awaitable<void> write_bare_status(TlsStream& stream, unsigned status) {
  Reply reply{status, {}, {}};
  co_await write_reply(stream, reply, /*keep_alive=*/false);
}

asio::awaitable<void> write_refusal(TlsStream& stream, const RequestRefusal& refusal) {
  Reply reply = refusal_reply(refusal);
  co_await write_reply(stream, reply, /*keep_alive=*/false);
}

// At the head limit: the request line was too long when it never completed
// (the parser sets the target as soon as the request line is whole) or
// carries a target over its own limit; otherwise the fields were too many.
unsigned head_limit_status(RequestParser& parser, std::size_t max_target_bytes) {
  const std::size_t target = parser.get().target().size();
  return target == 0 || target > max_target_bytes ? 414 : 431;
}

// Logs a declared content length too large for any body this layer reads.
void warn_if_content_length_overflows(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  const auto head_end = bytes.find("\r\n\r\n");
  const std::string_view head = bytes.substr(0, head_end);
  // The parser has consumed the request line already; every line left may be a field.
  for (std::size_t at = 0, next; at < head.size(); at = next) {
    next = std::min(head.find('\n', at), head.size()) + 1;
    std::string_view line = head.substr(at, next - 1 - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "content-length")) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return;
    const std::string_view max = "18446744073709551613";
    const auto digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
    if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) {
      log_warn_throttled(WarnKind::HttpContentLength,
                         std::string("content-length bigger than maximum: ").append(value).append(" > ").append(max));
    }
    return;
  }
}

// Reads the rest of a request whose head is in. Everything the parser takes
// counts, chunk lines, their extensions and trailers included, so that none
// of them can stream or pile up without limit; used holds what the head's
// read took already.
asio::awaitable<error_code> read_rest(TlsStream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                      std::size_t& used, std::size_t budget) {
  while (!parser.is_done()) {
    error_code ec;
    used += co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    if (used > budget) co_return http::error::body_limit;
  }
  co_return error_code{};
}

// Errors that mean the request is bigger than it may be: a body over its
// limit, or a request whose bytes in all (or whose unparsed part, such as a
// chunk line that never ends) outgrow what a request may take.
bool is_too_large(const error_code& ec) {
  return ec == http::error::body_limit || ec == http::error::buffer_overflow;
}

// A Transfer-Encoding whose last coding is not chunked leaves the body's end
// unknown; the bytes after the head must not be taken for the next request.
bool has_unframed_body(const RequestParser& parser) {
  return !parser.chunked() && parser.get().find(http::field::transfer_encoding) != parser.get().end();
}

// What follows a request: another one, or the close, which lingers when the
// peer may still be sending bytes nobody read (a refused body, say), since
// closing on unread bytes resets the connection and can destroy the reply.
enum class After { Next, Close, Linger };

After closing_after(const error_code& wrote, bool reusable, bool unread) {
  if (wrote) return After::Close;
  if (reusable) return After::Next;
  return unread ? After::Linger : After::Close;
}

// One request and its reply, and what follows them. A coroutine of its own,
// so that its frame, the larger part of a session's state, exists only while
// a request is being served, never while idle.
asio::awaitable<After> serve_request(TlsStream& stream, beast::flat_buffer& buffer, const ConnectionContext& context,
                                    ConnectionDeadline& deadline, DeadlineArm& arm, const Http1Limits& limits,
                                    std::string& out, bool first) {
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
  parser.body_limit(limits.max_body_bytes);
  parser.eager(true);

  // A request takes at most its head's and its body's limits in bytes, and
  // its unparsed bytes in the buffer no more than that either.
  const std::size_t budget = limits.max_head_bytes + limits.max_body_bytes;
  buffer.max_size(budget);
  error_code ec;
  std::size_t used = co_await http::async_read_header(stream, buffer, parser,
                                                      asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && used > budget) ec = http::error::body_limit;
  if (ec == http::error::end_of_stream || deadline.expired()) co_return After::Close;
  if (ec == http::error::header_limit) {
    co_await write_bare_status(stream, head_limit_status(parser, limits.max_target_bytes));
    co_return After::Linger;
  }
  if (is_too_large(ec)) {
    // The declared content length alone is over the limit, or the bytes
    // read with the head are. The reply's write gets a deadline of its own.
    arm.expire_after(limits.idle_timeout);
    const RequestRefusal too_large{RefusalKind::BodyTooLarge, {}};
    co_await write_refusal(stream, too_large);
    co_return After::Linger;
  }
  if (ec == http::error::bad_content_length) warn_if_content_length_overflows(buffer);
  if (ec) {
    if (!is_parse_error(ec)) {
      log_debug("connection error: " + ec.message());
      co_return After::Close;
    }
    co_await write_bare_status(stream, 400);
    co_return After::Linger;
  }
  auto& request = parser.get();
  if (request.target().size() > limits.max_target_bytes) {
    co_await write_bare_status(stream, 414);
    co_return After::Linger;
  }
  if (has_unframed_body(parser)) {
    co_await write_bare_status(stream, 400);
    co_return After::Linger;
  }
  // A body that came with the head needs no time of its own, except on
  // the first request, whose deadline still counts from the accept.
  if (first || !parser.is_done()) arm.expire_after(limits.body_timeout);
  const bool keep_alive = request.keep_alive();

  HeadOutcome outcome = context.endpoint.on_head(head_of(request));
  if (auto* refused = std::get_if<Reply>(&outcome)) {
    // The head decides: the reply goes out at once, before any body. A
    // client waiting for 100 Continue will not send one, so the connection
    // ends; otherwise the body is skipped so the next request can follow.
    const bool awaits_continue = !parser.is_done() && iequals(request[http::field::expect], "100-continue");
    const bool reusable = keep_alive && !awaits_continue;
    const error_code wrote = co_await write_reply(stream, *refused, reusable, out);
    if (wrote || !reusable || parser.is_done()) {
      co_return closing_after(wrote, reusable, !parser.is_done() || buffer.size() != 0);
    }
    ec = co_await read_rest(stream, buffer, parser, used, budget);
    if (!ec) co_return After::Next;
    co_return deadline.expired() ? After::Close : After::Linger;
  }

  if (!parser.is_done()) {
    if (iequals(request[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return After::Close;
    }
    ec = co_await read_rest(stream, buffer, parser, used, budget);
    if (is_too_large(ec)) {
      arm.expire_after(limits.idle_timeout);
      const RequestRefusal too_large{RefusalKind::BodyTooLarge, {}};
      co_await write_refusal(stream, too_large);
      co_return After::Linger;
    }
    if (ec) {
      // A malformed body (a bad chunk, say) is answered; a connection that
      // broke or timed out has nobody left to answer.
      const bool answerable = is_parse_error(ec) &&
                              ec != http::error::end_of_stream && ec != http::error::partial_message &&
                              !deadline.expired();
      if (!answerable) {
        log_debug("connection error: " + ec.message());
        co_return After::Close;
      }
      arm.expire_after(limits.idle_timeout);
      const RequestRefusal unreadable{RefusalKind::BodyUnreadable, ec.message()};
      co_await write_refusal(stream, unreadable);
      co_return After::Linger;
    }
  }
  // Only a handler call that may block lifts the deadline: it may wait long
  // for the wallet, which is not the client's fault.
  Reply reply;
  BodyOutcome decoded = context.endpoint.on_body(std::get<ReadBody>(outcome), request.body());
  if (auto* answer = std::get_if<Reply>(&decoded)) {
    reply = std::move(*answer);
  } else if (const auto& pending = std::get<PendingSend>(decoded); context.endpoint.answers_at_once(pending)) {
    reply = context.endpoint.run_send(pending, context.peer);
  } else {
    arm.disarm();
    reply = co_await run_send_off_io_thread(context, pending);
    // The reply's write is bounded again: a client that never reads must
    // not hold the connection.
    arm.expire_after(limits.idle_timeout);
  }
  const error_code wrote = co_await write_reply(stream, reply, keep_alive, out);
  co_return closing_after(wrote, keep_alive, buffer.size() != 0);
}

}  // namespace

asio::awaitable<bool> serve_http1(TlsStream& stream, beast::flat_buffer& buffer, const ConnectionContext& context,
                                  ConnectionDeadline& deadline, const Http1Limits& limits) {
  DeadlineArm arm(deadline);
  std::string out;  // the framed reply, its capacity kept while requests follow closely
  for (bool first = true;; first = false) {
    if (!first) {
      arm.expire_after(limits.idle_timeout);
      if (buffer.size() == 0) {
        // Nothing of the next request is read yet: wait without buffers,
        // which are most of what an idle connection would otherwise hold.
        buffer.shrink_to_fit();
        out.clear();
        out.shrink_to_fit();
        error_code ec;
        co_await stream.async_wait_readable(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || deadline.expired()) co_return false;
      }
    }
    const After after = co_await serve_request(stream, buffer, context, deadline, arm, limits, out, first);
    if (after != After::Next) co_return after == After::Linger;
  }
}

}  // namespace quenby
