#pragma once

#include <string>
#include <string_view>

namespace quenby {

// The requester's fingerprint: SHA-256 of the IP text, 64 lowercase hex
// digits. No salt, so the same address always gives the same fingerprint.
std::string hash_ip(std::string_view ip_text);

}  // namespace quenby
