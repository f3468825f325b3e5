#include "http/net/http1_connection.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <utility>
#include <variant>

#include "http/http_date.h"
#include "http/net/http1_head.h"
#include "http/request_refusal.h"
#include "logging/logger.h"
#include "policy/text.h"

namespace quenby {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// The most read from the peer at a time.
constexpr std::size_t kReadBytes = 65536;
// The room a connection's buffer starts with.
constexpr std::size_t kFirstReadBytes = 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// An error of the HTTP parser, as opposed to one of the transport.
bool is_parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// Errors that mean the request is bigger than it may be: a body over its
// limit, or a request whose bytes in all (or whose unparsed part, such as a
// chunk line that never ends) outgrow what a request may take.
bool is_too_large(const error_code& ec) {
  return ec == http::error::body_limit || ec == http::error::buffer_overflow;
}

// How a reply goes out: whether the connection stays open after it, and
// whether it answers a HEAD, whose reply has the fields of the same request's
// reply to GET, content-length included, but never the body.
struct Framing {
  bool keep_alive = false;
  bool answers_head = false;
};

// The reply framed as Beast frames a response: status line, the reply's
// fields as given (lower case), then content-length, connection when
// closing, date, a blank line and the body. Built in one buffer, so that the
// TLS layer sends it as one record without Beast's serializer in between.
void frame_reply(std::string& out, const Reply& reply, Framing framing) {
  static constexpr std::string_view kVersion = "HTTP/1.1 ";
  static constexpr std::string_view kLength = "content-length: ";
  static constexpr std::string_view kClose = "connection: close\r\n";
  static constexpr std::string_view kDate = "date: ";
  static constexpr std::string_view kLineEnd = "\r\n";
  static constexpr std::string_view kFieldSeparator = ": ";
  const std::string_view body = framing.answers_head ? std::string_view() : std::string_view(reply.body);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  const std::string length = std::to_string(reply.body.size());
  const std::string_view date = current_http_date();
  const char status[] = {static_cast<char>('0' + reply.status / 100 % 10),
                         static_cast<char>('0' + reply.status / 10 % 10), static_cast<char>('0' + reply.status % 10),
                         ' '};
  // Every piece below counted first, so that the reply takes one allocation
  // rather than one per growth.
  std::size_t size = kVersion.size() + sizeof status + reason.size() + kLineEnd.size() + kLength.size() +
                     length.size() + kLineEnd.size() + (framing.keep_alive ? 0 : kClose.size()) + kDate.size() +
                     date.size() + 2 * kLineEnd.size() + body.size();
  for (const auto& field : reply.fields) {
    size += field.name.size() + kFieldSeparator.size() + field.value.size() + kLineEnd.size();
  }
  out.clear();
  out.reserve(size);
  out.append(kVersion).append(status, sizeof status).append(reason).append(kLineEnd);
  for (const auto& field : reply.fields) {
    out.append(field.name).append(kFieldSeparator).append(field.value).append(kLineEnd);
  }
  out.append(kLength).append(length).append(kLineEnd);
  if (!framing.keep_alive) out.append(kClose);
  out.append(kDate).append(date).append(kLineEnd).append(kLineEnd).append(body);
}

// At the head limit: the request line was too long when it never completed
// (the parser sets the target as soon as the request line is whole) or
// carries a target over its own limit; otherwise the fields were too many.
unsigned head_limit_status(const http::request<http::string_body>& request, std::size_t max_target_bytes) {
  const std::size_t target = request.target().size();
  return target == 0 || target > max_target_bytes ? 414 : 431;
}

// The bound the warning below names: the line's text has carried it from
// the start, and alerts on the log match it. Beast's parser itself refuses
// only lengths past 2^64 - 1, two more; any length of digits alone that it
// refuses as bad is past both, while a small one refused for another reason
// (beside chunked, say, or in a list that disagrees) is not warned about.
constexpr std::string_view kLargestLoggedLength = "18446744073709551613";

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
    if (colon == std::string_view::npos || !beast::iequals(line.substr(0, colon), "content-length")) continue;
    const std::string_view value = trim_spaces_and_tabs(line.substr(colon + 1));
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return;
    const std::string_view max = kLargestLoggedLength;
    const auto digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
    if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) {
      log_warn_throttled(WarnKind::HttpContentLength,
                         std::string("content-length bigger than maximum: ").append(value).append(" > ").append(max));
    }
    return;
  }
}

