#include "http/net/http2_session.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/net/http2_connection.h"
#include "http/net/test_certificate.h"
#include "http/request_refusal.h"
#include "support/log_capture.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;
using test::CapturedLine;
using test::LogCapture;

// Lets a test hold a request inside run_send until it says so.
class Gate {
 public:
  void wait() const {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_entered(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool entered_ = false;
  bool open_ = false;
};

// /echo answers from the head; /body and /slow read the body (the verdict
// carries the path along), /slow on the blocking pool behind the gate; /empty
// has no body at all; anything else is 404.
class StubEndpoint final : public Endpoint {
 public:
  explicit StubEndpoint(const Gate& slow_gate) : slow_gate_(slow_gate) {}

  HeadOutcome on_head(const RequestHead& head) const override {
    if (head.path == "/echo") {
      Reply reply;
      reply.fields = {{"x-method", std::string(head.method)},
                      {"x-path", std::string(head.path)},
                      {"content-type", "text/plain"}};
      reply.body = std::string(head.method) + " " + std::string(head.path);
      return reply;
    }
    if (head.path == "/empty") return Reply{200, {{"x-empty", "yes"}}, ""};
    if (head.path == "/body" || head.path == "/slow") return ReadBody{std::string(head.path)};
    Reply reply;
    reply.status = 404;
    return reply;
  }
  BodyOutcome on_body(const ReadBody& verdict, std::string_view body) const override {
    return PendingSend{SendRequest{std::string(body)}, verdict.allow_origin};
  }
  bool answers_at_once(const PendingSend& pending) const override { return pending.allow_origin != "/slow"; }
  Reply run_send(const PendingSend& pending, const std::optional<SocketAddress>&) const override {
    if (pending.allow_origin == "/slow") slow_gate_.wait();
    const std::string length = std::to_string(pending.request.address.size());
    return Reply{200, {{"x-length", length}}, "got " + length};
  }

 private:
  const Gate& slow_gate_;
};

// ---------------------------------------------------------------------------
// The byte-level connection, driven by hand-made frames.

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream_id >> shift);
  out += payload;
  return out;
}

// HPACK integer with a 7-bit prefix (string lengths, no Huffman).
std::string hpack_length(std::size_t value) {
  std::string out;
  if (value < 127) return std::string(1, static_cast<char>(value));
  out += static_cast<char>(127);
  value -= 127;
  while (value >= 128) {
    out += static_cast<char>((value % 128) + 128);
    value /= 128;
  }
  out += static_cast<char>(value);
  return out;
}

// A literal field that leaves the decoder's table alone, so blocks repeat freely.
std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpack_length(name.size()) + std::string(name) + hpack_length(value.size()) +
         std::string(value);
}

std::string request_block(std::string_view method, std::string_view path) {
  return literal(":method", method) + literal(":scheme", "https") + literal(":path", path) +
         literal(":authority", "localhost");
}

std::string rst_stream(std::uint32_t stream_id, std::uint32_t code) {
  std::string payload;
  for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>(code >> shift);
  return frame(NGHTTP2_RST_STREAM, 0, stream_id, payload);
}

std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  return out;
}

std::string setting(std::uint16_t id, std::uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + u32(value);
}

// A body in DATA frames of the default largest frame size.
std::string data_frames(std::uint32_t stream_id, std::size_t size, std::uint8_t last_flags) {
  std::string out;
  while (size > 0) {
    const std::size_t piece = std::min<std::size_t>(size, 16384);
    size -= piece;
    out += frame(NGHTTP2_DATA, size == 0 ? last_flags : 0, stream_id, std::string(piece, 'b'));
  }
  return out;
}

// A header block of one 4000-byte field put in the decoder's table, then
// referenced once per byte, in as many frames as nghttp2 lets a block have.
std::string hpack_bomb(std::uint32_t stream_id) {
  std::string block = request_block("GET", "/echo") + '\x40' + hpack_length(1) + "x" + hpack_length(4000) +
                      std::string(4000, 'v');
  block += std::string(9 * 16384 - block.size(), '\xbe');  // index 62: the newest table entry
  std::string out;
  for (std::size_t at = 0; at < block.size(); at += 16384) {
    const bool first = at == 0;
    const bool last = at + 16384 >= block.size();
    out += frame(first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, last ? NGHTTP2_FLAG_END_HEADERS : 0, stream_id,
                 block.substr(at, 16384));
  }
  return out;
}

constexpr std::uint8_t kEndHeaders = NGHTTP2_FLAG_END_HEADERS;
constexpr std::uint8_t kEndStream = NGHTTP2_FLAG_END_STREAM;

std::uint32_t read_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

struct SeenFrame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream_id;
  std::string payload;
  std::vector<std::pair<std::string, std::string>> fields;  // decoded, for HEADERS
};

