/*
 * Checks how request fields are picked out by name and turned into the RequestHead that an
 * endpoint reads. The same list goes through both storage classes, add() for each field and then
 * head(), and one set of expectations holds for both. The last test ties the rule table to the
 * RequestField enum.
 */
#include "http/request_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quenby {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The head both kinds of storage make of the same fields, which must agree.
template <class Storage>
RequestHead head_from(Storage& storage, const Fields& fields) {
  for (const auto& [name, value] : fields) storage.add(name, value);
  return storage.head();
}

TEST(RequestFields, WhatTheEndpointSees) {
  const Fields fields = {
      {":method", "POST"},
      {":path", "/send?x=1?y"},
      {"Origin", "https://a.example"},
      {"origin", "https://b.example"},
      {"ACCESS-CONTROL-REQUEST-METHOD", "POST"},
      {"access-control-request-headers", "content-type"},
      {"Content-Type", "application/json"},
      {"content-type", "text/plain"},
      {"x-forwarded-for", "192.0.2.1, 192.0.2.2"},
      {"Accept", "*/*"},
      {"X-Forwarded-For", "192.0.2.3"},
      {"x-forwarded-fo", "ignored"},
      {"origin-x", "ignored"},
  };
  // Both storages and the field list outlive the loop, because the heads hold string views, as in
  // forwarded_for.
  RequestFields owned;
  RequestFieldViews viewed;
  for (const RequestHead& head : {head_from(owned, fields), head_from(viewed, fields)}) {
    EXPECT_EQ(head.method, "POST");
    // The path ends at the first question mark, so "/send?x=1?y" gives "/send" and the second one
    // does not matter.
    EXPECT_EQ(head.path, "/send");
    EXPECT_EQ(head.origin, "https://a.example");  // the first of each field read once
    EXPECT_EQ(head.access_control_request_method, "POST");
    EXPECT_EQ(head.access_control_request_headers, "content-type");
    EXPECT_EQ(head.content_type, "application/json");
    // Unlike the fields above, repeated lines are all kept, in the order they came. A line with a
    // comma-separated list stays one entry.
    EXPECT_EQ(head.forwarded_for, (std::vector<std::string_view>{"192.0.2.1, 192.0.2.2", "192.0.2.3"}));
  }
  EXPECT_EQ(owned.first(RequestField::ContentLength), std::nullopt);
}

TEST(RequestFields, AbsentFieldsStayAbsent) {
  RequestFields fields;
  fields.add("content-length", "12");
  const RequestHead head = fields.head();
  // A missing method or path is an empty text, whereas the optional fields below are nullopt.
  EXPECT_EQ(head.method, "");
  EXPECT_EQ(head.path, "");
  EXPECT_EQ(head.origin, std::nullopt);
  EXPECT_EQ(head.content_type, std::nullopt);
  EXPECT_TRUE(head.forwarded_for.empty());
  EXPECT_EQ(fields.first(RequestField::ContentLength), "12");  // looked at, though not by the endpoint
}

TEST(RequestFields, EveryRowIsFoundByItsNameInAnyCase) {
  for (std::size_t row = 0; row < kRequestFieldRules.size(); ++row) {
    std::string upper(kRequestFieldRules[row].name);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // A row's index must equal its enum value: a rule inserted or moved in only one of the two
    // places fails here.
    EXPECT_EQ(request_field_named(kRequestFieldRules[row].name), static_cast<RequestField>(row)) << upper;
    EXPECT_EQ(request_field_named(upper), static_cast<RequestField>(row)) << upper;
  }
  EXPECT_EQ(request_field_named(""), std::nullopt);
  // A valid header name without a row in the table is not found.
  EXPECT_EQ(request_field_named("host"), std::nullopt);
}

}  // namespace
}  // namespace quenby
