/*
 * Judges a send request in two stages: the head is checked without the body, and the first failed
 * check decides the refusal. Decoding then yields either the request or a refusal carrying the
 * decoder's text.
 */
#include "http/send_route.h"

#include "http/content_type.h"
#include "http/send_request_decoder.h"

namespace quenby {

namespace {

constexpr std::string_view kSendSegment = "send";

// "/send", "/send/" and "/send/anything" match; nothing is decoded or folded.
bool first_segment_is_send(std::string_view path) {
  // Only one slash is dropped, so "//send" has an empty first segment and does not match.
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.substr(0, path.find('/')) == kSendSegment;
}

}  // namespace

std::optional<RequestRefusal> check_send_head(const RequestHead& head) {
  if (head.method != "POST") return RequestRefusal{RefusalKind::MethodNotPost, {}};
  if (!first_segment_is_send(head.path)) return RequestRefusal{RefusalKind::NoSuchRoute, {}};
  if (head.content_type && !is_json_content_type(*head.content_type)) {
    return RequestRefusal{RefusalKind::UnsupportedContentType, {}};
  }
  return std::nullopt;
}

std::variant<SendRequest, RequestRefusal> decode_send_body(std::string_view body) {
  auto decoded = decode_send_request(body);
  if (!decoded) return RequestRefusal{RefusalKind::BodyUndecodable, std::move(decoded).failure().text};
  return std::move(decoded).value();
}

}  // namespace quenby
