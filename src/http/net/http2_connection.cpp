#include "http/net/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "http/http_date.h"
#include "http/request_fields.h"
#include "http/request_refusal.h"
#include "logging/logger.h"

namespace quenby {

struct Http2Connection::Stream {
  enum class Phase {
    Head,      // header fields arriving
    Body,      // the endpoint wants the body: collecting DATA
    Running,   // body complete, its body phase runs elsewhere
    Answered,  // reply submitted or stream reset: anything more is ignored
  };

  explicit Stream(std::int32_t stream_id) : id(stream_id) {}

  std::int32_t id;
  Phase phase = Phase::Head;
  RequestFields fields;
  std::string_view method() const { return fields.first(RequestField::Method).value_or(std::string_view()); }
  std::size_t header_bytes = 0;
  std::size_t discarded = 0;
  bool head_too_large = false;
  bool reset_sent = false;
  // Body bytes kept in body, not yet given back to the connection's window.
  std::size_t held = 0;
  // When the stream is reset (the connection closed while its head is
  // arriving) unless it moves on; max() while its body phase runs.
  Clock::time_point deadline = Clock::time_point::max();
  AcceptedHead verdict;
  std::string body;
  std::string reply_body;
  std::size_t reply_sent = 0;
};

namespace {

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values on submit, so views onto temporaries do.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

bool is_nonzero_length(std::string_view value) {
  return value.find_first_not_of("0 \t") != std::string_view::npos;
}

// nghttp2 has checked that a content-length is all digits; one too long to
// parse is over any limit.
bool declares_more_than(std::string_view length, std::size_t limit) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
  return error == std::errc::result_out_of_range || (error == std::errc() && value > limit);
}

// A connection this long without a frame in or out gives nghttp2's idle
// buffers back (see Http2Memory); a busy one pays nothing for it.
constexpr std::chrono::milliseconds kQuietBeforeGivingBack{100};

// HPACK's size of one field, as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
constexpr std::size_t kFieldOverhead = 32;

// Resets that answer the peer's misconduct, as opposed to our own choices
// (NO_ERROR after an early reply, INTERNAL_ERROR for what we refuse to serve).
bool is_error_reset(std::uint32_t error_code) {
  return error_code != NGHTTP2_NO_ERROR && error_code != NGHTTP2_CANCEL && error_code != NGHTTP2_INTERNAL_ERROR;
}

std::uint64_t monotonic_seconds() {
  // Whole seconds of the monotonic clock, as nghttp2 counts them for its own bucket.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// nghttp2's C callbacks, forwarding to the connection passed as user data.
struct Http2Connection::Callbacks {
  static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& connection = self(user_data);
    connection.header_list_bytes_ = 0;
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Stream>(frame->hd.stream_id);
    stream->deadline = connection.now_ + connection.limits_.head_timeout;
    connection.streams_.try_emplace(frame->hd.stream_id, std::move(stream));
    connection.last_progress_ = connection.now_;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                       std::size_t name_size, const std::uint8_t* value_data, std::size_t value_size,
                       std::uint8_t, void* user_data) {
    // Stops decoding at once: nghttp2_session_mem_recv returns, and the
    // connection, terminated, reads nothing more.
    if (!self(user_data).on_header_bytes(name_size + value_size + kFieldOverhead)) return NGHTTP2_ERR_PAUSE;
    // Trailers and anything after the head are not looked at.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = self(user_data).find_stream(frame->hd.stream_id);
    if (stream == nullptr || stream->phase != Stream::Phase::Head || stream->head_too_large) return 0;
    stream->header_bytes += name_size + value_size;
    if (stream->header_bytes > self(user_data).limits_.max_header_bytes) {
      stream->head_too_large = true;
      return 0;
    }
    const std::string_view name = view(name_data, name_size);
    const std::string_view value = view(value_data, value_size);
    stream->fields.add(name, value);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& connection = self(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        Stream* stream = connection.find_stream(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          connection.on_request_head(*stream);
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) connection.on_request_end(*stream);
        return 0;
      }
      case NGHTTP2_RST_STREAM:
        connection.on_peer_reset();
        return 0;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) connection.on_ping_ack(frame->ping.opaque_data);
        return 0;
      default:
        return 0;
    }
  }

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t size, void* user_data) {
    Http2Connection& connection = self(user_data);
    // A stream's own window is no bound on memory (its body has a limit of
    // its own); the connection's window is, and only kept bytes hold it.
    nghttp2_session_consume_stream(session, stream_id, size);
    Stream* stream = connection.find_stream(stream_id);
    const bool kept = stream != nullptr && connection.on_data(*stream, view(data, size));
    if (!kept) nghttp2_session_consume_connection(session, size);
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) self(user_data).on_reset_sent(frame->rst_stream.error_code);
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
      self(user_data).on_frame_sent(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Http2Connection& connection = self(user_data);
    // nghttp2 forgets the stream now; whether the client had ended its side
    // (END_STREAM, or its own RST_STREAM) is still there to ask.
    if (nghttp2_session_get_stream_remote_close(session, stream_id) == 1) {
      connection.remember_closed_by_peer(stream_id);
    }
    if (Stream* stream = connection.find_stream(stream_id)) connection.release(stream->held);
    connection.streams_.erase(stream_id);
    return 0;
  }

  static ssize_t read_reply_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Stream* stream = self(user_data).find_stream(stream_id);
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t count = std::min(length, stream->reply_body.size() - stream->reply_sent);
    std::memcpy(buffer, stream->reply_body.data() + stream->reply_sent, count);
    stream->reply_sent += count;
    if (stream->reply_sent == stream->reply_body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      stream->reply_body = std::string();
      stream->reply_sent = 0;
    }
    return static_cast<ssize_t>(count);
  }
};

