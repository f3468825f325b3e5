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

void SlatepackScanner::keep_tail(std::size_t count) {
  if (held_.size() > count) held_.erase(0, held_.size() - count);
}

void SlatepackScanner::look_for_end(std::size_t from) {
  const auto end = held_.find(end_marker, from);
  if (end != std::string::npos) {
    const std::size_t length = end + end_marker.size();
    if (length > limit_) {
      phase_ = Phase::TooLong;
      held_ = std::string();
    } else {
      phase_ = Phase::Found;
      held_.resize(length);
    }
    return;
  }
  // An end marker still to come would start at most end_marker.size() - 1
  // bytes back, so the Slatepack would hold more than held_.size() bytes.
  if (held_.size() >= limit_) {
    phase_ = Phase::Overlong;
    keep_tail(end_marker.size() - 1);
  }
}

void SlatepackScanner::feed(std::string_view bytes) {
  switch (phase_) {
    case Phase::Seeking: {
      // held_ is the tail of what came before, too short to hold a whole
      // marker that was not found already.
      held_.append(bytes);
      const auto begin = held_.find(begin_marker);
      const auto end = held_.find(end_marker);
      if (end != std::string::npos && (begin == std::string::npos || end < begin)) {
        phase_ = Phase::Nothing;
        held_ = std::string();
        return;
      }
      if (begin == std::string::npos) {
        keep_tail(begin_marker.size() - 1);
        return;
      }
      held_.erase(0, begin);
      phase_ = Phase::Inside;
      look_for_end(begin_marker.size());  // markers cannot overlap
      return;
    }
    case Phase::Inside: {
      const std::size_t overlap = end_marker.size() - 1;
      const std::size_t from = held_.size() > begin_marker.size() + overlap ? held_.size() - overlap
                                                                             : begin_marker.size();
      held_.append(bytes);
      look_for_end(from);
      return;
    }
    case Phase::Overlong:
      held_.append(bytes);
      if (held_.find(end_marker) != std::string::npos) {
        phase_ = Phase::TooLong;
        held_ = std::string();
      } else {
        keep_tail(end_marker.size() - 1);
      }
      return;
    case Phase::Found:
    case Phase::TooLong:
    case Phase::Nothing:
      return;
  }
}

SlatepackScanner::Result SlatepackScanner::result() const {
  switch (phase_) {
    case Phase::Found: return Result::Found;
    case Phase::TooLong: return Result::TooLong;
    default: return Result::None;  // a begin marker without an end is no Slatepack
  }
}

std::string_view SlatepackScanner::slatepack() const {
  return phase_ == Phase::Found ? std::string_view(held_) : std::string_view();
}

}  // namespace quenby
