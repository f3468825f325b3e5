#include "http/net/http1_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "http/http_date.h"
#include "http/net/body_phase.h"
#include "http/net/http1_head.h"
#include "http/request_refusal.h"
#include "logging/logger.h"
#include "policy/text.h"

namespace quenby {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

using RequestParser = http::request_parser<http::string_body>;

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// An error of the HTTP parser, as opposed to one of the transport.
bool is_parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// How a reply goes out: whether the connection stays open after it, and
// whether it answers a HEAD, whose reply has the fields of the same request's
// reply to GET, content-length included, but never the body.
struct Framing {
  bool keep_alive = false;
  bool answers_head = false;
};

Framing framing_for(const RequestParser& parser, bool keep_alive) {
  return {keep_alive, parser.get().method() == http::verb::head};
}

// The reply framed as Beast frames a response: status line, the reply's
// fields as given (lower case), then content-length, connection when
// closing, date, a blank line and the body. Built in one buffer, so that the
// TLS layer sends it as one record without Beast's serializer in between.
void frame_reply(std::string& out, const Reply& reply, Framing framing) {
  const bool keep_alive = framing.keep_alive;
  const std::string_view body = framing.answers_head ? std::string_view() : std::string_view(reply.body);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  const std::string length = std::to_string(reply.body.size());
  const std::string_view date = current_http_date();
  const char status[] = {static_cast<char>('0' + reply.status / 100 % 10),
                         static_cast<char>('0' + reply.status / 10 % 10), static_cast<char>('0' + reply.status % 10)};
  std::size_t size = 9 + sizeof status + 1 + reason.size() + 2 + 16 + length.size() + 2 + 6 + date.size() + 4 +
                     body.size() + (keep_alive ? 0 : 19);
  for (const auto& field : reply.fields) size += field.name.size() + 2 + field.value.size() + 2;
  out.clear();
  out.reserve(size);  // one allocation, not one per growth
  out.append("HTTP/1.1 ").append(status, sizeof status).append(" ").append(reason).append("\r\n");
  for (const auto& field : reply.fields) out.append(field.name).append(": ").append(field.value).append("\r\n");
  out.append("content-length: ").append(length).append("\r\n");
  if (!keep_alive) out.append("connection: close\r\n");
  out.append("date: ").append(date).append("\r\n\r\n").append(body);
}

// Replies are passed as named objects: g++ 12 mishandles temporaries that
// live across a co_await.
asio::awaitable<error_code> write_reply(TlsStream& stream, const Reply& reply, Framing framing, std::string& out) {
  frame_reply(out, reply, framing);
  // A reply nearly always fits the socket's buffer at once; only the rest,
  // if any, costs a trip through the scheduler.
  const TlsStream::Attempt sent = stream.write_now(asio::buffer(out));
  if (sent.ec || (sent.want == TlsStream::Want::Nothing && sent.bytes == out.size())) co_return sent.ec;
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(out) + sent.bytes, kAwaitTuple);
  co_return ec;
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
    const std::string_view value = trim_spaces_and_tabs(line.substr(colon + 1));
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

// Feeds the parser until it has the head, or the whole request, reading as
// needed. Everything the parser takes counts, chunk lines, their extensions
// and trailers included, so that none of them can stream or pile up without
// limit; used holds what earlier calls took. What TLS has at once is read
// without a trip through the scheduler: a request that came whole (nearly
// every one) is in without any wait.
asio::awaitable<error_code> feed_parser(TlsStream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                        std::size_t& used, std::size_t budget, bool head_only) {
  for (;;) {
    if (buffer.size() != 0) {
      error_code ec;
      const std::size_t taken = parser.put(buffer.data(), ec);
      used += taken;
      buffer.consume(taken);
      if (ec && ec != http::error::need_more) co_return ec;
      if (used > budget) co_return http::error::body_limit;
      if (head_only ? parser.is_header_done() : parser.is_done()) co_return error_code{};
    }
    // The unparsed bytes may not outgrow what a request may take either.
    const std::size_t size = beast::read_size(buffer, 65536);
    if (size == 0) co_return http::error::buffer_overflow;
    TlsStream::Attempt got = stream.read_now(buffer.prepare(size));
    if (got.want != TlsStream::Want::Nothing) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(size), kAwaitTuple);
      got = {TlsStream::Want::Nothing, ec, n};
    }
    if (got.ec == asio::error::eof) {
      // The end of a request that has begun ends it, or shows it cut short;
      // a connection closed between requests is the end of the stream.
      if (!parser.got_some()) co_return http::error::end_of_stream;
      error_code ec;
      parser.put_eof(ec);
      co_return ec;
    }
    if (got.ec) co_return got.ec;
    buffer.commit(got.bytes);
  }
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

// A request the HTTP layer ends by itself, before or instead of the
// endpoint: with a reply of its own (connection closed), or without one when
// nobody is left to read it.
struct EarlyEnd {
  std::optional<Reply> reply;
  After after = After::Close;
};