Http2Connection::Http2Connection(const Endpoint& endpoint, const Http2Limits& limits, Metrics& metrics)
    : endpoint_(endpoint), metrics_(metrics), limits_(limits), reset_tokens_(limits.peer_reset_burst) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    failure_ = "out of memory";
    return;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);

  // nghttp2's own guards, as Http2Limits sets them.
  nghttp2_option_set_stream_reset_rate_limit(option, limits_.peer_reset_burst, limits_.peer_reset_rate);
  nghttp2_option_set_max_continuations(option, limits_.max_continuations);
  nghttp2_option_set_max_outbound_ack(option, limits_.max_outbound_acks);
  nghttp2_option_set_max_settings(option, limits_.max_settings);
  // Closed streams are only kept for the peer's priorities, which nobody
  // needs here: an idle connection holds none.
  nghttp2_option_set_no_closed_streams(option, 1);
  // Received body bytes go back to the connection's window only once they
  // are no longer held (see Http2Limits::max_buffered_body_bytes).
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Replies are a few short fields: sent literally, they cost a few dozen
  // bytes each time, where a table of them would be kept for the
  // connection's life.
  nghttp2_option_set_max_deflate_dynamic_table_size(option, 0);

  memory_.begin_session();
  const int created = nghttp2_session_server_new3(&session_, callbacks, this, option, memory_.mem());
  memory_.end_session();
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    failure_ = nghttp2_strerror(created);
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_INITIAL_WINDOW_SIZE},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.max_header_list_bytes)}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(limits_.max_buffered_body_bytes));
}

Http2Connection::~Http2Connection() { nghttp2_session_del(session_); }

Result<void> Http2Connection::receive(std::string_view bytes) {
  if (session_ == nullptr || !failure_.empty()) return Failure{failure_};
  // Once we have ended the connection, what the peer sends costs nothing.
  if (terminated_) return {};
  if (!bytes.empty()) buffers_used_ = now_;
  // Each DATA and HEADERS frame is judged before nghttp2 reads it, on the
  // stream states the frames before it leave. nghttp2 takes the bytes in
  // one piece, except when a frame earlier in the piece may have closed the
  // stream (RST_STREAM, END_STREAM): then it first reads up to the frame.
  std::size_t fed = 0;
  const auto feed_to = [&](std::size_t end) {
    Result<void> fine = feed(bytes.substr(fed, end - fed));
    fed = end;
    return fine;
  };
  // Streams that the unread frames may close: a few ids, or any once full.
  std::array<std::int32_t, 16> closing{};
  std::size_t closing_count = 0;
  std::size_t at = 0;
  FrameHead head;
  while (scanner_.next(bytes, at, head)) {
    const std::size_t start = at - std::min(at, FrameScanner::kHeadBytes);
    const bool on_stream = head.type == NGHTTP2_DATA || head.type == NGHTTP2_HEADERS;
    if (on_stream) {
      const bool may_have_closed =
          closing_count > closing.size() ||
          std::find(closing.begin(), closing.begin() + closing_count, head.stream_id) != closing.begin() + closing_count;
      if (may_have_closed) {
        if (auto fed_before = feed_to(start); !fed_before) return fed_before;
        closing_count = 0;
      }
      if (const auto error = check_stream_frame(head)) {
        if (auto fed_before = feed_to(start); !fed_before) return fed_before;
        terminate(*error);
        return {};
      }
    }
    if (head.type == NGHTTP2_RST_STREAM || (on_stream && (head.flags & NGHTTP2_FLAG_END_STREAM))) {
      if (closing_count < closing.size()) closing[closing_count] = head.stream_id;
      closing_count = std::min(closing_count + 1, closing.size() + 1);
    }
  }
  return feed_to(bytes.size());
}

