#include "http/net/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quenby {

using boost::system::error_code;

namespace {

int retry_or_fail(BIO* bio, ssize_t n, bool reading) {
  BIO_clear_retry_flags(bio);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (reading) {
      BIO_set_retry_read(bio);
    } else {
      BIO_set_retry_write(bio);
    }
  }
  return static_cast<int>(n);
}

class TlsStreamCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls stream"; }
  std::string message(int) const override { return "too many TLS records without application data"; }
};

long socket_bio_ctrl(BIO*, int command, long, void*) {
  // Writes go straight to the socket, so there is never anything to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

}  // namespace

const boost::system::error_category& tls_stream_category() {
  static const TlsStreamCategory category;
  return category;
}

// Sees every record OpenSSL reads: its header, and in TLS 1.3 the type
// that the encryption hid.
struct RecordWatch {
  static void on_message(int write, int /*version*/, int content_type, const void* bytes, std::size_t size,
                         SSL* /*ssl*/, void* arg) {
    if (write != 0 || size == 0) return;
    TlsStream& stream = *static_cast<TlsStream*>(arg);
    if (content_type == SSL3_RT_HEADER) {
      if (stream.turn_records_ < UINT8_MAX) ++stream.turn_records_;
    } else if (content_type != SSL3_RT_INNER_CONTENT_TYPE) {
      return;
    }
    // A TLS 1.3 record's header says application data whatever it holds;
    // its inner type follows.
    if (*static_cast<const unsigned char*>(bytes) == SSL3_RT_APPLICATION_DATA) return;
    if (stream.control_records_ < UINT16_MAX) ++stream.control_records_;
    if (stream.established_ && stream.control_records_ > stream.limits_.max_records_without_data) stream.flooded_ = true;
  }
};

// A BIO on the stream's socket that never blocks and never raises SIGPIPE,
// whatever the process does with that signal (OpenSSL's own socket BIO uses
// plain read and write). Reads take what a wait received first.
struct StreamBio {
  static TlsStream& stream_of(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int length) {
    TlsStream& stream = stream_of(bio);
    if (stream.holding_writes_) {
      BIO_clear_retry_flags(bio);
      stream.held_.append(data, static_cast<std::size_t>(length));
      return length;
    }
    // Records keep their order: nothing passes what is still held.
    TlsStream::Attempt failed;
    if (!stream.flush_held(failed)) {
      BIO_clear_retry_flags(bio);
      if (failed.want == TlsStream::Want::Write) BIO_set_retry_write(bio);
      errno = failed.ec ? failed.ec.value() : EAGAIN;
      return -1;
    }
    return retry_or_fail(bio, ::send(stream.socket_.native_handle(), data, static_cast<std::size_t>(length),
                                     MSG_NOSIGNAL | MSG_DONTWAIT), false);
  }

  static int read(BIO* bio, char* data, int length) {
    TlsStream& stream = stream_of(bio);
    if (stream.has_staged_input()) {
      BIO_clear_retry_flags(bio);
      const std::size_t n = std::min(static_cast<std::size_t>(length), stream.staged_end_ - stream.staged_begin_);
      std::memcpy(data, stream.staged_.data() + stream.staged_begin_, n);
      stream.staged_begin_ += n;
      return static_cast<int>(n);
    }
    if (stream.flooded_) {
      BIO_clear_retry_flags(bio);
      errno = ECONNABORTED;
      return -1;
    }
    if (stream.turn_spent()) {
      // What the socket holds waits for the next turn.
      BIO_clear_retry_flags(bio);
      BIO_set_retry_read(bio);
      errno = EAGAIN;
      return -1;
    }
    const std::size_t size = std::min(static_cast<std::size_t>(length), stream.limits_.receive_bytes);
    return retry_or_fail(bio, ::recv(stream.socket_.native_handle(), data, size, MSG_DONTWAIT), true);
  }
};

namespace {

const BIO_METHOD* socket_bio_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quenby socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, StreamBio::write);
      BIO_meth_set_read(m, StreamBio::read);
      BIO_meth_set_ctrl(m, socket_bio_ctrl);
    }
    return m;
  }();
  return method;
}

// OpenSSL reads its verdict from the thread's error queue, which must be
// empty before a call. Ours is left empty after every failure, so it is
// cleared only when something else left errors there: clearing walks every
// slot of the queue on each call, a peek does not.
void forget_stale_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
  errno = 0;
}

}  // namespace

TlsStream::TlsStream(TcpSocket socket, SSL_CTX* context, const TlsLimits& limits)
    : socket_(std::move(socket)), ssl_(SSL_new(context)), limits_(limits) {
  const BIO_METHOD* method = socket_bio_method();
  BIO* bio = ssl_ != nullptr && method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);  // every call then fails with "out of memory"
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  // A write of some bytes may send fewer than asked, and its retry may come
  // from another place in memory: asio::async_write and Beast rely on both.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One receive for a whole record, not one for its header and one for the rest.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_msg_callback(ssl_, RecordWatch::on_message);
  SSL_set_msg_callback_arg(ssl_, this);
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr && !tls_error_) SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_SENT_SHUTDOWN);
  SSL_free(ssl_);
}