// Boost 1.81's parser takes a request whose Transfer-Encoding does not end
// in chunked as one without a body, where HTTP/1.1 leaves the body's end
// unknown: the bytes after the head must not be taken for the next request.
bool has_unframed_body(const http::request_parser<http::string_body>& parser) {
  return !parser.chunked() && parser.get().find(http::field::transfer_encoding) != parser.get().end();
}

Reply bare_status(unsigned status) { return Reply{status, {}, {}}; }

}  // namespace

Http1Connection::Http1Connection(const Endpoint& endpoint, const Http1Limits& limits, Metrics& metrics,
                                 Clock::time_point now, Clock::time_point first_deadline, std::string_view preread)
    : endpoint_(endpoint),
      limits_(limits),
      metrics_(metrics),
      now_(now),
      deadline_(first_deadline),
      budget_(limits.max_head_bytes + limits.max_body_bytes) {
  buffer_.max_size(budget_);
  // Reads go into the room the first one leaves, as they did into the
  // buffer that read the protocol's start.
  const std::size_t room = std::min(std::max(kFirstReadBytes, preread.size()), budget_);
  const std::size_t taken = asio::buffer_copy(buffer_.prepare(room), asio::buffer(preread.data(), preread.size()));
  buffer_.commit(taken);
  advance();
}

Http1Connection::~Http1Connection() = default;

void Http1Connection::tick(Clock::time_point now) {
  now_ = now;
  if (phase_ != Phase::Closed && now_ >= deadline_) close(/*linger=*/false);
}

bool Http1Connection::want_read() const {
  const bool reading = phase_ == Phase::Head || phase_ == Phase::Body || phase_ == Phase::Skip;
  return reading && !eof_ && !read_error_;
}

asio::mutable_buffer Http1Connection::read_buffer() {
  if (!want_read()) return {};
  return buffer_.prepare(beast::read_size(buffer_, kReadBytes));
}

void Http1Connection::received(std::size_t bytes) {
  buffer_.commit(bytes);
  advance();
}

std::size_t Http1Connection::receive(std::string_view bytes) {
  const asio::mutable_buffer room = read_buffer();
  const std::size_t taken = asio::buffer_copy(room, asio::buffer(bytes.data(), bytes.size()));
  if (room.size() != 0) received(taken);
  return taken;
}

void Http1Connection::receive_eof() {
  eof_ = true;
  advance();
}

void Http1Connection::receive_failed(const error_code& ec) {
  read_error_ = ec ? ec : asio::error::make_error_code(asio::error::broken_pipe);
  advance();
}

void Http1Connection::written() {
  if (!out_pending_) return;
  out_pending_ = false;
  follow(then_);
}

void Http1Connection::write_failed() {
  if (!out_pending_) return;
  out_pending_ = false;
  follow(then_on_failure_);
}

std::optional<PendingSend> Http1Connection::take_send() {
  std::optional<PendingSend> send = std::move(send_);
  send_.reset();
  return send;
}

void Http1Connection::submit_reply(Reply reply) {
  if (phase_ != Phase::Sending) return;
  // The wallet's time is over: the reply's write is bounded again, so that
  // a client that never reads cannot hold the connection.
  deadline_ = now_ + limits_.idle_timeout;
  answer(reply);
}

bool Http1Connection::idle() const {
  return phase_ == Phase::Head && !first_ && parser_ == nullptr && buffer_.size() == 0 && !out_pending_;
}

void Http1Connection::release_buffers() {
  buffer_.shrink_to_fit();
  out_.clear();
  out_.shrink_to_fit();
}

