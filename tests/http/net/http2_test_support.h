#pragma once

// What the HTTP/2 tests share: an endpoint whose answers show what reached
// it, a gate to hold a send with, and hand-made frames.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <variant>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/endpoint.h"
#include "send/send_queue.h"

namespace quenby::test {

// Lets a test hold a send at its turn until it says so.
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
// carries the path along), /slow in a send queue behind the gate; /empty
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
    // A fault of the service, in the head's judgement or the body's.
    if (head.path == "/throw") throw std::runtime_error("the endpoint broke");
    if (head.path == "/body" || head.path == "/slow" || head.path == "/throw-body") {
      return AcceptedHead{std::string(head.path)};
    }
    Reply reply;
    reply.status = 404;
    return reply;
  }
  BodyOutcome on_body(const AcceptedHead& verdict, std::string_view body) const override {
    if (verdict.allow_origin == "/slow") return PendingSend(SendRequest{std::string(body)}, verdict.allow_origin);
    if (verdict.allow_origin == "/throw-body") throw std::runtime_error("the endpoint broke");
    return got(body.size());
  }
  std::optional<SendTicket> queue_send(PendingSend&& pending, const std::optional<SocketAddress>&,
                                       std::unique_ptr<SendWaiter> waiter) const override {
    std::unique_ptr<SendQueue::Job> job = std::make_unique<Send>(slow_gate_, std::move(pending), std::move(waiter));
    // A key of its own for each: the stub limits no requester.
    const auto queued = queue_->submit(std::to_string(next_key_++), job);
    if (const auto* ticket = std::get_if<SendQueue::Ticket>(&queued)) return *ticket;
    static_cast<Send&>(*job).waiter->answer(Reply{503, {}, "queue full"});
    return std::nullopt;
  }
  void cancel_send(SendTicket ticket) const override { queue_->cancel(ticket); }

  // Returns once every send queued before has been answered, and so has
  // posted its reply: the wallet's thread then touches no I/O context that
  // a test is about to destroy.
  void wait_idle() const {
    struct Marker final : SendQueue::Job {
      explicit Marker(std::promise<void>& done) : done(done) {}
      void run() override {}
      void answer() override { done.set_value(); }
      void drop() override { done.set_value(); }
      std::promise<void>& done;
    };
    std::promise<void> done;
    std::unique_ptr<SendQueue::Job> job = std::make_unique<Marker>(done);
    if (std::holds_alternative<SendQueue::Ticket>(queue_->submit("idle " + std::to_string(next_key_++), job))) {
      done.get_future().wait();
    }
  }

 private:
  struct Send final : SendQueue::Job {
    Send(const Gate& gate, PendingSend pending, std::unique_ptr<SendWaiter> waiter)
        : gate(gate), size(pending.request.address.size()), waiter(std::move(waiter)) {}
    void run() override { gate.wait(); }
    void answer() override { waiter->answer(got(size)); }
    void drop() override { waiter->dropped(); }
    const Gate& gate;
    std::size_t size;
    std::unique_ptr<SendWaiter> waiter;
  };

  static Reply got(std::size_t body_size) {
    const std::string length = std::to_string(body_size);
    return Reply{200, {{"x-length", length}}, "got " + length};
  }

  const Gate& slow_gate_;
  // Last: its thread ends before the rest goes.
  const std::unique_ptr<SendQueue> queue_ = SendQueue::start().value();
  mutable std::atomic<std::uint64_t> next_key_{0};
};

// ---------------------------------------------------------------------------
// The byte-level connection, driven by hand-made frames.

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id, std::string_view payload) {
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
inline std::string hpack_length(std::size_t value) {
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
inline std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpack_length(name.size()) + std::string(name) + hpack_length(value.size()) +
         std::string(value);
}

inline std::string request_block(std::string_view method, std::string_view path) {
  return literal(":method", method) + literal(":scheme", "https") + literal(":path", path) +
         literal(":authority", "localhost");
}

inline std::string rst_stream(std::uint32_t stream_id, std::uint32_t code) {
  std::string payload;
  for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>(code >> shift);
  return frame(NGHTTP2_RST_STREAM, 0, stream_id, payload);
}

inline std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  return out;
}

inline std::string setting(std::uint16_t id, std::uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + u32(value);
}

// A body in DATA frames of the default largest frame size.
inline std::string data_frames(std::uint32_t stream_id, std::size_t size, std::uint8_t last_flags) {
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
inline std::string hpack_bomb(std::uint32_t stream_id) {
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

inline constexpr std::uint8_t kEndHeaders = NGHTTP2_FLAG_END_HEADERS;
inline constexpr std::uint8_t kEndStream = NGHTTP2_FLAG_END_STREAM;

inline std::uint32_t read_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// Opens the gate when it goes out of scope, so that nothing held behind it
// keeps the server from stopping, whatever assertion ends the test.
struct GateOpener {
  Gate& gate;
  ~GateOpener() { gate.open(); }
};

}  // namespace quenby::test
