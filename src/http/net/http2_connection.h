#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/endpoint.h"

struct nghttp2_session;

namespace quenby {

inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 128;
// Names plus values of one request head; a bigger head is answered with 431.
inline constexpr std::size_t kHttp2MaxHeaderBytes = 16 * 1024;
// After an early reply the rest of a body is read and dropped, since some
// clients cannot take a reset before their upload is done; beyond this much
// the stream is reset with NO_ERROR.
inline constexpr std::size_t kHttp2MaxDiscardedBodyBytes = 1024 * 1024;
// The peer's RST_STREAM frames: a token bucket of this size, refilled at this
// rate per second, the same as nghttp2's own rapid-reset guard.
inline constexpr std::uint64_t kHttp2PeerResetBurst = 1000;
inline constexpr std::uint64_t kHttp2PeerResetRate = 33;
// Streams we reset because the peer broke the protocol, over the connection's life.
inline constexpr std::size_t kHttp2ErrorResetLimit = 1024;
// Frames waiting for a peer that does not read; beyond, the connection ends.
inline constexpr std::size_t kHttp2MaxQueuedFrames = 4096;

// A request whose whole body has arrived: its body phase runs elsewhere and
// its reply comes back through Http2Connection::submit_reply.
struct Http2BodyRequest {
  std::int32_t stream_id = 0;
  ReadBody verdict;
  std::string body;
};

// The server side of one HTTP/2 connection as a pure byte transformer: fed
// the bytes read from the peer (starting with the client preface), it yields
// the bytes to write back. Heads are decided on the spot through the
// endpoint; bodies are handed out to be finished asynchronously. Not thread
// safe; knows nothing of sockets or time.
class Http2Connection {
 public:
  explicit Http2Connection(const Endpoint& endpoint);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // False when the connection must be dropped at once; failure() says why.
  bool receive(std::string_view bytes);
  // Appends pending output to out until none is left or out holds limit
  // bytes. False on a fatal session error.
  bool produce_output(std::string& out, std::size_t limit);
  // The requests completed by the bytes received so far, each handed out once.
  std::vector<Http2BodyRequest> take_body_requests();
  // The reply to a request handed out by take_body_requests. Dropped when the
  // stream is gone meanwhile (the peer reset it).
  void submit_reply(std::int32_t stream_id, Reply reply);
  // Ends an idle connection: GOAWAY, then nothing more is read.
  void close_idle();

  bool want_read() const;
  bool want_write() const;
  std::size_t open_streams() const { return streams_.size(); }
  const std::string& failure() const { return failure_; }

 private:
  struct Stream;
  struct Callbacks;

  Stream* find_stream(std::int32_t stream_id);
  void on_request_head(Stream& stream);
  void on_request_end(Stream& stream);
  void on_data(Stream& stream, std::string_view data);
  void answer(Stream& stream, Reply reply);
  void reset(Stream& stream, std::uint32_t error_code);
  void reject_connect_body(Stream& stream);
  void on_peer_reset();
  void on_reset_sent(std::uint32_t error_code);
  void on_ping_ack(const std::uint8_t* payload);

  const Endpoint& endpoint_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<Http2BodyRequest> ready_;
  // Body phases handed out and not yet answered, those of reset streams included.
  std::size_t in_flight_ = 0;
  std::uint64_t reset_tokens_ = kHttp2PeerResetBurst;
  std::uint64_t reset_tokens_second_ = 0;
  std::size_t error_resets_ = 0;
  bool warned_ping_ack_ = false;
  bool warned_peer_resets_ = false;
  bool warned_error_resets_ = false;
  bool warned_connect_ = false;
  std::string failure_;
};

}  // namespace quenby