// The client side: feeds the connection and reads back what it sends. The
// connection's clock is the peer's to move.
class RawPeer {
 public:
  explicit RawPeer(const Endpoint& endpoint, const Http2Limits& limits = {}, std::string_view settings = "")
      : connection_(endpoint, limits) {
    nghttp2_hd_inflate_new(&inflater_);
    connection_.tick(now_);
    send(std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, settings));
    fed_ = 0;
  }
  ~RawPeer() { nghttp2_hd_inflate_del(inflater_); }

  Http2Connection& connection() { return connection_; }
  const Http2Connection& connection() const { return connection_; }

  // Feeds bytes in socket-sized pieces, reading the output after each unless
  // the peer plays one that never reads.
  void send(std::string_view bytes, bool reads = true) {
    while (!bytes.empty() && !failed_) {
      const auto piece = bytes.substr(0, 4096);
      bytes.remove_prefix(piece.size());
      if (!ended()) fed_ += piece.size();
      if (!connection_.receive(piece)) failed_ = true;
      most_open_ = std::max(most_open_, connection_.open_streams());
      most_buffered_ = std::max(most_buffered_, connection_.buffered_body_bytes());
      if (reads) read();
    }
    if (reads) read();
  }

  void read() {
    std::string out;
    if (!connection_.produce_output(out, SIZE_MAX)) failed_ = true;
    unparsed_ += out;
    while (unparsed_.size() >= 9) {
      const std::size_t length = (static_cast<std::uint8_t>(unparsed_[0]) << 16) |
                                 (static_cast<std::uint8_t>(unparsed_[1]) << 8) |
                                 static_cast<std::uint8_t>(unparsed_[2]);
      if (unparsed_.size() < 9 + length) break;
      SeenFrame seen{static_cast<std::uint8_t>(unparsed_[3]), static_cast<std::uint8_t>(unparsed_[4]),
                     read_u32(std::string_view(unparsed_).substr(5)) & 0x7fffffffu, unparsed_.substr(9, length),
                     {}};
      unparsed_.erase(0, 9 + length);
      if (seen.type == NGHTTP2_HEADERS) seen.fields = decode(seen.payload);
      frames_.push_back(std::move(seen));
    }
  }

  void advance(std::chrono::steady_clock::duration by, bool reads = true) {
    now_ += by;
    connection_.tick(now_);
    if (reads) read();
  }

  bool failed() const { return failed_; }
  // Input bytes offered while the connection still took them.
  std::size_t bytes_fed() const { return fed_; }
  std::size_t most_buffered_body_bytes() const { return most_buffered_; }
  bool ended() const { return failed_ || !connection_.want_read(); }
  std::size_t most_open_streams() const { return most_open_; }
  const std::vector<SeenFrame>& frames() const { return frames_; }

  std::vector<const SeenFrame*> frames_on(std::uint32_t stream_id, std::uint8_t type) const {
    std::vector<const SeenFrame*> found;
    for (const auto& seen : frames_)
      if (seen.stream_id == stream_id && seen.type == type) found.push_back(&seen);
    return found;
  }
  std::size_t count(std::uint8_t type) const {
    std::size_t n = 0;
    for (const auto& seen : frames_) n += seen.type == type;
    return n;
  }
  std::optional<std::uint32_t> goaway_code() const {
    for (const auto& seen : frames_)
      if (seen.type == NGHTTP2_GOAWAY) return read_u32(std::string_view(seen.payload).substr(4));
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::string>> decode(std::string_view block) {
    std::vector<std::pair<std::string, std::string>> fields;
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (used == 0 && left == 0) break;
    }
    return fields;
  }

  Http2Connection connection_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string unparsed_;
  std::vector<SeenFrame> frames_;
  std::size_t most_open_ = 0;
  std::size_t most_buffered_ = 0;
  std::size_t fed_ = 0;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 24h;
  bool failed_ = false;
};

class Http2ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().take(); }

  Gate gate_;
  StubEndpoint endpoint_{gate_};
};

std::vector<std::string> names_and_values(const SeenFrame& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers.fields) out.push_back(name + ": " + (name == "date" ? "*" : value));
  return out;
}

TEST_F(Http2ConnectionTest, RepliesCarryStatusFieldsLengthAndDateAndNoDataWhenEmpty) {
  RawPeer peer(endpoint_);
  peer.send(frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 1, request_block("GET", "/echo?q=1")) +
            frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 3, request_block("GET", "/empty")));

  const auto echo = peer.frames_on(1, NGHTTP2_HEADERS);
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(names_and_values(*echo[0]),
            (std::vector<std::string>{":status: 200", "x-method: GET", "x-path: /echo", "content-type: text/plain",
                                      "content-length: 9", "date: *"}));
  EXPECT_FALSE(echo[0]->flags & kEndStream);
  const auto echo_data = peer.frames_on(1, NGHTTP2_DATA);
  ASSERT_EQ(echo_data.size(), 1u);
  EXPECT_EQ(echo_data[0]->payload, "GET /echo");
  EXPECT_TRUE(echo_data[0]->flags & kEndStream);

  const auto empty = peer.frames_on(3, NGHTTP2_HEADERS);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(names_and_values(*empty[0]),
            (std::vector<std::string>{":status: 200", "x-empty: yes", "content-length: 0", "date: *"}));
  EXPECT_TRUE(empty[0]->flags & kEndStream);
  EXPECT_TRUE(peer.frames_on(3, NGHTTP2_DATA).empty());
  EXPECT_EQ(peer.connection().open_streams(), 0u);
}

