#include "policy/text.h"

namespace quenby {

namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view trim_spaces_and_tabs(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace quenby
