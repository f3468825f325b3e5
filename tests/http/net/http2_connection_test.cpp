/*
 * Tests an Http2Connection from the peer's side, frame by frame, with the clock moved by hand.
 * RawPeer sends the preface and SETTINGS, feeds hand-made frames in pieces, and splits what comes
 * back into SeenFrames, decoding header blocks with nghttp2's inflater. Requests that need their
 * body are taken with take_body_requests() and answered with submit_reply(), which here the test
 * does itself. The table tests give every row its own RawPeer and check both what the peer is sent
 * and whether the connection still takes input. The log capture is shared between tests, so it is
 * emptied before each one.
 */
#include "http/net/http2_connection.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/net/http2_test_support.h"
#include "http/request_refusal.h"
#include "support/log_capture.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The byte-level connection, driven by hand-made frames.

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
      : connection_(endpoint, limits, metrics_) {
    nghttp2_hd_inflate_new(&inflater_);
    // The connection gets its time before its first bytes, so whatever those start is timed from
    // now_.
    connection_.tick(now_);
    // A client has to open with the preface and a SETTINGS frame; settings is that frame's
    // payload, empty for no changes.
    send(std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, settings));
    // Handshake bytes are not counted, so bytes_fed() measures the test's own input.
    fed_ = 0;
  }
  ~RawPeer() { nghttp2_hd_inflate_del(inflater_); }

  Http2Connection& connection() { return connection_; }
  const Http2Connection& connection() const { return connection_; }

  // Feeds bytes in socket-sized pieces, reading the output after each unless
  // the peer plays one that never reads.
  void send(std::string_view bytes, bool reads = true, std::size_t piece_size = 4096) {
    while (!bytes.empty() && !failed_) {
      const auto piece = bytes.substr(0, piece_size);
      bytes.remove_prefix(piece.size());
      // Checked before the piece is given, so the piece on which the connection ends is still
      // counted.
      if (!ended()) fed_ += piece.size();
      // A false return is final: failed_ stays set and the loop stops. A connection that merely
      // stops wanting input is still fed, as a peer may go on sending.
      if (!connection_.receive(piece)) failed_ = true;
      // Sampled after each piece, so a peak in the middle of an input is caught even if the count
      // has dropped by its end.
      most_open_ = std::max(most_open_, connection_.open_streams());
      most_buffered_ = std::max(most_buffered_, connection_.buffered_body_bytes());
      if (reads) read();
    }
    // Also covers empty input, for which the loop does not run: send("") is then just a read.
    if (reads) read();
  }

  void read() {
    std::string out;
    if (!connection_.produce_output(out, SIZE_MAX)) failed_ = true;
    unparsed_ += out;
    // A frame head is 9 bytes: 3 of length, 1 of type, 1 of flags and 4 of stream id. Length bytes
    // 00 40 00 read as 16384. A frame whose payload is not all there stays in unparsed_ for the
    // next read.
    while (unparsed_.size() >= 9) {
      const std::size_t length = (static_cast<std::uint8_t>(unparsed_[0]) << 16) |
                                 (static_cast<std::uint8_t>(unparsed_[1]) << 8) |
                                 static_cast<std::uint8_t>(unparsed_[2]);
      if (unparsed_.size() < 9 + length) break;
      // The top bit of the stream id is reserved, so it is masked off.
      SeenFrame seen{static_cast<std::uint8_t>(unparsed_[3]), static_cast<std::uint8_t>(unparsed_[4]),
                     read_u32(std::string_view(unparsed_).substr(5)) & 0x7fffffffu, unparsed_.substr(9, length),
                     {}};
      unparsed_.erase(0, 9 + length);
      // Header blocks have to be decoded in the order they came, without leaving one out, because
      // HPACK's dynamic table carries over from block to block. The payload is passed as it is, so
      // this counts on HEADERS frames without padding or priority that hold the whole block.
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

  // The pointers lead into frames_, which grows with each frame read, so they hold only until the
  // next read(), send() or advance().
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
  // A GOAWAY payload starts with the last stream id, so the error code is at byte 4. The first
  // GOAWAY decides.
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
      // One call yields at most one field, hence the loop. The final 1 says that the input is the
      // complete block.
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        // nv points to memory the inflater manages, so the strings are copied before the next
        // call.
        fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        // Needed before the inflater can start on the next block.
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      // No input left and no progress: without this the loop would not end on a block that stops
      // short.
      if (used == 0 && left == 0) break;
    }
    return fields;
  }

  Metrics metrics_;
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
  // Lines logged by an earlier test are dropped, so each test sees only its own.
  void SetUp() override { LogCapture::instance().take(); }

  // Declared before endpoint_, which is built from it.
  Gate gate_;
  StubEndpoint endpoint_{gate_};
};