TEST_F(Http2ConnectionTest, ReplyForAStreamThePeerResetIsDropped) {
  RawPeer peer(endpoint_);
  peer.send(frame(NGHTTP2_HEADERS, kEndHeaders, 1, request_block("POST", "/body")) +
            frame(NGHTTP2_DATA, kEndStream, 1, "hello"));
  auto requests = peer.connection().take_body_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].stream_id, 1);
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[0].verdict.allow_origin, "/body");

  peer.send(rst_stream(1, NGHTTP2_CANCEL));
  EXPECT_EQ(peer.connection().open_streams(), 0u);
  peer.connection().submit_reply(1, Reply{200, {}, "late"});
  peer.read();
  EXPECT_TRUE(peer.frames_on(1, NGHTTP2_HEADERS).empty());
  EXPECT_TRUE(peer.frames_on(1, NGHTTP2_DATA).empty());

  // The connection goes on serving.
  peer.send(frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 3, request_block("POST", "/body")));
  requests = peer.connection().take_body_requests();
  ASSERT_EQ(requests.size(), 1u);
  peer.connection().submit_reply(3, Reply{200, {}, "ok"});
  peer.read();
  EXPECT_EQ(peer.frames_on(3, NGHTTP2_HEADERS).size(), 1u);
  EXPECT_TRUE(LogCapture::instance().take().empty());
}

std::string repeated(std::size_t times, const std::function<std::string(std::uint32_t stream_id)>& make) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += make(static_cast<std::uint32_t>(2 * i + 1));
  return out;
}

struct ConductCase {
  const char* name;
  std::function<std::string()> input;
  bool peer_reads;
  bool connection_ends;
  std::optional<std::uint32_t> goaway;  // the GOAWAY's error code, when one must go out
  std::vector<std::string> warnings;
  std::function<void(RawPeer&)> check;  // anything else to look at
};

std::vector<CapturedLine> warns(const std::vector<std::string>& texts) {
  std::vector<CapturedLine> lines;
  for (const auto& text : texts) lines.push_back({LogLevel::Warn, text});
  return lines;
}