EarlyEnd silent_close() { return {std::nullopt, After::Close}; }

// A bare status: empty body, connection closed.
EarlyEnd bare_status(unsigned status) { return {Reply{status, {}, {}}, After::Linger}; }

// A request over its limits. The reply's write gets a deadline of its own.
EarlyEnd too_large(DeadlineArm& arm, const Http1Limits& limits) {
  arm.expire_after(limits.idle_timeout);
  return {refusal_reply(RequestRefusal{RefusalKind::BodyTooLarge, {}}), After::Linger};
}

asio::awaitable<After> end_early(TlsStream& stream, const EarlyEnd& end, const RequestParser& parser,
                                 std::string& out, Metrics* metrics) {
  if (end.reply) count_refusal(metrics, end.reply->status);
  if (end.reply) co_await write_reply(stream, *end.reply, framing_for(parser, /*keep_alive=*/false), out);
  co_return end.after;
}

// The head as read: nothing when the request goes on to the endpoint.
std::optional<EarlyEnd> judge_head(error_code ec, std::size_t used, std::size_t budget, RequestParser& parser,
                                   const beast::flat_buffer& buffer, const ConnectionDeadline& deadline,
                                   DeadlineArm& arm, const Http1Limits& limits) {
  if (!ec && used > budget) ec = http::error::body_limit;
  if (ec == http::error::end_of_stream || deadline.expired()) return silent_close();
  if (ec == http::error::header_limit) return bare_status(head_limit_status(parser, limits.max_target_bytes));
  // The declared content length alone is over the limit, or the bytes read
  // with the head are.
  if (is_too_large(ec)) return too_large(arm, limits);
  if (ec == http::error::bad_content_length) warn_if_content_length_overflows(buffer);
  if (ec) {
    if (is_parse_error(ec)) return bare_status(400);
    log_debug("connection error: " + ec.message());
    return silent_close();
  }
  if (parser.get().target().size() > limits.max_target_bytes) return bare_status(414);
  if (has_unframed_body(parser) || !has_acceptable_host(parser.get())) return bare_status(400);
  return std::nullopt;
}

// The body's read as it ended: nothing when the body is whole.
std::optional<EarlyEnd> judge_body(const error_code& ec, const ConnectionDeadline& deadline, DeadlineArm& arm,
                                   const Http1Limits& limits) {
  if (!ec) return std::nullopt;
  if (is_too_large(ec)) return too_large(arm, limits);
  // A malformed body (a bad chunk, say) is answered; a connection that
  // broke or timed out has nobody left to answer.
  const bool answerable = is_parse_error(ec) && ec != http::error::end_of_stream &&
                          ec != http::error::partial_message && !deadline.expired();
  if (!answerable) {
    log_debug("connection error: " + ec.message());
    return silent_close();
  }
  arm.expire_after(limits.idle_timeout);
  return EarlyEnd{refusal_reply(RequestRefusal{RefusalKind::BodyUnreadable, ec.message()}), After::Linger};
}

// The wallet's time is not the client's fault: a send that blocks lifts the
// deadline, and the reply's write is bounded again once it is back, so that
// a client that never reads cannot hold the connection.
class LiftedWhileBlocked final : public BlockingSpan {
 public:
  LiftedWhileBlocked(DeadlineArm& arm, const Http1Limits& limits) : arm_(arm), limits_(limits) {}
  void begin() override { arm_.disarm(); }
  void end() override { arm_.expire_after(limits_.idle_timeout); }

 private:
  DeadlineArm& arm_;
  const Http1Limits& limits_;
};

// What every request on a connection works with.
struct Http1Connection {
  TlsStream& stream;
  beast::flat_buffer& buffer;
  const ConnectionContext& context;
  ConnectionDeadline& deadline;
  DeadlineArm& arm;
  const Http1Limits& limits;
  std::string& out;  // the framed reply
};

// One request on a connection, from its head to its reply. It lives in the
// request's coroutine frame, which asio recycles on the thread only while
// it stays under about a kilobyte: the connection's parts are one reference.
struct Exchange {
  Http1Connection& c;
  RequestParser parser{};
  std::size_t used = 0;  // bytes the parser took, against budget
  std::size_t budget = 0;
  bool keep_alive = false;
  bool awaits_continue = false;  // the client sends its body only once told to
};

// A reply from the head alone goes out before any body. A client waiting
// for 100 Continue will not send one, so the connection ends; otherwise the
// body is read and dropped so the next request can follow.
asio::awaitable<After> answer_refusal(Exchange& x, const Reply& refused) {
  const bool reusable = x.keep_alive && !x.awaits_continue;
  const error_code wrote = co_await write_reply(x.c.stream, refused, framing_for(x.parser, reusable), x.c.out);
  if (wrote || !reusable || x.parser.is_done()) {
    co_return closing_after(wrote, reusable, !x.parser.is_done() || x.c.buffer.size() != 0);
  }
  const error_code skipped = co_await feed_parser(x.c.stream, x.c.buffer, x.parser, x.used, x.budget, false);
  if (!skipped) co_return After::Next;
  co_return x.c.deadline.expired() ? After::Close : After::Linger;
}