std::vector<std::string> names_and_values(const SeenFrame& headers) {
  std::vector<std::string> out;
  // The order of the fields is kept, so comparisons check it too; only the date is masked.
  for (const auto& [name, value] : headers.fields) out.push_back(name + ": " + (name == "date" ? "*" : value));
  return out;
}

TEST_F(Http2ConnectionTest, RepliesCarryStatusFieldsLengthAndDateAndNoDataWhenEmpty) {
  RawPeer peer(endpoint_);
  // The query is left out of x-path, and "GET /echo" is 9 bytes, which gives the content-length
  // below.
  peer.send(frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 1, request_block("GET", "/echo?q=1")) +
            frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 3, request_block("GET", "/empty")));

  const auto echo = peer.frames_on(1, NGHTTP2_HEADERS);
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(names_and_values(*echo[0]),
            (std::vector<std::string>{":status: 200", "x-method: GET", "x-path: /echo", "content-type: text/plain",
                                      "content-length: 9", "date: *"}));
  // END_STREAM belongs on the last frame: on DATA when there is a body, on HEADERS when there is
  // none.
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
  // The reply comes after the reset: submit_reply must accept a stream that is gone and send
  // nothing for it.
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
  // Streams opened by a client have odd ids that rise: i = 0, 1, 2 give 1, 3, 5. Callers that
  // ignore the id get plain repetition.
  for (std::size_t i = 0; i < times; ++i) out += make(static_cast<std::uint32_t>(2 * i + 1));
  return out;
}

struct ConductCase {
  const char* name;
  std::function<std::string()> input;
  bool peer_reads;
  bool connection_ends;
  // When empty, the code is not checked at all, so such a row may still see a GOAWAY.
  std::optional<std::uint32_t> goaway;  // the GOAWAY's error code, when one must go out
  // The complete list of lines logged, in order; empty means that nothing may be logged.
  std::vector<std::string> warnings;
  std::function<void(RawPeer&)> check;  // anything else to look at
};

std::vector<CapturedLine> warns(const std::vector<std::string>& texts) {
  std::vector<CapturedLine> lines;
  for (const auto& text : texts) lines.push_back({LogLevel::Warn, text});
  return lines;
}

