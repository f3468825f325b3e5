#pragma once

#include <string>
#include <string_view>

namespace quenby {

// Bytes as UTF-8 text: well-formed sequences are kept as they are, and each
// maximal ill-formed subsequence becomes one U+FFFD (the Unicode "maximal
// subpart" practice, as ICU and WHATWG decoders do it).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace quenby
