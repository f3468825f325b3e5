#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenby {

// The text from the first "BEGINSLATEPACK." through the first "ENDSLATEPACK."
// (both searched from the start of the text), markers included, unchanged.
// Nothing when either marker is missing, or when the first end marker comes
// before the first begin marker: such output holds no usable Slatepack, so the
// send counts as one the wallet completed by itself.
std::optional<std::string> extract_slatepack_message(std::string_view text);

// A real Slatepack is a few kilobytes; anything longer than this, markers
// included, is a wallet fault rather than something to hand to a requester.
inline constexpr std::size_t kSlatepackLimit = 65536;

// extract_slatepack_message over a stream that arrives in pieces, holding at
// most `limit` bytes of it and one piece: from the first begin marker on, or,
// while it looks for a marker, only the last few bytes. The bytes may be
// ill-formed UTF-8; the markers are ASCII, which decoding leaves as it is and
// never merges into a replacement, so the span found in the bytes is the one
// extract_slatepack_message finds in the decoded text.
class SlatepackScanner {
 public:
  enum class Result {
    None,     // no Slatepack: a marker missing, or the end before the begin
    Found,    // slatepack() holds it
    TooLong,  // both markers, more than `limit` bytes from the first to the last byte
  };

  explicit SlatepackScanner(std::size_t limit = kSlatepackLimit) : limit_(limit) {}
  void feed(std::string_view bytes);
  // Once the stream has ended.
  Result result() const;
  // The Slatepack's bytes, markers included; empty unless result() is Found.
  std::string_view slatepack() const;

 private:
  enum class Phase { Seeking, Inside, Overlong, Found, TooLong, Nothing };

  // In the Inside phase: looks for the end marker from `from` on.
  void look_for_end(std::size_t from);
  // Keeps only the last `count` bytes held (the memory stays for the next piece).
  void keep_tail(std::size_t count);

  std::size_t limit_;
  Phase phase_ = Phase::Seeking;
  std::string held_;
};

}  // namespace quenby
