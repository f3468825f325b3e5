#pragma once

#include <openssl/types.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "http/net/limits.h"

namespace quenby {

namespace asio = boost::asio;

// What a read fails with once the peer has sent too many records without data.
const boost::system::error_category& tls_stream_category();
inline boost::system::error_code record_flood_error() { return {1, tls_stream_category()}; }

// A connection's socket runs on one executor, held in polymorphic form (Beast's
// composed operations want that form).
using ConnectionExecutor = asio::any_io_executor;
using TcpSocket = asio::ip::tcp::socket;

// The server side of TLS on one accepted socket. OpenSSL reads and writes the
// socket's descriptor itself, and the stream waits on the socket whenever it
// wants more (a wait for input receives a little of it), so no record is
// copied through a memory BIO pair and an idle connection holds no record
// buffers (the context releases them). The stream offers
// what Beast and asio::async_write need of a stream, plus the handshake and
// the close: at most one read and one write at a time, all on the socket's
// executor. Once the socket is closed (a deadline, say), OpenSSL is never
// handed the descriptor again, since its number may already be another
// connection's.
//
// A peer can make OpenSSL handle records that carry no data (TLS 1.3
// KeyUpdates, alerts, empty records), each one costing a key derivation or
// more, for as long as it keeps sending them. So after the handshake at most
// TlsLimits::max_records_without_data of them may come between two reads
// that return data; the next one fails the connection with
// record_flood_error(). And since OpenSSL handles whatever the socket holds
// before it returns, a receive takes at most TlsLimits::receive_bytes, and a
// read that has handled TlsLimits::records_per_turn records goes back through
// the scheduler before it takes more, so that the thread's other connections
// get their turn.
class TlsStream {
 public:
  using executor_type = TcpSocket::executor_type;

  // What one call into OpenSSL came to: done (with an error or a byte
  // count), or waiting for the socket to be readable or writable. Not a
  // Result: waiting is no failure, and the error is the Asio error code that
  // the stream's completion handlers are given.
  enum class Want { Nothing, Read, Write };
  struct Attempt {
    Want want = Want::Nothing;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };

  TlsStream(TcpSocket socket, SSL_CTX* context, const TlsLimits& limits = {});
  // Frees the TLS state as closed by us, whether or not our close_notify got
  // out, unless TLS itself failed: OpenSSL drops the session from the
  // server's cache otherwise, and the client could not resume it.
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  TcpSocket& next_layer() { return socket_; }
  bool has_buffered_input() const;
  // The connection's TLS state, to read what the handshake agreed on.
  SSL* native_handle() const { return ssl_; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return start<false>([](TlsStream& s) { return s.try_handshake(); }, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const asio::mutable_buffer buffer = first_buffer<asio::mutable_buffer>(buffers);
    return start<true>([buffer](TlsStream& s) { return s.try_read(buffer); }, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const asio::const_buffer buffer = first_buffer<asio::const_buffer>(buffers);
    return start<true>([buffer](TlsStream& s) { return s.try_write(buffer); }, std::forward<Token>(token));
  }

  // Completes once a read would find something: bytes OpenSSL holds, or the
  // socket readable. Lets an idle connection wait without holding buffers.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return start<false>(
        [woken = false](TlsStream& s) mutable {
          if (woken || s.has_buffered_input()) return Attempt{};
          woken = true;
          return Attempt{Want::Read, {}, 0};
        },
        std::forward<Token>(token));
  }

  // The same wait for a plain handler(error_code), called from the
  // scheduler, never inside this call. No composed operation: a connection
  // that waits between requests holds the handler and asio's receive alone.
  template <class Handler>
  void wait_readable(Handler handler) {
    if (has_buffered_input()) {
      asio::post(socket_.get_executor(), [handler = std::move(handler)]() mutable { handler(boost::system::error_code{}); });
      return;
    }
    // Waiting for input receives it, as the operations below do.
    socket_.async_receive(
        asio::buffer(staged_),
        asio::bind_allocator(ExactAllocator<void>(),
                             [this, handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                               staged_begin_ = 0;
                               staged_end_ = n;
                               turn_records_ = 0;  // back from the scheduler
                               // OpenSSL meets the end of the stream on its next read.
                               if (ec == asio::error::eof) ec = {};
                               handler(ec);
                             }));
  }

  // One read that never waits: some bytes, or Want::Read when no whole record
  // has come yet, or when this turn's records are spent (the caller's wait
  // then yields first).
  Attempt read_now(asio::mutable_buffer buffer) {
    if (!socket_.is_open()) return {Want::Nothing, asio::error::bad_descriptor, 0};
    if (turn_spent()) return {Want::Read, {}, 0};
    return try_read(buffer);
  }

  // One write that never waits: all, some or none of the bytes sent (TLS
  // records are whole or retried as they were).
  Attempt write_now(asio::const_buffer buffer) {
    return socket_.is_open() ? try_write(buffer) : Attempt{Want::Nothing, asio::error::bad_descriptor, 0};
  }

  // Sends our close_notify if the socket takes it at once, and waits for nothing.
  void send_close_notify();

  // Sends our close_notify and waits for the peer's (bounded by the caller's deadline).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<false>([](TlsStream& s) { return s.try_shutdown(); }, std::forward<Token>(token));
  }