TEST_F(Http2ConnectionTest, PeerMisconductIsBoundedAndReported) {
  const std::string ping_payload("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  const std::vector<ConductCase> cases = {
      {"rapid reset",
       [] {
         return repeated(1100, [](std::uint32_t id) {
           return frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, id, request_block("GET", "/echo")) +
                  rst_stream(id, NGHTTP2_CANCEL);
         });
       },
       true, true, NGHTTP2_ENHANCE_YOUR_CALM, {"HTTP/2 stream resets by the peer reached the limit (1000)"}, {}},
      {"stream errors",
       [] {
         return repeated(1100, [](std::uint32_t id) {
           return frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, id,
                        request_block("GET", "/echo") + literal("connection", "close"));
         });
       },
       true, true, NGHTTP2_ENHANCE_YOUR_CALM,
       {"HTTP/2 streams reset for the peer's protocol errors reached the limit (1024)"},
       [](RawPeer& peer) { EXPECT_EQ(peer.count(NGHTTP2_RST_STREAM), kHttp2ErrorResetLimit); }},
      {"unsolicited PING acks",
       [&] { return frame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, ping_payload) + frame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, ping_payload); },
       true, false, std::nullopt, {"recv PING ack that we never sent: [1, 2, 3, 4, 5, 6, 7, 8]"}, {}},
      {"CONNECT with DATA",
       [] {
         return frame(NGHTTP2_HEADERS, kEndHeaders, 1, literal(":method", "CONNECT") + literal(":authority", "a:1")) +
                frame(NGHTTP2_DATA, 0, 1, "abc") + frame(NGHTTP2_DATA, 0, 1, "def");
       },
       true, false, std::nullopt, {"HTTP/2 CONNECT request with a non-zero body is not supported"},
       [](RawPeer& peer) {
         const auto resets = peer.frames_on(1, NGHTTP2_RST_STREAM);
         ASSERT_EQ(resets.size(), 1u);
         EXPECT_EQ(read_u32(resets[0]->payload), static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
       }},
      {"CONNECT declaring a length",
       [] {
         return frame(NGHTTP2_HEADERS, kEndHeaders, 1,
                      literal(":method", "CONNECT") + literal(":authority", "a:1") + literal("content-length", "3"));
       },
       true, false, std::nullopt, {"HTTP/2 CONNECT request with a non-zero body is not supported"},
       [](RawPeer& peer) {
         EXPECT_EQ(peer.frames_on(1, NGHTTP2_RST_STREAM).size(), 1u);
         EXPECT_TRUE(peer.frames_on(1, NGHTTP2_HEADERS).empty());
       }},
      {"head over the bound",
       [] {
         return frame(NGHTTP2_HEADERS, kEndStream, 1,
                      request_block("GET", "/echo") + literal("x-a", std::string(9000, 'a'))) +
                frame(NGHTTP2_CONTINUATION, kEndHeaders, 1, literal("x-b", std::string(9000, 'b')));
       },
       true, false, std::nullopt, {},
       [](RawPeer& peer) {
         const auto reply = peer.frames_on(1, NGHTTP2_HEADERS);
         ASSERT_EQ(reply.size(), 1u);
         EXPECT_EQ(reply[0]->fields.at(0), (std::pair<std::string, std::string>{":status", "431"}));
       }},
      {"early reply, then a body without end",
       [] {
         return frame(NGHTTP2_HEADERS, kEndHeaders, 1, request_block("POST", "/elsewhere")) +
                repeated(65, [](std::uint32_t) { return frame(NGHTTP2_DATA, 0, 1, std::string(16384, 'd')); });
       },
       true, false, std::nullopt, {},
       [](RawPeer& peer) {
         const auto reply = peer.frames_on(1, NGHTTP2_HEADERS);
         ASSERT_EQ(reply.size(), 1u);
         EXPECT_EQ(reply[0]->fields.at(0), (std::pair<std::string, std::string>{":status", "404"}));
         const auto resets = peer.frames_on(1, NGHTTP2_RST_STREAM);
         ASSERT_EQ(resets.size(), 1u);
         EXPECT_EQ(read_u32(resets[0]->payload), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
       }},
      {"resets while body phases run",
       [] {
         return repeated(200, [](std::uint32_t id) {
           return frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, id, request_block("POST", "/body")) +
                  rst_stream(id, NGHTTP2_CANCEL);
         });
       },
       true, false, std::nullopt, {},
       [](RawPeer& peer) {
         // Their body phases still run; the rest are refused, not queued.
         EXPECT_EQ(peer.connection().take_body_requests().size(), kHttp2MaxConcurrentStreams);
         EXPECT_EQ(peer.connection().open_streams(), 0u);
       }},
      {"CONTINUATION flood",
       [] {
         return frame(NGHTTP2_HEADERS, 0, 1, literal(":method", "GET")) +
                repeated(100, [](std::uint32_t) { return frame(NGHTTP2_CONTINUATION, 0, 1, literal("x", "y")); });
       },
       true, true, std::nullopt, {}, {}},
      {"SETTINGS flood, never read",
       [] { return repeated(3000, [](std::uint32_t) { return frame(NGHTTP2_SETTINGS, 0, 0, ""); }); }, false, true,
       std::nullopt, {}, {}},
      {"PING flood, never read",
       [] { return repeated(3000, [](std::uint32_t) { return frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')); }); },
       false, true, std::nullopt, {}, {}},
      {"request on a stream id it skipped",
       [] {
         return frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 5, request_block("GET", "/echo")) +
                frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 3, request_block("GET", "/echo"));
       },
       true, true, NGHTTP2_PROTOCOL_ERROR, {},
       [](RawPeer& peer) {
         const auto goaway = peer.frames_on(0, NGHTTP2_GOAWAY);
         ASSERT_EQ(goaway.size(), 1u);
         EXPECT_EQ(read_u32(goaway[0]->payload), 5u);  // the last stream it took
         EXPECT_TRUE(peer.frames_on(3, NGHTTP2_HEADERS).empty());
       }},
      {"trailers below the highest stream id",
       [] {
         return frame(NGHTTP2_HEADERS, kEndHeaders, 1, request_block("POST", "/body")) +
                frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 5, request_block("GET", "/echo")) +
                frame(NGHTTP2_DATA, 0, 1, "abc") +
                frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 1, literal("x-trailer", "t"));
       },
       true, false, std::nullopt, {},
       [](RawPeer& peer) {
         const auto requests = peer.connection().take_body_requests();
         ASSERT_EQ(requests.size(), 1u);
         EXPECT_EQ(requests[0].body, "abc");
       }},
      {"late HEADERS on a stream it was told was reset",
       [] {
         return frame(NGHTTP2_HEADERS, kEndHeaders, 1, request_block("POST", "/elsewhere")) +
                data_frames(1, kHttp2MaxDiscardedBodyBytes + 16384, 0) +
                frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 1, literal("x-trailer", "t")) +
                frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 3, request_block("GET", "/echo"));
       },
       true, false, std::nullopt, {},
       [](RawPeer& peer) {
         EXPECT_EQ(peer.frames_on(1, NGHTTP2_RST_STREAM).size(), 1u);
         EXPECT_EQ(peer.frames_on(3, NGHTTP2_HEADERS).size(), 1u);
       }},
      {"HPACK bomb",
       [] { return hpack_bomb(1); },
       true, true, NGHTTP2_COMPRESSION_ERROR, {},
       [](RawPeer& peer) {
         // Decoding stops within the first piece read, not at the end of the block.
         EXPECT_LE(peer.bytes_fed(), 4096u);
         EXPECT_TRUE(peer.frames_on(1, NGHTTP2_HEADERS).empty());
       }},
      {"bodies held beyond the connection's window",
       [] {
         return repeated(100, [](std::uint32_t id) {
           return frame(NGHTTP2_HEADERS, kEndHeaders, id, request_block("POST", "/body")) +
                  data_frames(id, 65000, 0);
         });
       },
       true, true, NGHTTP2_FLOW_CONTROL_ERROR, {},
       [](RawPeer& peer) { EXPECT_LE(peer.most_buffered_body_bytes(), kHttp2MaxBufferedBodyBytes); }},
      {"too many open streams",
       [] {
         return repeated(300, [](std::uint32_t id) {
           return frame(NGHTTP2_HEADERS, kEndHeaders, id, request_block("POST", "/body"));
         });
       },
       true, false, std::nullopt, {},
       [](RawPeer& peer) {
         EXPECT_EQ(peer.connection().open_streams(), kHttp2MaxConcurrentStreams);
         EXPECT_EQ(peer.count(NGHTTP2_RST_STREAM), 300 - kHttp2MaxConcurrentStreams);
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(endpoint_);
    peer.send(c.input(), c.peer_reads);
    if (c.peer_reads) peer.read();
    EXPECT_EQ(peer.ended(), c.connection_ends);
    if (c.goaway) {
      EXPECT_EQ(peer.goaway_code(), c.goaway);
    }
    EXPECT_LE(peer.most_open_streams(), kHttp2MaxConcurrentStreams);
    EXPECT_EQ(LogCapture::instance().take(), warns(c.warnings));
    if (c.check) c.check(peer);
  }
}

