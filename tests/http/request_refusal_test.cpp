#include "http/request_refusal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenby {
namespace {

struct RefusalCase {
  const char* name;
  RequestRefusal refusal;
  unsigned status;
  std::optional<std::string> content_type;
  std::string body;
};

class RefusalReply : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalReply, HasItsFixedForm) {
  const RefusalCase& c = GetParam();
  const Reply reply = refusal_reply(c.refusal);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.body);
  if (c.content_type) {
    ASSERT_EQ(reply.fields.size(), 1u);
    EXPECT_EQ(reply.fields[0].name, "content-type");
    EXPECT_EQ(reply.fields[0].value, *c.content_type);
  } else {
    EXPECT_TRUE(reply.fields.empty());
  }
}

const std::string kPlain = "text/plain; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalReply,
    ::testing::Values(
        RefusalCase{"cross_origin", {RefusalKind::CrossOriginForbidden, "origin not allowed"}, 403, kPlain,
                    "CORS request forbidden: origin not allowed"},
        RefusalCase{"method", {RefusalKind::MethodNotPost, ""}, 405, kPlain, "HTTP method not allowed"},
        RefusalCase{"method_ignores_detail", {RefusalKind::MethodNotPost, "GET"}, 405, kPlain,
                    "HTTP method not allowed"},
        RefusalCase{"no_route", {RefusalKind::NoSuchRoute, "/other"}, 404, std::nullopt, ""},
        RefusalCase{"content_type", {RefusalKind::UnsupportedContentType, "text/plain"}, 415, kPlain,
                    "The request's content-type is not supported"},
        RefusalCase{"unreadable", {RefusalKind::BodyUnreadable, "connection reset"}, 400, kPlain,
                    "Request body read error: connection reset"},
        RefusalCase{"undecodable",
                    {RefusalKind::BodyUndecodable, "EOF while parsing a value at line 1 column 0"}, 400,
                    kPlain, "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
        RefusalCase{"undecodable_utf8_detail",
                    {RefusalKind::BodyUndecodable, "invalid type: string \"\u30c4\", expected a string"}, 400,
                    kPlain, "Request body deserialize error: invalid type: string \"\u30c4\", expected a string"},
        RefusalCase{"too_large", {RefusalKind::BodyTooLarge, "65536"}, 413, kPlain,
                    "Request body is too large: the limit is 65536 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenby
