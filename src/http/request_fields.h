#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_message.h"

namespace quenby {

// The parts of a request head that anyone here looks at, one row each.
enum class RequestField : std::size_t {
  Method,  // HTTP/2's :method; the request line's method over HTTP/1.1
  Path,    // :path, or the request target; kept without the query
  Origin,
  AccessControlRequestMethod,
  AccessControlRequestHeaders,
  ContentType,
  ContentLength,  // HTTP/2 judges it here; Beast's parser does over HTTP/1.1
  ForwardedFor,
  Count,
};

// How each part is read: its name (lower case, matched without regard to
// case), whether every occurrence counts (a list spread over fields) or only
// the first, and where the endpoint sees it in RequestHead (none: nowhere).
// A field is added here, and nowhere else.
struct RequestFieldRule {
  std::string_view name;
  bool every = false;
  std::optional<std::string_view> RequestHead::*first_slot = nullptr;
  std::vector<std::string_view> RequestHead::*every_slot = nullptr;
};

inline constexpr std::array<RequestFieldRule, static_cast<std::size_t>(RequestField::Count)> kRequestFieldRules{{
    {":method"},
    {":path"},
    {"origin", false, &RequestHead::origin},
    {"access-control-request-method", false, &RequestHead::access_control_request_method},
    {"access-control-request-headers", false, &RequestHead::access_control_request_headers},
    {"content-type", false, &RequestHead::content_type},
    {"content-length"},
    {"x-forwarded-for", true, nullptr, &RequestHead::forwarded_for},
}};

// The row a field name stands for; nothing for a field nobody looks at.
std::optional<RequestField> request_field_named(std::string_view name);

// The fields of one request head as both protocol layers collect them: fed
// each field, name and value, through add(). Text is what holds a value:
// std::string_view when the parser's buffers outlive the head (HTTP/1.1),
// std::string when they do not (HTTP/2's decoder).
template <class Text>
class BasicRequestFields {
 public:
  // One field as received. HTTP/1.1 passes its method and target under the
  // pseudo names, which no HTTP/1.1 field can have (':' is not a token byte).
  void add(std::string_view name, std::string_view value) {
    const std::optional<RequestField> field = request_field_named(name);
    if (!field) return;
    if (*field == RequestField::Path) value = value.substr(0, value.find('?'));
    const std::size_t row = static_cast<std::size_t>(*field);
    if (kRequestFieldRules[row].every) {
      every_.emplace_back(row, value);
    } else if (!first_[row]) {
      first_[row].emplace(value);
    }
  }

  // The first occurrence of a field read only once.
  std::optional<std::string_view> first(RequestField field) const {
    const auto& value = first_[static_cast<std::size_t>(field)];
    if (!value) return std::nullopt;
    return std::string_view(*value);
  }

  // The head as the endpoint sees it; its views point into this object (or,
  // for views, where they point), which must outlive it.
  RequestHead head() const {
    RequestHead head;
    head.method = first(RequestField::Method).value_or(std::string_view());
    head.path = first(RequestField::Path).value_or(std::string_view());
    for (std::size_t row = 0; row < kRequestFieldRules.size(); ++row) {
      const RequestFieldRule& rule = kRequestFieldRules[row];
      if (rule.first_slot != nullptr && first_[row]) head.*rule.first_slot = std::string_view(*first_[row]);
    }
    for (const auto& [row, value] : every_) {
      if (const auto slot = kRequestFieldRules[row].every_slot) (head.*slot).emplace_back(value);
    }
    return head;
  }

 private:
  static constexpr std::size_t kRows = kRequestFieldRules.size();
  std::array<std::optional<Text>, kRows> first_{};
  // The fields read every time, in the order they came: one list for all
  // rows, since a request holds few of them (a stream of HTTP/2 holds this).
  std::vector<std::pair<std::size_t, Text>> every_;
};

using RequestFields = BasicRequestFields<std::string>;
using RequestFieldViews = BasicRequestFields<std::string_view>;

}  // namespace quenby
