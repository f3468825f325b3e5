#include "send/slatepack.h"

namespace quenby {

namespace {
constexpr std::string_view begin_marker = "BEGINSLATEPACK.";
constexpr std::string_view end_marker = "ENDSLATEPACK.";
}  // namespace

std::optional<std::string> extract_slatepack_message(std::string_view text) {
  const auto begin = text.find(begin_marker);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto end = text.find(end_marker);
  // The two markers cannot overlap, so an end marker after the begin marker
  // lies wholly behind it.
  if (end == std::string_view::npos || end < begin) return std::nullopt;
  return std::string(text.substr(begin, end + end_marker.size() - begin));
}

}  // namespace quenby