Result<void> Http2Connection::feed(std::string_view bytes) {
  if (bytes.empty() || terminated_) return {};
  const ssize_t consumed =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (consumed < 0) return drop(nghttp2_strerror(static_cast<int>(consumed)));
  // nghttp2 bounds the ACKs it queues but not the resets it answers with, so
  // a peer that provokes frames without reading them is cut off here.
  if (nghttp2_session_get_outbound_queue_size(session_) > limits_.max_queued_frames) {
    return drop("too many frames queued for a peer that does not read them");
  }
  return {};
}

Result<void> Http2Connection::drop(std::string why) {
  failure_ = std::move(why);
  return Failure{failure_};
}

bool Http2Connection::FrameScanner::next(std::string_view bytes, std::size_t& at, FrameHead& head_out) {
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    if (preface_left > 0 || payload_left > 0) {
      std::uint32_t& skip = preface_left > 0 ? preface_left : payload_left;
      const auto taken = static_cast<std::uint32_t>(std::min<std::size_t>(skip, left));
      skip -= taken;
      at += taken;
      continue;
    }
    head[head_size++] = static_cast<std::uint8_t>(bytes[at++]);
    if (head_size < head.size()) continue;
    head_size = 0;
    payload_left = (std::uint32_t{head[0]} << 16) | (std::uint32_t{head[1]} << 8) | head[2];
    const std::uint32_t id = (std::uint32_t{head[5]} << 24) | (std::uint32_t{head[6]} << 16) |
                             (std::uint32_t{head[7]} << 8) | head[8];
    head_out = {head[3], head[4], static_cast<std::int32_t>(id & 0x7fffffffu)};
    return true;
  }
  return false;
}

Result<void> Http2Connection::produce_output(std::string& out, std::size_t limit) {
  if (session_ == nullptr || !failure_.empty()) return Failure{failure_};
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) return drop(nghttp2_strerror(static_cast<int>(size)));
    if (size == 0) break;
    buffers_used_ = now_;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  return {};
}

std::vector<Http2BodyRequest> Http2Connection::take_body_requests() { return std::exchange(ready_, {}); }

void Http2Connection::submit_reply(std::int32_t stream_id, Reply reply) {
  if (const auto found = in_flight_.find(stream_id); found != in_flight_.end()) {
    release(found->second);
    in_flight_.erase(found);
  }
  last_progress_ = now_;
  Stream* stream = find_stream(stream_id);
  if (stream == nullptr || stream->phase != Stream::Phase::Running) return;
  answer(*stream, std::move(reply));
}

bool Http2Connection::awaits_reply(std::int32_t stream_id) const {
  const auto found = streams_.find(stream_id);
  return !terminated_ && found != streams_.end() && found->second->phase == Stream::Phase::Running;
}

void Http2Connection::close_idle() {
  if (session_ != nullptr) terminate(NGHTTP2_NO_ERROR);
}

