/*
 * Ends a connection, either at once or after waiting for the peer's own close.
 */
#include "http/net/connection_transport.h"

namespace quenby {

void close_connection(std::unique_ptr<ConnectionTransport> transport, std::optional<LimitDuration> linger) {
  if (transport->deadline.expired()) return;
  if (!linger) {
    transport->stream.send_close_notify();
    return;
  }
  transport->deadline.expire_after(*linger);
  // Taken before the move into the handler empties transport; the stream itself stays where it is.
  TlsStream& stream = transport->stream;
  stream.async_shutdown([kept = std::move(transport)](const boost::system::error_code&) {});
}

}  // namespace quenby