void Http1Connection::advance() {
  for (;;) {
    std::optional<error_code> ended;
    switch (phase_) {
      case Phase::Head:
        if (parser_ == nullptr) {
          // Nothing of the next request yet: nothing of it is made either.
          if (buffer_.size() == 0 && !eof_ && !read_error_) return;
          start_request();
        }
        ended = feed(/*head_only=*/true);
        if (!ended) return;
        on_head(*ended);
        break;
      case Phase::Body:
        ended = feed(/*head_only=*/false);
        if (!ended) return;
        on_body(*ended);
        break;
      case Phase::Skip:
        ended = feed(/*head_only=*/false);
        if (!ended) return;
        on_skipped(*ended);
        break;
      default:
        return;
    }
  }
}

void Http1Connection::start_request() {
  parser_ = std::make_unique<RequestParser>();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
  parser_->body_limit(limits_.max_body_bytes);
  parser_->eager(true);
  used_ = 0;
  keep_alive_ = false;
  awaits_continue_ = false;
}

// Everything the parser takes counts, chunk lines, their extensions and
// trailers included, so that none of them can stream or pile up without
// limit.
std::optional<error_code> Http1Connection::feed(bool head_only) {
  if (buffer_.size() != 0) {
    error_code ec;
    const std::size_t taken = parser_->put(buffer_.data(), ec);
    used_ += taken;
    buffer_.consume(taken);
    if (ec && ec != http::error::need_more) return ec;
    if (used_ > budget_) return make_error_code(http::error::body_limit);
    if (head_only ? parser_->is_header_done() : parser_->is_done()) return error_code{};
  }
  if (eof_) {
    // The end of a request that has begun ends it, or shows it cut short;
    // a connection closed between requests is the end of the stream.
    if (!parser_->got_some()) return make_error_code(http::error::end_of_stream);
    error_code ec;
    parser_->put_eof(ec);
    return ec;
  }
  if (read_error_) return read_error_;
  // The unparsed bytes may not outgrow what a request may take either.
  if (beast::read_size(buffer_, kReadBytes) == 0) return make_error_code(http::error::buffer_overflow);
  return std::nullopt;
}

void Http1Connection::on_head(error_code ec) {
  if (ec == http::error::end_of_stream) return end_early(std::nullopt, Then::Close);
  auto& request = parser_->get();
  if (ec == http::error::header_limit) {
    return end_early(bare_status(head_limit_status(request, limits_.max_target_bytes)), Then::Linger);
  }
  // The declared content length alone is over the limit, or the bytes read
  // with the head are.
  if (is_too_large(ec)) return refuse_too_large();
  if (ec == http::error::bad_content_length) warn_if_content_length_overflows(buffer_);
  if (ec) {
    if (is_parse_error(ec)) return end_early(bare_status(400), Then::Linger);
    log_debug([&] { return "connection error: " + ec.message(); });
    return end_early(std::nullopt, Then::Close);
  }
  if (request.target().size() > limits_.max_target_bytes) return end_early(bare_status(414), Then::Linger);
  if (has_unframed_body(*parser_) || !has_acceptable_host(request)) return end_early(bare_status(400), Then::Linger);

  // A body that came with the head needs no time of its own, except on the
  // first request, whose deadline still counts from the accept.
  if (first_ || !parser_->is_done()) deadline_ = now_ + limits_.body_timeout;
  keep_alive_ = request.keep_alive();
  awaits_continue_ = !parser_->is_done() && beast::iequals(request[http::field::expect], "100-continue");

  HeadOutcome outcome = endpoint_.on_head(head_of(request));
  if (auto* refused = std::get_if<Reply>(&outcome)) return answer_refused_head(*refused);
  verdict_ = std::get<AcceptedHead>(std::move(outcome));
  if (parser_->is_done()) return on_body(error_code{});
  if (!awaits_continue_) {
    phase_ = Phase::Body;
    return;
  }
  // The client sends its body only once told to go on.
  out_.assign(kContinue);
  out_pending_ = true;
  then_ = Then::Body;
  then_on_failure_ = Then::Close;
  phase_ = Phase::Writing;
}

