#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "http/http_message.h"
#include "http/request_refusal.h"
#include "send/send_request.h"

namespace quenby {

// The checks of the send route that need only the head, in their order:
// method POST, first path segment "send", a JSON content type (or none).
std::optional<RequestRefusal> check_send_head(const RequestHead& head);

// Decodes the whole body; a failure is the BodyUndecodable refusal.
std::variant<SendRequest, RequestRefusal> decode_send_body(std::string_view body);

}  // namespace quenby