struct EarlyReplyCase {
  const char* name;
  std::string block;
  std::optional<std::string> status;  // the reply due before any of the body, if any
};

TEST_F(Http2ConnectionTest, HeadRefusedOnItsOwnIsAnsweredBeforeTheBody) {
  const std::vector<EarlyReplyCase> cases = {
      {"refused by the endpoint", request_block("POST", "/elsewhere"), "404"},
      {"declared length over the limit",
       request_block("POST", "/body") + literal("content-length", std::to_string(kMaxRequestBodyBytes + 1)), "413"},
      {"declared length far over the limit",
       request_block("POST", "/body") + literal("content-length", "9223372036854775807"), "413"},
      {"declared length at the limit",
       request_block("POST", "/body") + literal("content-length", std::to_string(kMaxRequestBodyBytes)),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(endpoint_);
    peer.send(frame(NGHTTP2_HEADERS, kEndHeaders, 1, c.block));
    const auto reply = peer.frames_on(1, NGHTTP2_HEADERS);
    if (!c.status) {
      EXPECT_TRUE(reply.empty());
      continue;
    }
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0]->fields.at(0), (std::pair<std::string, std::string>{":status", *c.status}));
    EXPECT_TRUE(peer.connection().take_body_requests().empty());
  }
}

using std::chrono::seconds;

struct DeadlineCase {
  const char* name;
  Http2Limits limits;
  std::string settings;  // the peer's SETTINGS
  std::string input;
  std::string later;       // sent halfway, to show the connection is not idle
  seconds due;             // how long after the input the bound bites
  std::uint8_t type;       // what goes out then
  std::uint32_t stream_id;
  std::uint32_t error_code;
};

TEST_F(Http2ConnectionTest, StalledRequestsAndRepliesMeetTheirTimeLimits) {
  const Http2Limits defaults;
  const Http2Limits long_body{.head_timeout = seconds(10), .body_timeout = seconds(3600), .idle_timeout = seconds(60)};
  const std::string other_request =
      frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 3, request_block("GET", "/echo"));
  const std::vector<DeadlineCase> cases = {
      {"header block left open", defaults, "",
       frame(NGHTTP2_HEADERS, 0, 1, request_block("GET", "/echo")), "", seconds(10), NGHTTP2_GOAWAY, 0,
       NGHTTP2_NO_ERROR},
      {"body never ended", defaults, "",
       frame(NGHTTP2_HEADERS, kEndHeaders, 1, request_block("POST", "/body")) + frame(NGHTTP2_DATA, 0, 1, "abc"),
       other_request, seconds(60), NGHTTP2_RST_STREAM, 1, NGHTTP2_CANCEL},
      {"reply held by a shut window", defaults, setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0),
       frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 1, request_block("GET", "/echo")), other_request, seconds(60),
       NGHTTP2_RST_STREAM, 1, NGHTTP2_CANCEL},
      {"early reply, rest of the body never sent", defaults, "",
       frame(NGHTTP2_HEADERS, kEndHeaders, 1, request_block("POST", "/elsewhere")), other_request, seconds(60),
       NGHTTP2_RST_STREAM, 1, NGHTTP2_CANCEL},
      {"open streams, no progress", long_body, "",
       frame(NGHTTP2_HEADERS, kEndHeaders, 1, request_block("POST", "/body")), "", seconds(60), NGHTTP2_GOAWAY, 0,
       NGHTTP2_NO_ERROR},
      {"no streams", defaults, "", "", "", seconds(60), NGHTTP2_GOAWAY, 0, NGHTTP2_NO_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(endpoint_, c.limits, c.settings);
    peer.send(c.input);
    peer.advance(c.due / 2);
    peer.send(c.later);
    peer.advance(c.due / 2 - seconds(1));
    EXPECT_TRUE(peer.frames_on(c.stream_id, c.type).empty());
    EXPECT_FALSE(peer.ended());
    peer.advance(seconds(1));
    const auto sent = peer.frames_on(c.stream_id, c.type);
    if (sent.size() != 1u) {
      ADD_FAILURE() << sent.size() << " frames of type " << int{c.type};
      continue;
    }
    const std::string_view payload = sent[0]->payload;
    EXPECT_EQ(read_u32(c.type == NGHTTP2_GOAWAY ? payload.substr(4) : payload), c.error_code);
  }
}