bool TlsStream::has_buffered_input() const {
  return has_staged_input() || (ssl_ != nullptr && SSL_has_pending(ssl_) == 1);
}

TlsStream::Attempt TlsStream::try_handshake() {
  if (ssl_ == nullptr) return {Want::Nothing, asio::error::no_memory, 0};
  Attempt failed;
  if (!flush_held(failed)) return failed;
  forget_stale_errors();
  holding_writes_ = true;
  const int result = SSL_do_handshake(ssl_);
  holding_writes_ = false;
  Attempt attempt = outcome(result, 0);
  if (result == 1) {
    established_ = true;
    control_records_ = 0;
  }
  if (!flush_held(failed) && !attempt.ec) return failed;
  return attempt;
}

bool TlsStream::flush_held(Attempt& failed) {
  if (held_.empty()) return true;  // every write after the handshake comes this way
  while (!held_.empty()) {
    const ssize_t n = ::send(socket_.native_handle(), held_.data(), held_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      failed = {Want::Write, {}, 0};
      return false;
    }
    if (n < 0) {
      failed = {Want::Nothing, error_code(errno, boost::system::system_category()), 0};
      held_.clear();
      return false;
    }
    held_.erase(0, static_cast<std::size_t>(n));
  }
  std::string().swap(held_);  // an idle connection holds none of it
  return true;
}

TlsStream::Attempt TlsStream::try_read(asio::mutable_buffer buffer) {
  if (ssl_ == nullptr) return {Want::Nothing, asio::error::no_memory, 0};
  if (buffer.size() == 0) return {};
  forget_stale_errors();
  std::size_t n = 0;
  const int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
  if (result == 1 && !flooded_) control_records_ = 0;
  return outcome(result, n);
}

TlsStream::Attempt TlsStream::try_write(asio::const_buffer buffer) {
  if (ssl_ == nullptr) return {Want::Nothing, asio::error::no_memory, 0};
  if (buffer.size() == 0) return {};
  forget_stale_errors();
  std::size_t n = 0;
  const int result = SSL_write_ex(ssl_, buffer.data(), buffer.size(), &n);
  return outcome(result, n);
}

TlsStream::Attempt TlsStream::try_shutdown() {
  if (ssl_ == nullptr) return {Want::Nothing, asio::error::no_memory, 0};
  if (flooded_) {
    // Nothing more is read from this peer, not even its goodbye.
    send_close_notify();
    return {};
  }
  if (!draining_) {
    forget_stale_errors();
    int result = SSL_shutdown(ssl_);
    // 0: our close_notify is out; the second call looks for the peer's.
    if (result == 0) result = SSL_shutdown(ssl_);
    const bool sent = (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0;
    Attempt attempt = outcome(result, 0);
    // A peer still sending (a body we refused, say) would have its bytes
    // answered with a reset on close, which can destroy our reply before it
    // is read: read and drop whatever comes until it closes too.
    if (!sent || attempt.want != Want::Nothing || !attempt.ec || attempt.ec == asio::error::eof) return attempt;
    draining_ = true;
    staged_begin_ = staged_end_ = 0;
  }
  // A few reads a turn, so that a peer that never stops cannot hold the
  // thread past the deadline that bounds this.
  char discarded[4096];
  for (int turn = 0; turn < 16; ++turn) {
    const ssize_t n = ::recv(socket_.native_handle(), discarded, sizeof discarded, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return {};
    if (n < 0) break;
  }
  return {Want::Read, {}, 0};
}

void TlsStream::send_close_notify() {
  if (ssl_ == nullptr || !socket_.is_open() || SSL_in_init(ssl_)) return;
  forget_stale_errors();
  SSL_shutdown(ssl_);
  forget_stale_errors();
}

TlsStream::Attempt TlsStream::outcome(int result, std::size_t bytes) {
  if (flooded_) {
    // Whatever OpenSSL made of it: nothing more is read, and the session is
    // not kept for such a peer.
    tls_error_ = true;
    ERR_clear_error();
    return {Want::Nothing, record_flood_error(), 0};
  }
  if (result > 0) return {Want::Nothing, {}, bytes};
  const int saved_errno = errno;
  Attempt attempt;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      attempt.want = Want::Read;
      break;
    case SSL_ERROR_WANT_WRITE:
      attempt.want = Want::Write;
      break;
    case SSL_ERROR_ZERO_RETURN:
      attempt.ec = asio::error::eof;  // the peer's close_notify
      break;
    case SSL_ERROR_SYSCALL:
      attempt.ec = saved_errno != 0 ? error_code(saved_errno, boost::system::system_category())
                                    : error_code(asio::ssl::error::stream_truncated);
      break;
    default: {
      tls_error_ = true;
      const unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        attempt.ec = asio::ssl::error::stream_truncated;  // closed without a close_notify
      } else {
        attempt.ec = error_code(static_cast<int>(error), asio::error::get_ssl_category());
      }
      break;
    }
  }
  ERR_clear_error();
  return attempt;
}

}  // namespace quenby
