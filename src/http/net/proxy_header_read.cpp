#include "http/net/proxy_header_read.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>
#include <variant>

#include "http/proxy_header.h"
#include "logging/logger.h"

namespace quenby {

namespace {

// The socket's receive low-water mark while we wait for a header's next
// bytes: readiness then means that many bytes, or the end of the stream,
// so a wait never wakes for bytes already seen. Back to 1 at the end.
// A socket the deadline closed is left alone: its number may be another
// connection's by then.
class LowWaterMark {
 public:
  explicit LowWaterMark(TcpSocket& socket) : socket_(socket) {}
  ~LowWaterMark() {
    if (raised_) set(1);
  }
  LowWaterMark(const LowWaterMark&) = delete;
  LowWaterMark& operator=(const LowWaterMark&) = delete;
  void set(std::size_t bytes) {
    if (!socket_.is_open()) return;
    const int value = static_cast<int>(bytes);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
    raised_ = bytes > 1;
  }

 private:
  TcpSocket& socket_;
  bool raised_ = false;
};

// Whether the peer has ended its side, whatever bytes still wait.
bool peer_ended(TcpSocket& socket) {
  pollfd p{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

asio::awaitable<std::optional<SocketAddress>> read_proxy_header(TcpSocket& socket, const SocketAddress& peer,
                                                                bool trusted) {
  // Peeked, not read, until the header's length is known: what follows it
  // is the TLS stream's.
  std::string seen(kProxyHeaderMaxBytes, '\0');
  std::size_t had = 0;
  LowWaterMark mark(socket);
  for (bool waited = false;; waited = true) {
    if (!socket.is_open()) co_return std::nullopt;
    const ssize_t n = ::recv(socket.native_handle(), seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return std::nullopt;
    const std::size_t size = n < 0 ? had : static_cast<std::size_t>(n);
    if (waited && n > 0 && size == had) {
      // Woken with nothing new: the peer's end of stream mid-header, or a
      // wake-up for bytes the last look already saw; only the first ends it.
      if (peer_ended(socket)) co_return std::nullopt;
    }
    had = size;
    const std::string_view bytes(seen.data(), size);

    std::size_t wanted = size + 1;
    if (!trusted) {
      switch (proxy_header_start(bytes)) {
        case ProxyHeaderStart::No: co_return peer;
        case ProxyHeaderStart::Yes:
          log_warn_throttled(WarnKind::ProxyHeaderUntrusted,
                             "PROXY protocol header from a peer not in QUENBY_TRUSTED_PROXIES; connection closed");
          co_return std::nullopt;
        case ProxyHeaderStart::Undecided: break;
      }
    } else {
      const ProxyHeaderParse parsed = parse_proxy_header(bytes);
      if (const auto* invalid = std::get_if<ProxyHeaderInvalid>(&parsed)) {
        log_debug([&] { return std::string("connection error: PROXY header: ") + std::string(invalid->reason); });
        co_return std::nullopt;
      }
      if (const auto* header = std::get_if<ProxyHeader>(&parsed)) {
        // The header's bytes are all in the socket: one read takes them.
        std::size_t taken = 0;
        while (taken < header->length) {
          const ssize_t r = ::recv(socket.native_handle(), seen.data(), header->length - taken, MSG_DONTWAIT);
          if (r <= 0 && !(r < 0 && errno == EINTR)) co_return std::nullopt;
          if (r > 0) taken += static_cast<std::size_t>(r);
        }
        co_return header->source ? header->source->unmapped() : peer;
      }
      wanted = std::get<ProxyHeaderIncomplete>(parsed).at_least;
    }

    mark.set(wanted);
    const auto [ec] = co_await socket.async_wait(TcpSocket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

}  // namespace quenby