void Http2Connection::tick(Clock::time_point now) {
  if (!ticked_) {
    // The first time told: the connection starts now.
    ticked_ = true;
    last_progress_ = now;
  }
  now_ = std::max(now_, now);
  if (session_ == nullptr || terminated_) return;
  for (auto& [id, stream] : streams_) {
    if (stream->deadline > now_) continue;
    stream->deadline = Clock::time_point::max();
    if (stream->phase == Stream::Phase::Head) {
      // A header block is open and nothing else may come on the connection
      // until it ends.
      terminate(NGHTTP2_NO_ERROR);
      return;
    }
    if (stream->phase != Stream::Phase::Running) reset(*stream, NGHTTP2_CANCEL);
  }
  if (in_flight_.empty() && last_progress_ + limits_.idle_timeout <= now_) close_idle();
  if (buffers_used_ && *buffers_used_ + kQuietBeforeGivingBack <= now_) {
    // Not while a frame is still in nghttp2's output buffer; then later.
    if (want_write()) {
      buffers_used_ = now_;
    } else {
      memory_.give_back();
      buffers_used_.reset();
    }
  }
}

Http2Connection::Clock::time_point Http2Connection::next_deadline() const {
  Clock::time_point next = Clock::time_point::max();
  if (session_ == nullptr || terminated_) return next;
  for (const auto& [id, stream] : streams_) next = std::min(next, stream->deadline);
  if (in_flight_.empty()) next = std::min(next, last_progress_ + limits_.idle_timeout);
  if (buffers_used_) next = std::min(next, *buffers_used_ + kQuietBeforeGivingBack);
  return next;
}

bool Http2Connection::want_read() const {
  // Once we end the connection it is closing, whether or not the peer takes the GOAWAY.
  return session_ != nullptr && failure_.empty() && !terminated_ && nghttp2_session_want_read(session_) != 0;
}

bool Http2Connection::want_write() const {
  return session_ != nullptr && failure_.empty() && nghttp2_session_want_write(session_) != 0;
}

Http2Connection::Stream* Http2Connection::find_stream(std::int32_t stream_id) {
  const auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second.get();
}

void Http2Connection::on_request_head(Stream& stream) {
  if (stream.phase != Stream::Phase::Head) return;
  stream.deadline = now_ + limits_.body_timeout;
  if (stream.head_too_large) {
    Reply reply;
    reply.status = 431;
    count_refusal(metrics_, reply.status);
    answer(stream, std::move(reply));
    return;
  }
  const std::optional<std::string_view> content_length = stream.fields.first(RequestField::ContentLength);
  if (stream.method() == "CONNECT" && content_length && is_nonzero_length(*content_length)) {
    reject_connect_body(stream);
    return;
  }
  // The server's own limits come before the endpoint's judgement, as over
  // HTTP/1.1, where the parser refuses a declared length over the limit
  // before the head reaches the endpoint: a length over it is refused
  // before any of the body is read, whatever the origin, method or path.
  if (content_length && declares_more_than(*content_length, limits_.max_body_bytes)) {
    count_refusal(metrics_, 413);
    answer(stream, refusal_reply(RequestRefusal{RefusalKind::BodyTooLarge, std::to_string(limits_.max_body_bytes)}));
    return;
  }
  const RequestHead head = stream.fields.head();
  HeadOutcome outcome = endpoint_.on_head(head);
  if (auto* reply = std::get_if<Reply>(&outcome)) {
    answer(stream, std::move(*reply));
    return;
  }
  stream.verdict = std::get<AcceptedHead>(std::move(outcome));
  stream.phase = Stream::Phase::Body;
}

void Http2Connection::on_request_end(Stream& stream) {
  if (stream.phase != Stream::Phase::Body) return;
  // Open streams alone never get here; only peers that reset streams whose
  // body phase still runs do, and they are refused rather than queued.
  if (in_flight_.size() >= limits_.max_concurrent_streams) {
    reset(stream, NGHTTP2_REFUSED_STREAM);
    return;
  }
  // The body keeps its share of the window until its reply is in.
  in_flight_[stream.id] = std::exchange(stream.held, 0);
  stream.phase = Stream::Phase::Running;
  stream.deadline = Clock::time_point::max();
  ready_.push_back({stream.id, std::move(stream.verdict), std::move(stream.body)});
  stream.body = std::string();
}

bool Http2Connection::on_data(Stream& stream, std::string_view data) {
  last_progress_ = now_;
  if (stream.method() == "CONNECT") {
    if (!data.empty()) reject_connect_body(stream);
    return false;
  }
  if (stream.phase == Stream::Phase::Answered) {
    stream.discarded += data.size();
    if (stream.discarded > limits_.max_discarded_body_bytes) reset(stream, NGHTTP2_NO_ERROR);
    return false;
  }
  if (stream.phase != Stream::Phase::Body) return false;
  if (data.size() > limits_.max_body_bytes - stream.body.size()) {
    count_refusal(metrics_, 413);
    answer(stream, refusal_reply(RequestRefusal{RefusalKind::BodyTooLarge, std::to_string(limits_.max_body_bytes)}));
    return false;
  }
  stream.body.append(data);
  stream.held += data.size();
  held_ += data.size();
  return true;
}