TEST_F(Http2ConnectionTest, PeerMisconductIsBoundedAndReported) {
  // A PING carries exactly 8 bytes. The row that uses this sends the ack twice and expects one
  // warning, so the repeat must stay silent.
  const std::string ping_payload("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  const std::vector<ConductCase> cases = {
      {"rapid reset",
       [] {
         // 1100 pairs of request and reset exceed the limit of 1000 that the warning names.
         return repeated(1100, [](std::uint32_t id) {
           return frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, id, request_block("GET", "/echo")) +
                  rst_stream(id, NGHTTP2_CANCEL);
         });
       },
       true, true, NGHTTP2_ENHANCE_YOUR_CALM, {"HTTP/2 stream resets by the peer reached the limit (1000)"}, {}},
      {"stream errors",
       [] {
         // HTTP/2 forbids the connection field, so each request is a stream error that the server
         // answers with RST_STREAM until the limit is reached; the check below wants exactly that
         // many resets and none beyond.
         return repeated(1100, [](std::uint32_t id) {
           return frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, id,
                        request_block("GET", "/echo") + literal("connection", "close"));
         });
       },
       true, true, NGHTTP2_ENHANCE_YOUR_CALM,
       {"HTTP/2 streams reset for the peer's protocol errors reached the limit (1024)"},
       [](RawPeer& peer) { EXPECT_EQ(peer.count(NGHTTP2_RST_STREAM), Http2Limits{}.error_reset_limit); }},
      {"unsolicited PING acks",
       [&] { return frame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, ping_payload) + frame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, ping_payload); },
       true, false, std::nullopt, {"recv PING ack that we never sent: [1, 2, 3, 4, 5, 6, 7, 8]"}, {}},
      {"CONNECT with DATA",
       [] {
         // The first DATA frame gets the stream reset; the second must cause neither another reset
         // nor another warning.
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
         // No DATA is sent: the declared length alone is enough for the refusal.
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
         // The block is split over two frames with 9000 bytes of value in each, so its size has to
         // be added up across frames.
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
         // The 404 goes out on the head. After it 65 frames of 16384 bytes, 1064960 in all, exceed
         // what the server will discard, and it resets the stream.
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
         // NO_ERROR on a reset after a complete reply tells the client to stop sending the body
         // without treating the reply as failed.
         EXPECT_EQ(read_u32(resets[0]->payload), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
       }},
      {"resets while body phases run",
       [] {
         // If only open streams were counted, 200 quick resets could start 200 body phases while
         // open_streams() stays at 0.
         return repeated(200, [](std::uint32_t id) {
           return frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, id, request_block("POST", "/body")) +
                  rst_stream(id, NGHTTP2_CANCEL);
         });
       },
       true, false, std::nullopt, {},
       [](RawPeer& peer) {
         // Their body phases still run; the rest are refused, not queued.
         EXPECT_EQ(peer.connection().take_body_requests().size(), Http2Limits{}.max_concurrent_streams);
         EXPECT_EQ(peer.connection().open_streams(), 0u);
       }},
      {"CONTINUATION flood",
       [] {
         // END_HEADERS is not set on any of these frames, so the block does not end and no request
         // is formed.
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
         // Opening stream 5 closes the unused lower ids, so 3 can no longer be opened.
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
         // The counterpart of the row above: stream 1 is lower than 5 but still open, so its
         // second HEADERS are trailers and end the body.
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
         // The server's reset and the client's trailers can cross on the wire, so the trailers are
         // ignored and stream 3 is still served.
         return frame(NGHTTP2_HEADERS, kEndHeaders, 1, request_block("POST", "/elsewhere")) +
                data_frames(1, Http2Limits{}.max_discarded_body_bytes + 16384, 0) +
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
         // No body is ended or answered, so the bytes pile up: 100 times 65000 is 6500000. Each
         // body stays under HTTP/2's default stream window of 65535, so it is the connection's
         // window that overflows.
         return repeated(100, [](std::uint32_t id) {
           return frame(NGHTTP2_HEADERS, kEndHeaders, id, request_block("POST", "/body")) +
                  data_frames(id, 65000, 0);
         });
       },
       true, true, NGHTTP2_FLOW_CONTROL_ERROR, {},
       [](RawPeer& peer) { EXPECT_LE(peer.most_buffered_body_bytes(), Http2Limits{}.max_buffered_body_bytes); }},
      {"too many open streams",
       [] {
         // None of these requests is ended, so all would stay open; those over the limit are reset
         // one by one and the connection goes on.
         return repeated(300, [](std::uint32_t id) {
           return frame(NGHTTP2_HEADERS, kEndHeaders, id, request_block("POST", "/body"));
         });
       },
       true, false, std::nullopt, {},
       [](RawPeer& peer) {
         EXPECT_EQ(peer.connection().open_streams(), Http2Limits{}.max_concurrent_streams);
         EXPECT_EQ(peer.count(NGHTTP2_RST_STREAM), 300 - Http2Limits{}.max_concurrent_streams);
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
    EXPECT_LE(peer.most_open_streams(), Http2Limits{}.max_concurrent_streams);
    EXPECT_EQ(LogCapture::instance().take(), warns(c.warnings));
    if (c.check) c.check(peer);
  }
}

// A frame on a stream the client can no longer send on. The streams it has
// ended itself (END_STREAM, or its own RST_STREAM) and those it skipped are
// closed to it: DATA or HEADERS there ends the connection with STREAM_CLOSED.
// Frames on a stream the server reset may still be in flight and are ignored.
struct ClosedStreamCase {
  const char* name;
  std::function<void(RawPeer&)> before;  // what the client sends first, and the replies
  std::string late;                       // then, at once
  std::optional<std::uint32_t> goaway;    // nothing: the frames are ignored and the connection serves on
};

