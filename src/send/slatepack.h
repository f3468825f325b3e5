#pragma once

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

}  // namespace quenby