// Reads what has not come with the head, first telling a client that waits
// for it to go on. Nothing when the body is whole.
asio::awaitable<std::optional<EarlyEnd>> read_body(Exchange& x) {
  if (x.awaits_continue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, written] =
        co_await asio::async_write(x.c.stream, asio::buffer(kContinue.data(), kContinue.size()), kAwaitTuple);
    if (ec) co_return silent_close();
  }
  const error_code read = co_await feed_parser(x.c.stream, x.c.buffer, x.parser, x.used, x.budget, false);
  co_return judge_body(read, x.c.deadline, x.c.arm, x.c.limits);
}

// One request and its reply, and what follows them. A coroutine of its own,
// so that its frame, the larger part of a session's state, exists only while
// a request is being served, never while idle.
asio::awaitable<After> serve_request(Http1Connection& connection, bool first) {
  Exchange x{connection};
  x.parser.header_limit(static_cast<std::uint32_t>(x.c.limits.max_head_bytes));
  x.parser.body_limit(x.c.limits.max_body_bytes);
  x.parser.eager(true);
  // A request takes at most its head's and its body's limits in bytes, and
  // its unparsed bytes in the buffer no more than that either.
  x.budget = x.c.limits.max_head_bytes + x.c.limits.max_body_bytes;
  x.c.buffer.max_size(x.budget);

  // Read the head; one that cannot be served ends the connection.
  const error_code head_ec = co_await feed_parser(x.c.stream, x.c.buffer, x.parser, x.used, x.budget, /*head_only=*/true);
  if (auto end = judge_head(head_ec, x.used, x.budget, x.parser, x.c.buffer, x.c.deadline, x.c.arm, x.c.limits)) {
    co_return co_await end_early(x.c.stream, *end, x.parser, x.c.out, x.c.context.metrics);
  }
  // A body that came with the head needs no time of its own, except on
  // the first request, whose deadline still counts from the accept.
  if (first || !x.parser.is_done()) x.c.arm.expire_after(x.c.limits.body_timeout);
  auto& request = x.parser.get();
  x.keep_alive = request.keep_alive();
  x.awaits_continue = !x.parser.is_done() && iequals(request[http::field::expect], "100-continue");

  // Let the endpoint judge the head.
  HeadOutcome outcome = x.c.context.endpoint.on_head(head_of(request));
  if (auto* refused = std::get_if<Reply>(&outcome)) co_return co_await answer_refusal(x, *refused);

  // Read the body.
  if (!x.parser.is_done()) {
    if (auto end = co_await read_body(x)) {
      co_return co_await end_early(x.c.stream, *end, x.parser, x.c.out, x.c.context.metrics);
    }
  }

  // Answer it.
  LiftedWhileBlocked lifted(x.c.arm, x.c.limits);
  // A reply decided at once (every refusal, an invalid address) takes no
  // coroutine of its own; only a send that passed waits for the wallet.
  BodyOutcome body = x.c.context.endpoint.on_body(std::get<ReadBody>(outcome), request.body());
  Reply reply;
  if (auto* answered = std::get_if<Reply>(&body)) {
    reply = std::move(*answered);
  } else {
    reply = co_await run_pending_send(x.c.context, std::move(std::get<PendingSend>(body)),
                                      {.span = &lifted, .socket = &x.c.stream.next_layer()});
  }
  const error_code wrote = co_await write_reply(x.c.stream, reply, framing_for(x.parser, x.keep_alive), x.c.out);
  co_return closing_after(wrote, x.keep_alive, x.c.buffer.size() != 0);
}

}  // namespace

asio::awaitable<bool> serve_http1(TlsStream& stream, beast::flat_buffer& buffer, const ConnectionContext& context,
                                  ConnectionDeadline& deadline, const Http1Limits& limits) {
  std::optional<Gauge::Hold> open;
  if (context.metrics != nullptr) open.emplace(context.metrics->connections(HttpProtocol::Http1));
  DeadlineArm arm(deadline);
  std::string out;  // the framed reply
  Http1Connection connection{stream, buffer, context, deadline, arm, limits, out};
  for (bool first = true;; first = false) {
    if (!first) {
      arm.expire_after(limits.idle_timeout);
      if (buffer.size() == 0) {
        // Nothing of the next request is read yet: wait without buffers,
        // which are most of what an idle connection would otherwise hold.
        buffer.shrink_to_fit();
        out.clear();
        out.shrink_to_fit();
        auto [ec] = co_await stream.async_wait_readable(kAwaitTuple);
        if (ec || deadline.expired()) co_return false;
      }
    }
    const After after = co_await serve_request(connection, first);
    if (after != After::Next) co_return after == After::Linger;
  }
}

}  // namespace quenby
