#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>

#include "http/net/connection_deadline.h"
#include "http/net/connections_per_address.h"
#include "http/net/heap_trimmer.h"
#include "http/net/limits.h"
#include "http/net/tls_stream.h"

namespace quenby {

// What an open connection counts against, given back once it has closed.
struct ConnectionHolds {
  HeapTrimmer::Connection open;
  // The source address's slot: the socket's peer's, or the client's that a
  // trusted proxy named.
  ConnectionsPerAddress::Slot slot;
};

// What one connection holds from the handshake to the close. On the heap
// and owned by whatever serves the connection at the time, a coroutine or a
// pending handler, so that an HTTP/1.1 connection between requests is kept
// by its wait alone.
struct ConnectionTransport {
  ConnectionTransport(TcpSocket socket, SSL_CTX* tls, const TlsLimits& tls_limits, ConnectionHolds held)
      : holds(std::move(held)), stream(std::move(socket), tls, tls_limits), deadline(stream.next_layer()) {}

  ConnectionHolds holds;  // first: given back after the socket has closed
  TlsStream stream;
  // After the stream: it lets go of the socket before the socket goes.
  ConnectionDeadline deadline;
};

// The goodbye, unless the deadline has closed the socket already. A
// lingering close takes what the peer still sends until it closes too, but
// for linger at most; without it nothing is left unread, and our
// close_notify goes without waiting for the answer.
void close_connection(std::unique_ptr<ConnectionTransport> transport, std::optional<LimitDuration> linger);

}  // namespace quenby