// bytes must complete exactly one body request, on stream_id. A failed ASSERT leaves only this
// function; the caller goes on.
void send_and_answer_body(RawPeer& peer, std::uint32_t stream_id, std::string_view bytes) {
  peer.send(bytes);
  auto requests = peer.connection().take_body_requests();
  ASSERT_EQ(requests.size(), 1u);
  peer.connection().submit_reply(static_cast<std::int32_t>(stream_id), Reply{200, {}, "ok"});
  peer.read();
  ASSERT_EQ(peer.frames_on(stream_id, NGHTTP2_DATA).size(), 1u);
}

TEST_F(Http2ConnectionTest, FramesOnClosedAndHalfClosedStreamsAreStreamClosedErrors) {
  const std::string get_echo = frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 1, request_block("GET", "/echo"));
  const std::string post_body = frame(NGHTTP2_HEADERS, kEndHeaders, 1, request_block("POST", "/body"));
  const std::string trailers = frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 1, literal("x-trailer", "t"));
  const std::string data_end = frame(NGHTTP2_DATA, kEndStream, 1, "x");
  const std::string data = frame(NGHTTP2_DATA, 0, 1, "x");
  const auto sends = [](std::string bytes) { return [bytes](RawPeer& peer) { peer.send(bytes); }; };
  const auto replied = [&](RawPeer& peer) {
    peer.send(get_echo);
    ASSERT_EQ(peer.frames_on(1, NGHTTP2_DATA).size(), 1u);
  };
  const std::uint32_t closed = NGHTTP2_STREAM_CLOSED;
  // Two rows mark the edges of the rule: a stream above the highest id used is idle, not closed,
  // and DATA there is a PROTOCOL_ERROR; WINDOW_UPDATE, PRIORITY and RST_STREAM may arrive after a
  // close and are ignored. The PRIORITY payload is 5 bytes, a 4-byte dependency and a 1-byte
  // weight.
  const std::vector<ClosedStreamCase> cases = {
      {"DATA with END_STREAM after END_STREAM and the reply", replied, data_end, closed},
      {"HEADERS after END_STREAM and the reply", replied, trailers, closed},
      {"DATA after the client's reset", sends(post_body + rst_stream(1, NGHTTP2_CANCEL)), data, closed},
      {"HEADERS after the client's reset", sends(post_body + rst_stream(1, NGHTTP2_CANCEL)), trailers, closed},
      {"DATA after the client's reset, in the same read", sends(""),
       post_body + rst_stream(1, NGHTTP2_CANCEL) + data, closed},
      {"DATA after the reply to a whole body ended the stream",
       [&](RawPeer& peer) { send_and_answer_body(peer, 1, post_body + data_end); }, data, closed},
      {"DATA after an early reply and the client's END_STREAM",
       sends(frame(NGHTTP2_HEADERS, kEndHeaders, 1, request_block("POST", "/elsewhere")) + data_end), data, closed},
      {"DATA while half-closed (remote), before the reply",
       sends(frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 1, request_block("POST", "/body"))), data, closed},
      {"DATA on a stream id it skipped",
       sends(frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 3, request_block("GET", "/echo"))), data, closed},
      {"DATA on an idle stream", sends(""), data, NGHTTP2_PROTOCOL_ERROR},
      {"DATA on a stream the server reset",
       sends(frame(NGHTTP2_HEADERS, kEndHeaders, 1, request_block("POST", "/elsewhere")) +
             data_frames(1, Http2Limits{}.max_discarded_body_bytes + 16384, 0)),
       data + data_end, std::nullopt},
      {"WINDOW_UPDATE, PRIORITY and RST_STREAM after the close", replied,
       frame(NGHTTP2_WINDOW_UPDATE, 0, 1, u32(1024)) + frame(NGHTTP2_PRIORITY, 0, 1, u32(0) + '\x0f') +
           rst_stream(1, NGHTTP2_CANCEL),
       std::nullopt},
  };
  // The late frames in one read, then a byte a read, so that frame heads
  // are split between reads.
  for (const std::size_t piece_size : {std::size_t{4096}, std::size_t{1}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece_size));
      RawPeer peer(endpoint_);
      c.before(peer);
      // If the opening frames had already ended the connection, the late ones would prove nothing.
      ASSERT_FALSE(peer.ended());
      peer.send(c.late, true, piece_size);
      if (c.goaway) {
        EXPECT_TRUE(peer.ended());
        EXPECT_EQ(peer.goaway_code(), c.goaway);
        continue;
      }
      EXPECT_FALSE(peer.ended());
      // A reply on a new stream shows that ignoring the late frames left the session usable.
      peer.send(frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 5, request_block("GET", "/echo")));
      EXPECT_EQ(peer.frames_on(5, NGHTTP2_HEADERS).size(), 1u);
      EXPECT_EQ(peer.goaway_code(), std::nullopt);
    }
  }
}

