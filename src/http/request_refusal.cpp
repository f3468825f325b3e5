#include "http/request_refusal.h"

#include <string>
#include <string_view>
#include <utility>

namespace quenby {
namespace {

Reply plain_text(unsigned status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.fields.push_back({"content-type", "text/plain; charset=utf-8"});
  reply.body = std::move(body);
  return reply;
}

std::string with_detail(std::string_view prefix, const std::string& detail) {
  std::string text;
  text.reserve(prefix.size() + detail.size());
  text.append(prefix);
  text.append(detail);
  return text;
}

}  // namespace

Reply refusal_reply(const RequestRefusal& refusal) {
  switch (refusal.kind) {
    case RefusalKind::CrossOriginForbidden:
      return plain_text(403, with_detail("CORS request forbidden: ", refusal.detail));
    case RefusalKind::MethodNotPost:
      return plain_text(405, "HTTP method not allowed");
    case RefusalKind::NoSuchRoute: {
      Reply reply;
      reply.status = 404;
      return reply;
    }
    case RefusalKind::UnsupportedContentType:
      return plain_text(415, "The request's content-type is not supported");
    case RefusalKind::BodyUnreadable:
      return plain_text(400, with_detail("Request body read error: ", refusal.detail));
    case RefusalKind::BodyUndecodable:
      return plain_text(400, with_detail("Request body deserialize error: ", refusal.detail));
    case RefusalKind::BodyTooLarge:
      return plain_text(413, "Request body is too large: the limit is " + refusal.detail + " bytes");
  }
  // Not reached for a valid kind; a 500 beats undefined behaviour.
  Reply reply;
  reply.status = 500;
  return reply;
}

}  // namespace quenby
