#include "send/utf8_lossy.h"

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace quenby {

std::string decode_utf8_lossy(std::string_view bytes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t length = bytes.size();

  // ICU's own decoding step, byte-wise: U8_NEXT stops right after the maximal
  // subpart of an ill-formed sequence, so each one costs one replacement.
  // Working on the bytes keeps valid input as it is, with no UTF-16 copy and
  // no 2^31 length limit.
  std::string text;
  text.reserve(length);
  std::size_t i = 0;
  while (i < length) {
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      text.append(replacement);
    } else {
      text.append(bytes.data() + start, i - start);
    }
  }
  return text;
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // A character takes at most four bytes, so at most three continuation
  // bytes (10xxxxxx) stand between the limit and the start of the one it splits.
  std::size_t length = limit;
  const auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  while (length > 0 && limit - length < 3 && continuation(length)) --length;
  return length;
}

}  // namespace quenby