TEST_F(Http2ConnectionTest, ClosedStreamsJoinIntoRunsAndOnlyTheOldestRunsAreForgotten) {
  {
    // Streams closed out of order, 1024 of them, are still one run.
    RawPeer peer(endpoint_);
    std::uint32_t next_id = 1;
    for (int batch = 0; batch < 8; ++batch) {
      // repeated() starts again at 1 for each batch, so its id is ignored and next_id runs on over
      // all 8.
      peer.send(repeated(Http2Limits{}.max_concurrent_streams, [&](std::uint32_t) {
        const std::uint32_t id = std::exchange(next_id, next_id + 2);
        return frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, id, request_block("POST", "/body"));
      }));
      const auto requests = peer.connection().take_body_requests();
      ASSERT_EQ(requests.size(), Http2Limits{}.max_concurrent_streams);
      // Requests at even positions are answered first, then the odd ones: each batch first closes
      // with gaps and then fills them.
      for (const std::size_t first : {0, 1}) {
        for (std::size_t i = first; i < requests.size(); i += 2) {
          peer.connection().submit_reply(requests[i].stream_id, Reply{200, {}, "ok"});
        }
        peer.read();
      }
    }
    ASSERT_EQ(peer.connection().open_streams(), 0u);
    // Stream 1 is the oldest. It is still known as closed only if the 1024 streams take up one run
    // and not many.
    peer.send(frame(NGHTTP2_DATA, 0, 1, "x"));
    EXPECT_EQ(peer.goaway_code(), static_cast<std::uint32_t>(NGHTTP2_STREAM_CLOSED));
  }
  {
    // Runs kept apart by streams we reset: past the bound the oldest go, and
    // frames on them are ignored, as on the streams we reset.
    const Http2Limits short_body{.head_timeout = 10s, .body_timeout = 5s, .idle_timeout = 60s};
    RawPeer peer(endpoint_, short_body);
    std::vector<std::uint32_t> closed;
    std::uint32_t next_id = 1;
    // 12 more than the bound, so the runs at index 0 to 11 are the ones forgotten.
    const std::size_t runs = Http2Limits{}.remembered_closed_runs + 12;
    while (closed.size() < runs) {
      // At most 70 waiting streams are open at a time, so with the one being answered they stay
      // below max_concurrent_streams.
      for (int i = 0; i < 70 && closed.size() < runs; ++i) {
        // Each pair puts a stream the server will reset next to one the client ended; the first
        // keeps neighbouring closed streams from joining into one run.
        const std::uint32_t waiting = std::exchange(next_id, next_id + 2);
        closed.push_back(std::exchange(next_id, next_id + 2));
        peer.send(frame(NGHTTP2_HEADERS, kEndHeaders, waiting, request_block("POST", "/body")) +
                  frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, closed.back(), request_block("GET", "/echo")));
      }
      peer.advance(5s);  // the bodies never come: those streams are reset
    }
    ASSERT_EQ(peer.connection().open_streams(), 0u);
    // Index 11 is the last one forgotten and 12 the first one kept. The ignored frame has to be
    // tried first, since the other ends the connection.
    peer.send(frame(NGHTTP2_DATA, 0, closed[11], "x"));
    EXPECT_FALSE(peer.ended());
    peer.send(frame(NGHTTP2_DATA, 0, closed[12], "x"));
    EXPECT_EQ(peer.goaway_code(), static_cast<std::uint32_t>(NGHTTP2_STREAM_CLOSED));
  }
}

struct EarlyReplyCase {
  const char* name;
  std::string block;
  std::optional<std::string> status;  // the reply due before any of the body, if any
};

