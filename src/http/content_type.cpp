#include "http/content_type.h"

#include "http/http_token.h"
#include "policy/text.h"

#include <cstddef>

namespace quenby {
namespace {

// Everything after the ";" that ends the subtype.
bool parameters_are_well_formed(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (s[i] == ' ') {  // spaces before a name
      ++i;
      continue;
    }
    const std::size_t name_start = i;
    while (i < n && is_tchar(s[i])) ++i;
    if (i == n || s[i] != '=' || i == name_start) return false;
    ++i;  // '='

    if (i < n && s[i] == '"') {
      const std::size_t text_start = ++i;
      // The closing quote must follow at least one character; a quote right
      // after the opening one is taken as text.
      while (i < n && !(s[i] == '"' && i > text_start)) {
        if (s[i] == '\t') return false;
        ++i;
      }
      if (i == n) return false;  // unterminated
      ++i;                       // closing quote
      while (i < n && s[i] == ' ') ++i;
      if (i == n) return true;
      if (s[i] != ';') return false;
      ++i;
    } else {
      const std::size_t value_start = i;
      while (i < n && is_tchar(s[i])) ++i;
      if (i == n) return true;  // the last value may be empty
      if (s[i] != ';' || i == value_start) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (char c : value) {
    if (!is_field_value_char(c)) return false;
  }
  value = trim_spaces_and_tabs(value);

  std::size_t i = 0;
  const std::size_t n = value.size();
  while (i < n && is_tchar(value[i])) ++i;
  if (i == 0 || i == n || value[i] != '/') return false;
  const std::string_view type = value.substr(0, i);

  const std::size_t subtype_start = ++i;
  std::size_t subtype_end = std::string_view::npos;  // at the last '+', if any
  while (i < n && is_tchar(value[i])) {
    if (value[i] == '+' && i > subtype_start) subtype_end = i;
    ++i;
  }
  if (subtype_end == std::string_view::npos) subtype_end = i;
  if (i < n) {
    if (value[i] != ';' || i == subtype_start) return false;
    if (!parameters_are_well_formed(value.substr(i + 1))) return false;
  }
  const std::string_view subtype = value.substr(subtype_start, subtype_end - subtype_start);
  return iequals_ascii(type, "application") && iequals_ascii(subtype, "json");
}

}  // namespace quenby
