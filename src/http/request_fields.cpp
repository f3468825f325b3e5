#include "http/request_fields.h"

namespace quenby {

namespace {

// ASCII only: field names are tokens.
bool equals_lower_case(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<RequestField> request_field_named(std::string_view name) {
  for (std::size_t row = 0; row < kRequestFieldRules.size(); ++row) {
    if (equals_lower_case(name, kRequestFieldRules[row].name)) return static_cast<RequestField>(row);
  }
  return std::nullopt;
}

}  // namespace quenby