TEST_F(Http2ConnectionTest, HeadRefusedOnItsOwnIsAnsweredBeforeTheBody) {
  // The length limit comes before the endpoint's own answer, so a head that fails on both gets 413
  // and not 404. The limit itself is allowed, one byte more is not; the huge value is the largest
  // signed 64-bit number.
  const std::vector<EarlyReplyCase> cases = {
      {"refused by the endpoint", request_block("POST", "/elsewhere"), "404"},
      {"declared length over the limit",
       request_block("POST", "/body") + literal("content-length", std::to_string(kMaxRequestBodyBytes + 1)), "413"},
      {"declared length over the limit, on a head the endpoint would refuse",
       request_block("POST", "/elsewhere") + literal("content-length", std::to_string(kMaxRequestBodyBytes + 1)),
       "413"},
      {"declared length far over the limit",
       request_block("POST", "/body") + literal("content-length", "9223372036854775807"), "413"},
      {"declared length at the limit",
       request_block("POST", "/body") + literal("content-length", std::to_string(kMaxRequestBodyBytes)),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(endpoint_);
    // Neither END_STREAM nor DATA is sent, so a reply can only come from the head.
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
  // The body time is far longer than the idle time, so in the row that uses this the idle limit is
  // the one that bites.
  const Http2Limits long_body{.head_timeout = seconds(10), .body_timeout = seconds(3600), .idle_timeout = seconds(60)};
  // Sent halfway, at 30s, this moves the idle limit to 90s, so at 60s only the limit of stream 1
  // can fire.
  const std::string other_request =
      frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 3, request_block("GET", "/echo"));
  // With an initial window of 0 the reply's HEADERS can go out but its DATA cannot, which holds
  // the stream open.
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
    // For 10s the steps are 5, 4 and 1: nothing at 9s, the frame at 10s. seconds divide as whole
    // numbers, so due has to be even.
    peer.advance(c.due / 2 - seconds(1));
    EXPECT_TRUE(peer.frames_on(c.stream_id, c.type).empty());
    EXPECT_FALSE(peer.ended());
    peer.advance(seconds(1));
    const auto sent = peer.frames_on(c.stream_id, c.type);
    // ADD_FAILURE with continue lets the other rows run; an ASSERT would leave the test.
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

TEST_F(Http2ConnectionTest, AQuietConnectionGivesNghttp2sBuffersBackAndTheyServeTheNextRequest) {
  RawPeer peer(endpoint_);
  // The second turn starts with the buffers given back, and shows that a request then still gets
  // its whole reply.
  for (const std::uint32_t stream_id : {1u, 3u}) {
    SCOPED_TRACE(stream_id);
    peer.send(frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, stream_id, request_block("GET", "/echo")));
    const auto data = peer.frames_on(stream_id, NGHTTP2_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]->payload, "GET /echo");
    EXPECT_GT(peer.connection().resident_buffer_bytes(), 0u);
    peer.advance(50ms);
    EXPECT_GT(peer.connection().resident_buffer_bytes(), 0u) << "given back while the connection was busy";
    // 100ms of quiet in all: the buffers are kept at 50ms and gone at 100ms.
    peer.advance(50ms);
    EXPECT_EQ(peer.connection().resident_buffer_bytes(), 0u);
  }
}

TEST_F(Http2ConnectionTest, ProgressAndRunningBodyPhasesPutOffTheIdleLimit) {
  RawPeer peer(endpoint_);
  peer.send(frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 1, request_block("POST", "/body")));
  ASSERT_EQ(peer.connection().take_body_requests().size(), 1u);
  // The request has been taken but not answered, so an hour, far past the 60s idle limit, does not
  // end the connection.
  peer.advance(seconds(3600));  // the body phase runs here, however long
  EXPECT_FALSE(peer.ended());
  peer.connection().submit_reply(1, Reply{200, {}, "ok"});
  peer.read();
  // 59s, a request, 59s more: 118s since the reply but only 59s since the last progress. One more
  // second makes 60 and ends it.
  peer.advance(seconds(59));
  peer.send(frame(NGHTTP2_HEADERS, kEndHeaders | kEndStream, 3, request_block("GET", "/echo")));
  peer.advance(seconds(59));
  EXPECT_FALSE(peer.ended());
  peer.advance(seconds(1));
  EXPECT_TRUE(peer.ended());
  EXPECT_EQ(peer.goaway_code(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

}  // namespace
}  // namespace quenby
