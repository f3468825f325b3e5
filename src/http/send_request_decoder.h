#pragma once

#include <string>
#include <string_view>

#include "result.h"
#include "send/send_request.h"

namespace quenby {

// Decodes a request body into a SendRequest, or returns the description that
// follows "Request body deserialize error: " (e.g. "missing field `address` at line 1 column 2").
//
// The body may hold any bytes. Messages and positions are those of serde_json
// 1.x reading `struct SendRequest { address: String }` from a byte slice.
Result<SendRequest> decode_send_request(std::string_view body);

}  // namespace quenby
