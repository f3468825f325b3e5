#pragma once

#include <string_view>

namespace quenby {

// The IMF-fixdate of now ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a
// second per thread. The view stays valid until the next call on this thread.
std::string_view current_http_date();

}  // namespace quenby
