#pragma once

#include <cstddef>
#include <string>

#include "http/http_message.h"

namespace quenby {

enum class RefusalKind {
  CrossOriginForbidden,    // detail: the cross-origin policy's reason
  MethodNotPost,
  NoSuchRoute,
  UnsupportedContentType,
  BodyUnreadable,          // detail: the transport's description of the failure
  BodyUndecodable,         // detail: the decoder's message with its position
  BodyTooLarge,            // detail: the limit in bytes, in decimal
};

// Why a request did not reach the handler. detail is used only by the kinds
// marked above and ignored by the others.
struct RequestRefusal {
  RefusalKind kind;
  std::string detail;
};

// The fixed reply of each kind: its status, content-type
// "text/plain; charset=utf-8" and a plain-text body, except for NoSuchRoute,
// which has neither field nor body. Nothing else: the protocol layer adds only
// date and framing.
Reply refusal_reply(const RequestRefusal& refusal);

}  // namespace quenby
