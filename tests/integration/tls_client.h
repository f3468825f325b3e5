#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace quenby::test {

// A bare TLS connection to the service for byte-level tests: what curl
// will not send (malformed heads, slow or silent clients, a preface after
// ALPN http/1.1).
class TlsClient {
 public:
  // From source_ip (a loopback address) when given.
  explicit TlsClient(int port, const char* alpn = nullptr, const char* source_ip = nullptr);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return ssl_ != nullptr; }
  std::string negotiated_alpn() const;
  // The serial number of the certificate the service sent, in hexadecimal.
  std::string peer_serial() const;
  bool send(const std::string& bytes);
  // Each text in a TLS record of its own, all of them in one TCP segment,
  // so that the server's TLS reads them ahead together.
  bool send_records(const std::vector<std::string>& records);
  // Reads until the peer closes or the limit passes; the bytes read so far.
  std::string read_until_close(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Reads at least n bytes (or until close or limit).
  std::string read_some(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Sends TLS 1.3 KeyUpdates, and nothing else, as fast as it can until the
  // server closes the connection or the limit passes.
  struct KeyUpdateFlood {
    long updates = 0;  // sent before the close, or in all
    bool closed = false;
    std::chrono::milliseconds took{0};
  };
  KeyUpdateFlood flood_key_updates(std::chrono::milliseconds limit);
  // True when the server closed the connection within the limit.
  bool closed_within(std::chrono::milliseconds limit);
  // True when the server closed the TCP connection itself within the limit,
  // whatever TLS said before.
  bool tcp_closed_within(std::chrono::milliseconds limit);

 private:
  // Reads (through TLS, or the bare socket) until the end or the limit.
  bool ends_within(std::chrono::milliseconds limit, bool through_tls);

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  UniqueFd fd_;
};

// A plain TCP connection that never speaks, from source_ip when given;
// owns nothing when it could not be made.
UniqueFd connect_tcp(int port, const char* source_ip = nullptr);

}  // namespace quenby::test
