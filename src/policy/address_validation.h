#pragma once

#include <string_view>

namespace quenby {

// The cheap textual screen before a send: "grin1" prefix, letters and digits
// only (Unicode letters and numbers included), at least 62 bytes. Pure, never
// allocates.
bool is_valid_address(std::string_view address);

}  // namespace quenby
