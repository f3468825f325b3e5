#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/endpoint.h"
#include "http/net/http2_memory.h"
#include "http/net/limits.h"
#include "metrics/metrics.h"
#include "result.h"

struct nghttp2_session;

namespace quenby {

// A request whose whole body has arrived: its body phase runs elsewhere and
// its reply comes back through Http2Connection::submit_reply.
struct Http2BodyRequest {
  std::int32_t stream_id = 0;
  AcceptedHead verdict;
  std::string body;
};

// The server side of one HTTP/2 connection as a pure byte transformer: fed
// the bytes read from the peer (starting with the client preface), it yields
// the bytes to write back. Heads are decided on the spot through the
// endpoint; bodies are handed out to be finished asynchronously. Not thread
// safe; knows nothing of sockets, and of time only what tick() tells it.
class Http2Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // metrics counts the refusals made here rather than by the endpoint.
  Http2Connection(const Endpoint& endpoint, const Http2Limits& limits, Metrics& metrics);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // A failure when the connection must be dropped at once, saying why; every
  // call after it fails the same way.
  Result<void> receive(std::string_view bytes);
  // Appends pending output to out until none is left or out holds limit
  // bytes. A failure on a fatal session error, as receive's.
  Result<void> produce_output(std::string& out, std::size_t limit);
  // The requests completed by the bytes received so far, each handed out once.
  std::vector<Http2BodyRequest> take_body_requests();
  // The reply to a request handed out by take_body_requests. Dropped when the
  // stream is gone meanwhile (the peer reset it).
  void submit_reply(std::int32_t stream_id, Reply reply);
  // The stream of a request handed out is still there for its reply: false
  // once the peer reset it or the connection ended it.
  bool awaits_reply(std::int32_t stream_id) const;
  // Ends an idle connection: GOAWAY, then nothing more is read.
  void close_idle();
  // Tells the time, before the calls above; whatever has run out of it is
  // reset, or the connection is closed.
  void tick(Clock::time_point now);
  // When tick() next has something to do; time_point::max() for never.
  Clock::time_point next_deadline() const;

  bool want_read() const;
  bool want_write() const;
  std::size_t open_streams() const { return streams_.size(); }
  // Request body bytes received and not yet released (see Http2Limits::max_buffered_body_bytes).
  std::size_t buffered_body_bytes() const { return held_; }
  // nghttp2's lifelong buffers, in bytes of resident pages: none once the
  // connection has been quiet a moment.
  std::size_t resident_buffer_bytes() const { return memory_.resident_bytes(); }

 private:
  struct Stream;
  struct Callbacks;

  // The nine bytes before every frame's payload, as far as they matter here.
  struct FrameHead {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream_id = 0;
  };

  // Follows the frame boundaries in the bytes received, across reads, so
  // that each frame's head is seen before nghttp2 reads the frame.
  struct FrameScanner {
    std::uint32_t preface_left = 24;  // the client's connection preface comes first
    std::uint32_t payload_left = 0;
    static constexpr std::size_t kHeadBytes = 9;
    std::uint8_t head_size = 0;
    std::array<std::uint8_t, kHeadBytes> head{};
    // Moves at through bytes; true with head_out set when a frame's head
    // ends just before at.
    bool next(std::string_view bytes, std::size_t& at, FrameHead& head_out);
  };

  Result<void> feed(std::string_view bytes);
  // The connection is dropped for good, for why.
  Result<void> drop(std::string why);
  // For DATA or HEADERS: the connection error it deserves when the client
  // can no longer send on its stream (judged on the frames nghttp2 has read).
  // Takes note of a HEADERS frame's new stream id.
  std::optional<std::uint32_t> check_stream_frame(const FrameHead& head);
  bool is_skipped(std::int32_t stream_id) const;
  bool is_closed_by_peer(std::int32_t stream_id) const;
  void remember_closed_by_peer(std::int32_t stream_id);
  Stream* find_stream(std::int32_t stream_id);
  void on_request_head(Stream& stream);
  void on_request_end(Stream& stream);
  // True when the data is kept, holding its share of the connection's window.
  bool on_data(Stream& stream, std::string_view data);
  void drop_body(Stream& stream);
  void answer(Stream& stream, Reply reply);
  void reset(Stream& stream, std::uint32_t error_code);
  void reject_connect_body(Stream& stream);
  void on_peer_reset();
  void on_reset_sent(std::uint32_t error_code);
  void on_ping_ack(const std::uint8_t* payload);
  void on_new_stream_id(std::int32_t stream_id);
  bool on_header_bytes(std::size_t bytes);
  void on_frame_sent(std::int32_t stream_id);
  void release(std::size_t bytes);
  void terminate(std::uint32_t error_code);

  const Endpoint& endpoint_;
  Metrics& metrics_;
  const Http2Limits limits_;
  // Outlives session_, which allocates from it.
  Http2Memory memory_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<Http2BodyRequest> ready_;
  // Body phases handed out and not yet answered, those of reset streams
  // included, with the body bytes each holds.
  std::map<std::int32_t, std::size_t> in_flight_;
  // Body bytes received and not yet given back to the connection's window.
  std::size_t held_ = 0;
  Clock::time_point now_{};
  bool ticked_ = false;
  bool terminated_ = false;
  Clock::time_point last_progress_{};
  // When nghttp2's buffers were last used; none since they were given back.
  std::optional<Clock::time_point> buffers_used_;
  // The highest request stream id seen, and the ids skipped below it.
  std::int32_t highest_stream_id_ = -1;
  // Empty until a gap comes (a deque would hold a 512-byte block from the start).
  std::vector<std::pair<std::int32_t, std::int32_t>> id_gaps_;
  // Ranges of ids, lowest first (see Http2Limits::remembered_closed_runs).
  std::vector<std::pair<std::int32_t, std::int32_t>> closed_by_peer_;
  FrameScanner scanner_;
  std::size_t header_list_bytes_ = 0;
  std::uint64_t reset_tokens_;
  std::uint64_t reset_tokens_second_ = 0;
  std::size_t error_resets_ = 0;
  bool warned_ping_ack_ = false;
  bool warned_peer_resets_ = false;
  bool warned_error_resets_ = false;
  bool warned_connect_ = false;
  std::string failure_;  // why the connection was dropped; empty while it lives
};

}  // namespace quenby