void Http2Connection::drop_body(Stream& stream) {
  stream.body = std::string();
  release(std::exchange(stream.held, 0));
}

void Http2Connection::answer(Stream& stream, Reply reply) {
  stream.phase = Stream::Phase::Answered;
  last_progress_ = now_;
  drop_body(stream);
  if (stream.reset_sent) return;
  stream.deadline = now_ + limits_.idle_timeout;

  const std::string status = std::to_string(reply.status);
  const std::string length = std::to_string(reply.body.size());
  const std::string_view date = current_http_date();
  std::vector<nghttp2_nv> fields;
  fields.reserve(reply.fields.size() + 3);
  fields.push_back(field(":status", status));
  for (const HeaderField& header : reply.fields) fields.push_back(field(header.name, header.value));
  fields.push_back(field("content-length", length));
  fields.push_back(field("date", date));

  // A reply to HEAD keeps its length but sends no content.
  const bool with_body = !reply.body.empty() && stream.method() != "HEAD";
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read_reply_body;
  if (with_body) {
    stream.reply_body = std::move(reply.body);
    stream.reply_sent = 0;
  }
  nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(), with_body ? &provider : nullptr);
}

void Http2Connection::reset(Stream& stream, std::uint32_t error_code) {
  stream.phase = Stream::Phase::Answered;
  drop_body(stream);
  stream.deadline = Clock::time_point::max();
  if (stream.reset_sent) return;
  stream.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
}

void Http2Connection::reject_connect_body(Stream& stream) {
  if (stream.reset_sent) return;
  if (!warned_connect_) {
    warned_connect_ = true;
    log_warn_throttled(WarnKind::Http2Connect, "HTTP/2 CONNECT request with a non-zero body is not supported");
  }
  reset(stream, NGHTTP2_INTERNAL_ERROR);
}

