/*
 * Opens a TCP connection to the service on loopback, performs a TLS handshake over it and lets
 * tests send, read and time the close at a low level. A non-null ssl_ marks a finished handshake,
 * and most methods return an empty or false result without it. The socket belongs to fd_ and
 * outlives the TLS state, so the TCP close can still be observed after a failed handshake or a key
 * update flood. Waits are made with poll against one deadline per call.
 */
#include "integration/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/x509.h>

namespace quenby::test {

// The source port stays 0, so the kernel picks one and only the address is fixed. Any failure
// gives an empty UniqueFd, and the socket opened so far is closed on return.
UniqueFd connect_tcp(int port, const char* source_ip) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (source_ip != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // inet_pton returns 0 for malformed text and -1 for a bad family, so only 1 is success.
    if (::inet_pton(AF_INET, source_ip, &source.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      return UniqueFd();
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

TlsClient::TlsClient(int port, const char* alpn, const char* source_ip) {
  fd_ = connect_tcp(port, source_ip);
  if (!fd_) return;
  context_ = SSL_CTX_new(TLS_client_method());
  // Test certificates may be self-signed, which verification would reject before a test could look
  // at them.
  SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  // A read that takes in a TLS 1.3 ticket returns, so that no read waits
  // past its limit for data.
  SSL_CTX_clear_mode(context_, SSL_MODE_AUTO_RETRY);
  SSL* ssl = SSL_new(context_);
  // The SSL object does not take over the descriptor; fd_ still closes it.
  SSL_set_fd(ssl, fd_.get());
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (alpn != nullptr) {
    // ALPN lists carry a length byte before each name: "h2" becomes the bytes 2, 'h', '2'. The
    // name must therefore be shorter than 256 bytes.
    std::string wire(1, static_cast<char>(std::char_traits<char>::length(alpn)));
    wire += alpn;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  if (SSL_connect(ssl) == 1) {
    ssl_ = ssl;
  } else {
    // ssl_ stays null, so connected() is false, while fd_ remains open.
    SSL_free(ssl);
  }
}

// The members are destroyed after this body, so the TLS state goes before the socket closes.
// SSL_shutdown is not called, so the server sees the TCP connection end with no close_notify.
TlsClient::~TlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
}

// Needs a connected client, as ssl_ is not checked here. The name is not NUL-terminated, hence the
// explicit length.
std::string TlsClient::negotiated_alpn() const {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl_, &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

std::string TlsClient::peer_serial() const {
  if (ssl_ == nullptr) return "";
  // get1 hands over a reference that X509_free must give back, whereas the serial number below is
  // borrowed from the certificate and must be converted first.
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (certificate == nullptr) return "";
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
  char* hex = number != nullptr ? BN_bn2hex(number) : nullptr;
  std::string serial = hex != nullptr ? hex : "";
  // OPENSSL_free and BN_free both accept null, so a failed conversion needs no separate path.
  OPENSSL_free(hex);
  BN_free(number);
  X509_free(certificate);
  return serial;
}

bool TlsClient::send(const std::string& bytes) {
  return ssl_ != nullptr && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

bool TlsClient::send_records(const std::vector<std::string>& records) {
  if (ssl_ == nullptr) return false;
  int cork = 1;
  // While corked, the kernel holds back partial segments, so the small records written one by one
  // gather into one.
  if (::setsockopt(fd_.get(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork) != 0) return false;
  bool sent = true;
  // After the first failure no further record is written, but the loop still leads to the
  // uncorking below.
  for (const std::string& record : records) sent = sent && send(record);
  cork = 0;
  // Clearing the option releases what is held. It comes first in the condition so that it runs
  // even when a send failed.
  return ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork) == 0 && sent;
}

std::string TlsClient::read_some(size_t n, std::chrono::milliseconds limit) {
  std::string out;
  // One deadline for the whole call, so a peer that trickles bytes cannot extend it.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (ssl_ != nullptr && out.size() < n) {
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling for them
    // could wait in vain.
    if (SSL_pending(ssl_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    }
    char buffer[16384];
    const int got = SSL_read(ssl_, buffer, sizeof buffer);
    // A record without application data, such as a session ticket, was consumed; go back and poll
    // with the time that is left.
    if (got <= 0 && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) continue;
    if (got <= 0) break;
    // Can go past n: with n = 1 and a 500-byte record, all 500 bytes are returned.
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

std::string TlsClient::read_until_close(std::chrono::milliseconds limit) { return read_some(SIZE_MAX, limit); }

TlsClient::KeyUpdateFlood TlsClient::flood_key_updates(std::chrono::milliseconds limit) {
  KeyUpdateFlood flood;
  if (ssl_ == nullptr || SSL_version(ssl_) != TLS1_3_VERSION) return flood;
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + limit;
  // The records are made in memory and leave in large sends, so that the
  // client is not what limits the rate.
  BIO* made = BIO_new(BIO_s_mem());
  // The SSL object now owns this BIO and frees it in SSL_free. Reading still goes through the
  // socket.
  SSL_set0_wbio(ssl_, made);
  while (!flood.closed && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 64; ++i) {
      // SSL_key_update only schedules the message; SSL_do_handshake writes it into the memory BIO.
      // NOT_REQUESTED means the server is not asked to update its keys in return.
      if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1) break;
      ++flood.updates;
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the BIO is reset only after the send loop.
    const long length = BIO_get_mem_data(made, &data);
    for (long sent = 0; sent < length && !flood.closed;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      // A closed peer gives an error instead of SIGPIPE, and a full socket buffer gives EAGAIN
      // instead of a block that would outlast the limit.
      const ssize_t n =
          ::send(fd_.get(), data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) flood.closed = true;
      sent += n > 0 ? n : 0;
    }
    static_cast<void>(BIO_reset(made));
    // Whatever the server sent (its goodbye) is dropped; its end is a close.
    char sink[4096];
    // Drains without waiting: no data left ends the round, while a return of 0 or a real error
    // marks the connection closed.
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) flood.closed = true;
      break;
    }
  }
  flood.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The TLS state is of no further use: nothing more is sent through it.
  SSL_free(ssl_);
  // connected() is false from here on, but tcp_closed_within still works on the open socket.
  ssl_ = nullptr;
  return flood;
}

bool TlsClient::closed_within(std::chrono::milliseconds limit) { return ends_within(limit, true); }

bool TlsClient::tcp_closed_within(std::chrono::milliseconds limit) { return ends_within(limit, false); }

// Reads and discards data until the stream ends, true, or the deadline passes, false. Through TLS
// a close_notify already counts as the end; on the bare socket it is just more bytes, and only the
// end of TCP or a read error counts.
bool TlsClient::ends_within(std::chrono::milliseconds limit, bool through_tls) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    // Without TLS state, closed_within also falls back to the bare socket.
    const int got = through_tls && ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                                                   : static_cast<int>(::read(fd_.get(), buffer, sizeof buffer));
    if (got <= 0 && through_tls && ssl_ != nullptr && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) continue;
    if (got <= 0) return true;
  }
}

}  // namespace quenby::test