void Http1Connection::on_body(const error_code& ec) {
  if (ec) {
    if (is_too_large(ec)) return refuse_too_large();
    // A malformed body (a bad chunk, say) is answered; a connection that
    // broke has nobody left to answer.
    if (!is_parse_error(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message) {
      log_debug([&] { return "connection error: " + ec.message(); });
      return end_early(std::nullopt, Then::Close);
    }
    // The refusal's write gets a deadline of its own.
    deadline_ = now_ + limits_.idle_timeout;
    return end_early(refusal_reply(RequestRefusal{RefusalKind::BodyUnreadable, ec.message()}), Then::Linger);
  }
  // A reply decided at once (every refusal, an invalid address) is written
  // at once; only a send that passed waits for the wallet.
  BodyOutcome outcome = endpoint_.on_body(verdict_, parser_->get().body());
  if (auto* reply = std::get_if<Reply>(&outcome)) return answer(*reply);
  send_.emplace(std::get<PendingSend>(std::move(outcome)));
  phase_ = Phase::Sending;
  deadline_ = Clock::time_point::max();
}

// A body dropped whole lets the next request follow; one that does not come
// whole leaves bytes unread, so the close lingers.
void Http1Connection::on_skipped(const error_code& ec) { follow(ec ? Then::Linger : Then::Next); }

// A reply from the head alone goes out before any body. A client waiting for
// 100 Continue will not send one, so the connection ends; otherwise the body
// is read and dropped so the next request can follow.
void Http1Connection::answer_refused_head(const Reply& refused) {
  const bool reusable = keep_alive_ && !awaits_continue_;
  Then then = Then::Skip;
  if (!reusable || parser_->is_done()) {
    const bool unread = !parser_->is_done() || buffer_.size() != 0;
    then = reusable ? Then::Next : unread ? Then::Linger : Then::Close;
  }
  write(refused, reusable, then, Then::Close);
}

void Http1Connection::answer(const Reply& reply) {
  const Then then = keep_alive_ ? Then::Next : buffer_.size() != 0 ? Then::Linger : Then::Close;
  write(reply, keep_alive_, then, Then::Close);
}

// A request the HTTP layer ends by itself, before or instead of the
// endpoint: with a reply of its own (connection closed), or without one
// when nobody is left to read it.
void Http1Connection::end_early(const std::optional<Reply>& reply, Then after) {
  if (!reply) return follow(after);
  count_refusal(metrics_, reply->status);
  write(*reply, /*keep_alive=*/false, after, after);
}

// A request over its limits. The reply's write gets a deadline of its own.
void Http1Connection::refuse_too_large() {
  deadline_ = now_ + limits_.idle_timeout;
  end_early(refusal_reply(RequestRefusal{RefusalKind::BodyTooLarge, std::to_string(limits_.max_body_bytes)}),
            Then::Linger);
}

void Http1Connection::write(const Reply& reply, bool keep_alive, Then then, Then then_on_failure) {
  frame_reply(out_, reply, Framing{keep_alive, parser_->get().method() == http::verb::head});
  out_pending_ = true;
  then_ = then;
  then_on_failure_ = then_on_failure;
  phase_ = Phase::Writing;
}

void Http1Connection::follow(Then then) {
  switch (then) {
    case Then::Body:
      phase_ = Phase::Body;
      break;
    case Then::Skip:
      phase_ = Phase::Skip;
      break;
    case Then::Next:
      // The request is over, and with it everything it held.
      parser_.reset();
      first_ = false;
      phase_ = Phase::Head;
      deadline_ = now_ + limits_.idle_timeout;
      break;
    case Then::Close:
      return close(/*linger=*/false);
    case Then::Linger:
      return close(/*linger=*/true);
  }
  advance();
}

void Http1Connection::close(bool linger) {
  phase_ = Phase::Closed;
  linger_ = linger;
  out_pending_ = false;
  send_.reset();
}

}  // namespace quenby
