#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/endpoint.h"
#include "http/net/tls_stream.h"

namespace quenby {

// The body phase of one request, shared by HTTP/1.1 and HTTP/2: decodes the
// body and runs the handler, on the blocking pool when it may block. Resumes
// on the caller's executor.
asio::awaitable<Reply> finish_request(const ConnectionContext& context, const ReadBody& verdict,
                                      std::string_view body);

}  // namespace quenby
