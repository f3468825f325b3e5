#pragma once

#include <string_view>

namespace quenby {

// A Host field value as RFC 9112 has it: uri-host [":" port], where uri-host
// is a reg-name (IPv4 addresses among them) or a bracketed IP literal, and
// port is any run of digits. Empty is allowed too: it is what a target
// without an authority carries.
bool is_host_field_value(std::string_view value);

}  // namespace quenby