void Http2Connection::on_peer_reset() {
  // The same token bucket as nghttp2's guard; ours runs first (frame callbacks
  // precede its check), so the connection ends here, with a reason logged.
  const std::uint64_t now = monotonic_seconds();
  if (now > reset_tokens_second_) {
    const std::uint64_t elapsed = now - reset_tokens_second_;
    const std::uint64_t gained =
        elapsed >= limits_.peer_reset_burst ? limits_.peer_reset_burst : elapsed * limits_.peer_reset_rate;
    reset_tokens_ = std::min(limits_.peer_reset_burst, reset_tokens_ + gained);
    reset_tokens_second_ = now;
  }
  if (reset_tokens_ > 0) {
    --reset_tokens_;
    return;
  }
  if (!warned_peer_resets_) {
    warned_peer_resets_ = true;
    log_warn_throttled(WarnKind::Http2PeerResets, "HTTP/2 stream resets by the peer reached the limit (" +
                                                      std::to_string(limits_.peer_reset_burst) + ")");
  }
  terminate(NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2Connection::on_reset_sent(std::uint32_t error_code) {
  if (!is_error_reset(error_code)) return;
  if (++error_resets_ < limits_.error_reset_limit) return;
  if (!warned_error_resets_) {
    warned_error_resets_ = true;
    log_warn_throttled(WarnKind::Http2ErrorResets,
                       "HTTP/2 streams reset for the peer's protocol errors reached the limit (" +
                           std::to_string(limits_.error_reset_limit) + ")");
  }
  terminate(NGHTTP2_ENHANCE_YOUR_CALM);
}

std::optional<std::uint32_t> Http2Connection::check_stream_frame(const FrameHead& head) {
  // Client streams have odd ids; nghttp2 catches the others.
  if (head.stream_id <= 0 || head.stream_id % 2 == 0) return std::nullopt;
  if (head.stream_id > highest_stream_id_) {
    // DATA there is on an idle stream, nghttp2's PROTOCOL_ERROR.
    if (head.type == NGHTTP2_HEADERS) on_new_stream_id(head.stream_id);
    return std::nullopt;
  }
  // An id that was skipped is closed for good (RFC 9113, 5.1.1): a request
  // on it goes backwards, DATA on it is on a closed stream. nghttp2, which
  // never had such a stream, would ignore both.
  if (is_skipped(head.stream_id)) {
    return head.type == NGHTTP2_HEADERS ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_STREAM_CLOSED;
  }
  // nghttp2 keeps no closed streams, and so would ignore frames on them.
  // Those on a stream we reset may have been sent before our RST_STREAM
  // arrived, and are ignored; trailers and the like on open streams are
  // nghttp2's to judge.
  if (is_closed_by_peer(head.stream_id)) return NGHTTP2_STREAM_CLOSED;
  return std::nullopt;
}

void Http2Connection::on_new_stream_id(std::int32_t stream_id) {
  if (stream_id > highest_stream_id_ + 2) {
    id_gaps_.emplace_back(std::max(highest_stream_id_ + 2, 1), stream_id - 2);
    if (id_gaps_.size() > limits_.remembered_id_gaps) id_gaps_.erase(id_gaps_.begin());
  }
  highest_stream_id_ = stream_id;
}

bool Http2Connection::is_skipped(std::int32_t stream_id) const {
  return std::any_of(id_gaps_.begin(), id_gaps_.end(),
                     [&](const auto& gap) { return gap.first <= stream_id && stream_id <= gap.second; });
}

bool Http2Connection::is_closed_by_peer(std::int32_t stream_id) const {
  const auto after = std::upper_bound(closed_by_peer_.begin(), closed_by_peer_.end(), stream_id,
                                      [](std::int32_t id, const auto& run) { return id < run.first; });
  return after != closed_by_peer_.begin() && stream_id <= std::prev(after)->second;
}

void Http2Connection::remember_closed_by_peer(std::int32_t stream_id) {
  // Streams mostly close in the order they opened, so the ids join into a
  // run or two; only streams we reset, or ids skipped, keep runs apart.
  auto after = std::upper_bound(closed_by_peer_.begin(), closed_by_peer_.end(), stream_id,
                                [](std::int32_t id, const auto& run) { return id < run.first; });
  const bool joins_before = after != closed_by_peer_.begin() && std::prev(after)->second + 2 >= stream_id;
  const bool joins_after = after != closed_by_peer_.end() && stream_id + 2 >= after->first;
  if (joins_before && joins_after) {
    std::prev(after)->second = std::max(std::prev(after)->second, after->second);
    closed_by_peer_.erase(after);
  } else if (joins_before) {
    std::prev(after)->second = std::max(std::prev(after)->second, stream_id);
  } else if (joins_after) {
    after->first = std::min(after->first, stream_id);
  } else {
    if (closed_by_peer_.size() == limits_.remembered_closed_runs) {
      // The oldest go; frames on them are ignored from now on.
      if (after == closed_by_peer_.begin()) return;
      closed_by_peer_.erase(closed_by_peer_.begin());
      --after;
    }
    closed_by_peer_.insert(after, {stream_id, stream_id});
  }
}

bool Http2Connection::on_header_bytes(std::size_t bytes) {
  header_list_bytes_ += bytes;
  if (header_list_bytes_ <= limits_.max_header_list_bytes) return true;
  terminate(NGHTTP2_COMPRESSION_ERROR);
  return false;
}

void Http2Connection::on_frame_sent(std::int32_t stream_id) {
  last_progress_ = now_;
  Stream* stream = find_stream(stream_id);
  if (stream != nullptr && stream->phase == Stream::Phase::Answered && !stream->reset_sent) {
    stream->deadline = now_ + limits_.idle_timeout;
  }
}

void Http2Connection::release(std::size_t bytes) {
  if (bytes == 0) return;
  held_ -= bytes;
  nghttp2_session_consume_connection(session_, bytes);
}

void Http2Connection::terminate(std::uint32_t error_code) {
  terminated_ = true;
  nghttp2_session_terminate_session(session_, error_code);
}

void Http2Connection::on_ping_ack(const std::uint8_t* payload) {
  if (warned_ping_ack_) return;
  warned_ping_ack_ = true;
  std::string text = "recv PING ack that we never sent: [";
  for (int i = 0; i < 8; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(payload[i]);
  }
  text += ']';
  log_warn_throttled(WarnKind::Http2PingAck, text);
}

}  // namespace quenby
