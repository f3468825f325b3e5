#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/endpoint.h"
#include "http/net/connection_context.h"
#include "http/net/tls_stream.h"

namespace quenby {

// The handler call that may block (a valid address waits for the lock and the
// wallet), run on the blocking pool. Resumes on the caller's executor.
asio::awaitable<Reply> run_send_off_io_thread(const ConnectionContext& context, const PendingSend& pending);

// The body phase of one request, shared by HTTP/1.1 and HTTP/2: decodes the
// body and runs the handler, on the blocking pool when it may block.
asio::awaitable<Reply> finish_request(const ConnectionContext& context, const ReadBody& verdict,
                                      std::string_view body);

}  // namespace quenby