TEST_F(Http2ConnectionTest, ConnectionEndedByItsClockIsClosingBeforeThePeerReadsTheGoaway) {
  // The session starts its flush deadline on this, so a peer that never
  // reads cannot hold the connection.
  RawPeer peer(endpoint_);
  peer.advance(seconds(60), false);
  EXPECT_FALSE(peer.connection().want_read());
  EXPECT_TRUE(peer.connection().want_write());
  peer.read();
  EXPECT_EQ(peer.goaway_code(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

TEST_F(Http2ConnectionTest, ProgressAndRunningBodyPhasesPutOffTheIdleLimit) {
  RawPeer peer(endpoint_);
  peer.send(frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 1, request_block("POST", "/body")));
  ASSERT_EQ(peer.connection().take_body_requests().size(), 1u);
  peer.advance(seconds(3600));  // the body phase runs here, however long
  EXPECT_FALSE(peer.ended());
  peer.connection().submit_reply(1, Reply{200, {}, "ok"});
  peer.read();
  peer.advance(seconds(59));
  peer.send(frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 3, request_block("GET", "/echo")));
  peer.advance(seconds(59));
  EXPECT_FALSE(peer.ended());
  peer.advance(seconds(1));
  EXPECT_TRUE(peer.ended());
  EXPECT_EQ(peer.goaway_code(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

// ---------------------------------------------------------------------------
// The session on a real TLS socket, against libcurl.

int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
              unsigned int offered_length, void*) {
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, h2, sizeof h2, offered, offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Accepts on 127.0.0.1, handshakes, reads the preface and hands over to serve_http2.
class Http2Server {
 public:
  Http2Server(const Endpoint& endpoint, const Http2Limits& limits)
      : endpoint_(endpoint), limits_(limits) {
    test::use_fresh_certificate(tls_.native_handle());
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &select_h2, nullptr);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~Http2Server() {
    wait_for_ended(accepted_, 10s);  // clients are gone: let their connections wind down
    asio::post(io_, [this] { acceptor_.close(); });
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    blocking_pool_.join();
  }

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  bool wait_for_ended(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return ended_changed_.wait_for(lock, limit, [&] { return ended_ >= count; });
  }
  int ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      ConnectionExecutor strand = asio::make_strand(asio::any_io_executor(io_.get_executor()));
      auto [ec, socket] = co_await acceptor_.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(TcpSocket socket) {
    TlsStream stream(std::move(socket), tls_.native_handle());
    auto [ec] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
    std::string preread;
    while (!ec && preread.size() < kPreface.size()) {
      char buffer[4096];
      auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      ec = read_ec;
      preread.append(buffer, n);
    }
    if (!ec) {
      const ConnectionContext context{endpoint_, SocketAddress::ipv4(0x7f000001, 0), blocking_pool_};
      co_await serve_http2(stream, std::move(preread), context, limits_);
    }
    std::lock_guard lock(mutex_);
    ++ended_;
    ended_changed_.notify_all();
  }

  const Endpoint& endpoint_;
  const Http2Limits limits_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool blocking_pool_{2};
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  int ended_ = 0;
  std::vector<std::thread> threads_;
};

struct Request {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::vector<std::string> headers;
};

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::vector<std::string> fields;  // "name: value", in order
  std::string body;
};

// One libcurl easy handle over HTTP/2 with everything its options point at.
class Transfer {
 public:
  Transfer(int port, Request request) : request_(std::move(request)) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
    (void)initialised;
    url_ = "https://127.0.0.1:" + std::to_string(port) + request_.path;
    headers_ = curl_slist_append(headers_, "Expect:");
    for (const auto& header : request_.headers) headers_ = curl_slist_append(headers_, header.c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &result_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &result_);
    if (request_.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    } else if (request_.method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
  }
  ~Transfer() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }

  Fetched perform() {
    result_ = {};
    finish(curl_easy_perform(easy_));
    return result_;
  }
  void finish(CURLcode code) {
    result_.code = code;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &result_.status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &result_.version);
  }
  const Fetched& result() const { return result_; }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty() && !line.starts_with("HTTP/")) static_cast<Fetched*>(user)->fields.push_back(line);
    return size * count;
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Fetched*>(user)->body.append(data, size * count);
    return size * count;
  }

  Request request_;
  std::string url_;
  curl_slist* headers_ = nullptr;
  CURL* easy_ = curl_easy_init();
  Fetched result_;
};