 private:
  Attempt try_handshake();
  Attempt try_read(asio::mutable_buffer buffer);
  Attempt try_write(asio::const_buffer buffer);
  Attempt try_shutdown();
  // Reads OpenSSL's verdict on a call that returned result, and leaves the
  // thread's error queue empty for the next connection on this thread.
  Attempt outcome(int result, std::size_t bytes);

  // Gives a wait's operation a block of its own size. asio hands a freed
  // block to the next operation that fits in it, so a wait that lasts as
  // long as the connection is idle could keep a block of a larger
  // operation from the request before.
  template <class T>
  struct ExactAllocator {
    using value_type = T;
    ExactAllocator() = default;
    template <class U>
    ExactAllocator(const ExactAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
    template <class U>
    bool operator==(const ExactAllocator<U>&) const noexcept {
      return true;
    }
  };

  // A read or a write of some bytes uses the first buffer that has room.
  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  // Retries one kind of call until OpenSSL has what it wants. Never completes
  // inside the initiating call: a result at once is posted.
  template <class Try, bool kWithBytes>
  class Operation {
   public:
    Operation(TlsStream& stream, Try attempt) : stream_(stream), try_(std::move(attempt)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code waited = {}) {
      if (state_ == State::Posted) return complete(self, result_.ec);
      if (state_ == State::Starting && stream_.turn_spent()) {
        // Others on this thread go first.
        state_ = State::Yielding;
        asio::post(stream_.socket_.get_executor(), std::move(self));
        return;
      }
      if (state_ != State::Starting) stream_.turn_records_ = 0;  // back from the scheduler
      if (state_ == State::Waiting && waited) {
        result_.bytes = 0;
        return complete(self, waited);
      }
      const bool initial = state_ == State::Starting;
      result_ = stream_.socket_.is_open() ? try_(stream_)
                                          : Attempt{Want::Nothing, asio::error::bad_descriptor, 0};
      if (result_.want == Want::Read && !stream_.has_staged_input()) {
        // Waiting for input receives it: asio tries the socket at once and
        // otherwise queues the read, with no readiness registration to change.
        state_ = State::Waiting;
        stream_.socket_.async_receive(asio::buffer(stream_.staged_), std::move(self));
        return;
      }
      if (result_.want != Want::Nothing) {
        state_ = State::Waiting;
        stream_.socket_.async_wait(result_.want == Want::Read ? TcpSocket::wait_read : TcpSocket::wait_write,
                                   std::move(self));
        return;
      }
      if (!initial) return complete(self, result_.ec);
      state_ = State::Posted;
      asio::post(stream_.socket_.get_executor(), std::move(self));
    }

    // A wait that received: the bytes are OpenSSL's to take. The end of the
    // stream is not an error yet: OpenSSL meets it on its next read and tells
    // a truncation from a close_notify.
    template <class Self>
    void operator()(Self& self, boost::system::error_code waited, std::size_t received) {
      stream_.staged_begin_ = 0;
      stream_.staged_end_ = received;
      if (waited == asio::error::eof) waited = {};
      (*this)(self, waited);
    }

   private:
    template <class Self>
    void complete(Self& self, boost::system::error_code ec) {
      if constexpr (kWithBytes) {
        self.complete(ec, result_.bytes);
      } else {
        self.complete(ec);
      }
    }

    enum class State { Starting, Yielding, Waiting, Posted };
    TlsStream& stream_;
    Try try_;
    State state_ = State::Starting;
    Attempt result_;
  };

  template <bool kWithBytes, class Try, class Token>
  auto start(Try attempt, Token&& token) {
    using Signature = std::conditional_t<kWithBytes, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return asio::async_compose<Token, Signature>(Operation<Try, kWithBytes>(*this, std::move(attempt)), token,
                                                 socket_);
  }

  bool has_staged_input() const { return staged_begin_ < staged_end_; }
  bool turn_spent() const { return turn_records_ >= limits_.records_per_turn; }
  // Sends what the handshake wrote while its writes were held; false while
  // some of it is still waiting for room in the socket.
  bool flush_held(Attempt& failed);

  friend struct StreamBio;  // OpenSSL's reads and writes of the socket
  friend struct RecordWatch;  // counts the records OpenSSL reads

  TcpSocket socket_;
  SSL* ssl_;
  const TlsLimits limits_;
  bool draining_ = false;  // our close_notify is out, the peer's bytes are dropped
  bool tls_error_ = false;  // a TLS protocol error, after which the session is not to be resumed
  bool established_ = false;  // the handshake is done
  bool flooded_ = false;  // too many records without data: every call fails from now on
  // A handshake call writes its records into held_ and they leave in one
  // send: the four session tickets would otherwise cost a system call each.
  bool holding_writes_ = false;
  // Records read since the stream last came back from the scheduler, and
  // records without data since a read last returned data (or the handshake
  // ended). Small, so that they fit beside the flags.
  std::uint8_t turn_records_ = 0;
  std::uint16_t control_records_ = 0;
  std::string held_;
  // What the last wait for input received, until OpenSSL reads it: a small
  // request's record (an API client's, a preflight) comes whole; what does
  // not fit OpenSSL reads from the socket itself. Held by every connection,
  // idle ones too.
  std::array<unsigned char, 256> staged_;
  std::size_t staged_begin_ = 0;
  std::size_t staged_end_ = 0;
};

}  // namespace quenby
