#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenby {

// Bytes as UTF-8 text: well-formed sequences are kept as they are, and each
// maximal ill-formed subsequence becomes one U+FFFD (the Unicode "maximal
// subpart" practice, as ICU and WHATWG decoders do it).
std::string decode_utf8_lossy(std::string_view bytes);

// How many bytes of the text to keep so that at most `limit` remain and the
// cut falls between two characters: a character that would be split goes
// whole. The text is taken as well-formed UTF-8 (decode_utf8_lossy's).
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit);

}  // namespace quenby