// Drives a multi handle until done() holds; false if that takes unreasonably long.
bool run_until(CURLM* multi, std::vector<Transfer*> transfers, std::vector<bool>& finished,
               const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      for (std::size_t i = 0; i < transfers.size(); ++i) {
        if (transfers[i]->easy() == message->easy_handle) {
          transfers[i]->finish(message->data.result);
          finished[i] = true;
        }
      }
    }
    if (!done()) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  return true;
}

// Opens the gate when it goes out of scope, so that nothing held behind it
// keeps the server from stopping, whatever assertion ends the test.
struct GateOpener {
  Gate& gate;
  ~GateOpener() { gate.open(); }
};

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

class Http2SessionTest : public ::testing::Test {
 protected:

  Gate gate_;
  StubEndpoint endpoint_{gate_};
};

struct ExchangeCase {
  const char* name;
  Request request;
  long status;
  std::vector<std::string> fields;  // before content-length and date
  std::string body;
};

TEST_F(Http2SessionTest, AnswersRequestsOverTls) {
  const std::string too_large = "Request body is too large: the limit is 65536 bytes";
  const std::vector<ExchangeCase> cases = {
      {"GET from the head, query dropped",
       {"GET", "/echo?q=1", "", {}},
       200,
       {"x-method: GET", "x-path: /echo", "content-type: text/plain"},
       "GET /echo"},
      {"POST with a body", {"POST", "/body", "hello", {}}, 200, {"x-length: 5"}, "got 5"},
      {"body at the bound", {"POST", "/body", std::string(65536, 'a'), {}}, 200, {"x-length: 65536"}, "got 65536"},
      {"body over the bound",
       {"POST", "/body", std::string(70000, 'a'), {}},
       413,
       {"content-type: text/plain; charset=utf-8"},
       too_large},
      {"reply before the body ends", {"POST", "/elsewhere", std::string(100000, 'a'), {}}, 404, {}, ""},
      {"empty reply", {"GET", "/empty", "", {}}, 200, {"x-empty: yes"}, ""},
      {"head over the bound", {"GET", "/echo", "", {"x-big: " + std::string(20000, 'b')}}, 431, {}, ""},
  };

  Http2Server server(endpoint_, Http2Limits{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer(server.port(), c.request);
    const Fetched fetched = transfer.perform();
    ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(fetched.status, c.status);
    EXPECT_EQ(fetched.body, c.body);
    ASSERT_EQ(fetched.fields.size(), c.fields.size() + 2);
    for (std::size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(fetched.fields[i], c.fields[i]);
    EXPECT_EQ(fetched.fields[c.fields.size()], "content-length: " + std::to_string(c.body.size()));
    EXPECT_TRUE(fetched.fields.back().starts_with("date: ")) << fetched.fields.back();
    EXPECT_TRUE(fetched.fields.back().ends_with(" GMT")) << fetched.fields.back();
  }
}

TEST_F(Http2SessionTest, SlowStreamDoesNotHoldUpOthersOnTheConnection) {
  Http2Server server(endpoint_, Http2Limits{});
  const std::unique_ptr<CURLM, MultiCleanup> owned_multi(curl_multi_init());
  CURLM* multi = owned_multi.get();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  Transfer slow(server.port(), {"POST", "/slow", "slow body", {}});
  Transfer echo(server.port(), {"GET", "/echo", "", {}});
  Transfer body(server.port(), {"POST", "/body", "fast", {}});
  const std::vector<Transfer*> transfers = {&slow, &echo, &body};
  std::vector<bool> finished(transfers.size(), false);
  const GateOpener opener{gate_};

  curl_multi_add_handle(multi, slow.easy());
  ASSERT_TRUE(run_until(multi, transfers, finished, [&] { return gate_.wait_entered(0ms); }));
  curl_multi_add_handle(multi, echo.easy());
  curl_multi_add_handle(multi, body.easy());
  ASSERT_TRUE(run_until(multi, transfers, finished, [&] { return finished[1] && finished[2]; }));
  EXPECT_FALSE(finished[0]);
  EXPECT_EQ(echo.result().body, "GET /echo");
  EXPECT_EQ(body.result().body, "got 4");

  gate_.open();
  ASSERT_TRUE(run_until(multi, transfers, finished, [&] { return finished[0]; }));
  EXPECT_EQ(slow.result().code, CURLE_OK);
  EXPECT_EQ(slow.result().status, 200);
  EXPECT_EQ(slow.result().body, "got 9");
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(Http2SessionTest, UploadsBeyondTheConnectionsWindowAllComplete) {
  // More body bytes at once than the window lets the connection hold: each
  // stream's share comes back once it is answered.
  constexpr int kUploads = 24;
  Http2Server server(endpoint_, Http2Limits{});
  const std::unique_ptr<CURLM, MultiCleanup> owned_multi(curl_multi_init());
  CURLM* multi = owned_multi.get();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<std::unique_ptr<Transfer>> owned;
  std::vector<Transfer*> transfers;
  for (int i = 0; i < kUploads; ++i) {
    owned.push_back(std::make_unique<Transfer>(server.port(), Request{"POST", "/body", std::string(60000, 'u'), {}}));
    transfers.push_back(owned.back().get());
  }
  std::vector<bool> finished(transfers.size(), false);
  // The first one alone, so that the rest find its connection to multiplex on.
  curl_multi_add_handle(multi, transfers[0]->easy());
  ASSERT_TRUE(run_until(multi, transfers, finished, [&] { return finished[0]; }));
  for (int i = 1; i < kUploads; ++i) curl_multi_add_handle(multi, transfers[i]->easy());
  ASSERT_TRUE(run_until(multi, transfers, finished, [&] {
    return std::all_of(finished.begin(), finished.end(), [](bool done) { return done; });
  }));
  for (Transfer* transfer : transfers) {
    EXPECT_EQ(transfer->result().code, CURLE_OK);
    EXPECT_EQ(transfer->result().body, "got 60000");
    curl_multi_remove_handle(multi, transfer->easy());
  }
  EXPECT_EQ(server.accepted(), 1);
}

// A TLS client that writes bytes of its own making and collects what comes
// back until the server closes.
class RawTlsClient {
 public:
  explicit RawTlsClient(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};  // every read gives up after this, failing the test rather than hanging it
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    static const unsigned char h2[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(context_, h2, sizeof h2);
    SSL_set_fd(ssl_, socket_);
    connected_ = connected_ && SSL_connect(ssl_) == 1;
  }
  ~RawTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(socket_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool connected() const { return connected_; }
  bool write(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Everything until the server closes; nullopt if a read timed out first.
  std::optional<std::string> read_to_end() {
    std::string all;
    char buffer[4096];
    for (;;) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        all.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return all;
    }
  }

 private:
  SSL_CTX* context_ = SSL_CTX_new(TLS_client_method());
  SSL* ssl_ = SSL_new(context_);
  int socket_ = -1;
  bool connected_ = false;
};

// The first GOAWAY's error code among the frames in bytes.
std::optional<std::uint32_t> goaway_in(std::string_view bytes) {
  while (bytes.size() >= 9) {
    const std::size_t length = (static_cast<std::uint8_t>(bytes[0]) << 16) |
                               (static_cast<std::uint8_t>(bytes[1]) << 8) | static_cast<std::uint8_t>(bytes[2]);
    if (bytes.size() < 9 + length) break;
    if (bytes[3] == NGHTTP2_GOAWAY && length >= 8) return read_u32(bytes.substr(9 + 4));
    bytes.remove_prefix(9 + length);
  }
  return std::nullopt;
}

TEST_F(Http2SessionTest, HeadLeftUnfinishedEndsTheConnectionAfterTheHeadLimit) {
  Http2Server server(endpoint_, Http2Limits{.head_timeout = 200ms});
  RawTlsClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.write(std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "") +
                           frame(NGHTTP2_HEADERS, 0, 1, request_block("GET", "/echo"))));
  const std::optional<std::string> received = client.read_to_end();
  ASSERT_TRUE(received.has_value()) << "the connection was still open";
  EXPECT_EQ(goaway_in(*received), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(server.wait_for_ended(1, 10s));
}

TEST_F(Http2SessionTest, IdleConnectionIsClosedOnlyWithoutOpenStreams) {
  constexpr auto kIdle = 200ms;
  Http2Server server(endpoint_, Http2Limits{.idle_timeout = kIdle});

  // A stream held open far longer than the idle time keeps the connection.
  Transfer slow(server.port(), {"POST", "/slow", "x", {}});
  std::jthread client([&] { slow.perform(); });
  const GateOpener opener{gate_};
  ASSERT_TRUE(gate_.wait_entered(10s));
  std::this_thread::sleep_for(kIdle * 4);
  EXPECT_EQ(server.ended(), 0);
  gate_.open();
  client.join();
  EXPECT_EQ(slow.result().status, 200);

  // Once nothing is open, the server ends the connection by itself; the
  // client then needs a new one.
  EXPECT_TRUE(server.wait_for_ended(1, 10s));
  const Fetched again = slow.perform();
  EXPECT_EQ(again.code, CURLE_OK);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(server.accepted(), 2);
}

}  // namespace
}  // namespace quenby
