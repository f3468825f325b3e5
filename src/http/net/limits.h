#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quenby {

// Every bound the network code holds a client to, each with its default and
// the reason for it. main builds the defaults and serve_tls hands them down;
// a test builds a value with shorter times, so that it need not wait for a
// production limit to run out.

using LimitDuration = std::chrono::steady_clock::duration;

// The most request body the protocol layers buffer; beyond it the request is
// refused with 413 rather than read on without bound. The default of both
// protocols' max_body_bytes.
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;

// The listening socket and what each accepted connection may take before it
// speaks a protocol.
struct ConnectionLimits {
  // Connections the kernel completes while the I/O threads are busy: a burst
  // waits here while they take it, a turn at a time (nginx's default).
  int listen_backlog = 511;
  // After an accept failed for want of resources (out of descriptors, say),
  // the wait before the next one; the waiting connections stay in the backlog.
  LimitDuration accept_error_pause = std::chrono::seconds(1);
  // Connections open at once from one source address: far above what a
  // household or an office behind one NAT opens (a browser opens at most 6
  // connections to one host); far below what the service can hold.
  std::size_t per_address = 256;
  // The TLS handshake and the first request head must both arrive within this.
  LimitDuration first_request_timeout = std::chrono::seconds(10);
  // After the last reply, how long the peer's remaining bytes are taken
  // while waiting for it to close too.
  LimitDuration linger_timeout = std::chrono::seconds(2);
};

// A peer can make OpenSSL handle records that carry no data (TLS 1.3
// KeyUpdates, alerts, empty records), each one costing a key derivation or
// more, for as long as it keeps sending them.
struct TlsLimits {
  // Such records between two reads that return data, after the handshake;
  // the next one fails the connection (below 65535: the count is kept in
  // two bytes).
  unsigned max_records_without_data = 32;
  // Records one read handles before it goes back through the scheduler, so
  // that the thread's other connections get their turn (below 255: the
  // count is kept in a byte).
  unsigned records_per_turn = 16;
  // What one receive takes from the socket at most. OpenSSL handles every
  // whole record a receive brought before it asks for more, so this bounds
  // what a turn can be made to handle: about 75 KeyUpdates of 27 bytes. A
  // request rarely comes in a larger record.
  std::size_t receive_bytes = 2048;
};

// What one HTTP/1.1 request may take, in bytes and in time.
struct Http1Limits {
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_target_bytes = 8 * 1024;
  std::size_t max_body_bytes = kMaxRequestBodyBytes;
  // Between requests: from the end of a reply to the end of the next head.
  LimitDuration idle_timeout = std::chrono::seconds(60);
  // From the end of a head to the end of its body.
  LimitDuration body_timeout = std::chrono::seconds(60);
};

struct Http2Limits {
  // A stream's head, from its first HEADERS frame to the end of its header block.
  LimitDuration head_timeout = std::chrono::seconds(10);
  // Its body, from the end of its head to END_STREAM.
  LimitDuration body_timeout = std::chrono::seconds(60);
  // No request or reply moving on: the connection is closed, and a stream
  // whose reply does not move on (the peer's window stays shut) is reset.
  // Body phases that run here do not count as idle.
  LimitDuration idle_timeout = std::chrono::seconds(60);
  // How long the last frames (a GOAWAY, the end of a reply) may take to
  // leave once the connection is closing; never more than idle_timeout.
  LimitDuration flush_timeout = std::chrono::seconds(10);

  std::uint32_t max_concurrent_streams = 128;
  std::size_t max_body_bytes = kMaxRequestBodyBytes;
  // Names plus values of one request head; a bigger head is answered with 431.
  std::size_t max_header_bytes = 16 * 1024;
  // After an early reply the rest of a body is read and dropped, since some
  // clients cannot take a reset before their upload is done; beyond this much
  // the stream is reset with NO_ERROR.
  std::size_t max_discarded_body_bytes = 1024 * 1024;
  // The peer's RST_STREAM frames: a token bucket of this size, refilled at
  // this rate per second, the same as nghttp2's own rapid-reset guard.
  std::uint64_t peer_reset_burst = 1000;
  std::uint64_t peer_reset_rate = 33;
  // Streams we reset because the peer broke the protocol, over the connection's life.
  std::size_t error_reset_limit = 1024;
  // Frames waiting for a peer that does not read; beyond, the connection ends.
  std::size_t max_queued_frames = 4096;
  // nghttp2's own guards, at its defaults, written out because the
  // connection's memory bound rests on them: CONTINUATION frames after one
  // HEADERS, SETTINGS and PING acknowledgements waiting for a peer that does
  // not read, and entries in one SETTINGS frame.
  std::size_t max_continuations = 8;
  std::size_t max_outbound_acks = 1000;
  std::size_t max_settings = 32;
  // A header block (head or trailers) decoded past this many bytes, counted
  // as SETTINGS_MAX_HEADER_LIST_SIZE counts them (32 per field on top), is
  // not decoded further: its cost would grow with the table references, not
  // with the bytes received. The connection ends with COMPRESSION_ERROR.
  std::size_t max_header_list_bytes = 64 * 1024;
  // Request bodies held by one connection, whether still arriving or with
  // their body phase: its receive window, so a peer that keeps to flow
  // control cannot make it hold more, and one that does not gets
  // FLOW_CONTROL_ERROR.
  std::size_t max_buffered_body_bytes = 1024 * 1024;
  // Stream ids skipped by the peer that are remembered, so that a request on
  // one of them later is caught as going backwards.
  std::size_t remembered_id_gaps = 1024;
  // Runs of stream ids the client has closed (its END_STREAM, or its own
  // RST_STREAM), remembered so that DATA or HEADERS on one later is caught.
  // Beyond this many runs the oldest are forgotten, and frames on them are
  // ignored as on a stream we reset.
  std::size_t remembered_closed_runs = 128;
  // The most read from the socket, and written to it, at a time.
  std::size_t read_bytes = 16 * 1024;
  std::size_t write_bytes = 64 * 1024;
};

// A scraper is bounded like any client: it may hold a few connections, each
// with a small head, read and written within a time.
struct MetricsListenerLimits {
  std::size_t head_limit = 8 * 1024;
  // From the connection (or the previous reply) to the end of a request head.
  LimitDuration request_timeout = std::chrono::seconds(10);
  LimitDuration reply_timeout = std::chrono::seconds(10);
  // Past this a new connection closes the keep-alive connection that has
  // waited longest for its next request, or is itself closed at once when
  // none waits so.
  std::size_t max_connections = 16;
};

struct Limits {
  ConnectionLimits connection;
  TlsLimits tls;
  Http1Limits http1;
  Http2Limits http2;
  MetricsListenerLimits metrics;
};

}  // namespace quenby
