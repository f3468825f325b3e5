#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/endpoint.h"
#include "http/net/connection_context.h"

namespace quenby {

// What a session does while a send blocks: told just before the send leaves
// for the blocking pool, and once its reply is back.
class BlockingSpan {
 public:
  virtual void begin() = 0;
  virtual void end() = 0;

 protected:
  ~BlockingSpan() = default;
};

// The body phase of one request, the same for HTTP/1.1 and HTTP/2: the
// endpoint judges the whole body, and a send that passed runs on the blocking
// pool, never on an I/O thread. Resumes on the caller's executor. body must
// outlive the call.
// The send that passed the body phase, on the blocking pool; span (if any)
// is told when it leaves and when its reply is back.
asio::awaitable<Reply> run_pending_send(const ConnectionContext& context, PendingSend pending,
                                        BlockingSpan* span = nullptr);

asio::awaitable<Reply> answer_body(const ConnectionContext& context, const ReadBody& verdict, std::string_view body,
                                   BlockingSpan* span = nullptr);

}  // namespace quenby
