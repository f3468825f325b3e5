#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/endpoint.h"
#include "http/net/connection_context.h"
#include "http/net/tls_stream.h"

namespace quenby {

// How a session follows a queued send; every part may be left out.
struct SendWatch {
  // Set to the send's ticket once it is queued, so that the session can
  // cancel it when its stream goes (Endpoint::cancel_send). Outlives the call.
  SendTicket* ticket = nullptr;
  // The connection's socket, watched while the send waits: a peer that
  // closes or resets it takes the send out of the queue before its turn.
  TcpSocket* socket = nullptr;
};

// The reply to a send whose client went away before its turn: nobody reads it.
Reply abandoned_send_reply();

// The send that passed the body phase, queued for the wallet's thread; the
// reply comes back on the caller's executor as soon as its own run ends.
asio::awaitable<Reply> run_pending_send(const ConnectionContext& context, PendingSend pending, SendWatch watch = {});

// The body phase of one request, the same for HTTP/1.1 and HTTP/2: the
// endpoint judges the whole body, and a send that passed waits for its turn
// off the I/O threads. Resumes on the caller's executor. body must outlive
// the call.
asio::awaitable<Reply> answer_body(const ConnectionContext& context, const AcceptedHead& verdict, std::string_view body,
                                   SendWatch watch = {});

}  // namespace quenby
