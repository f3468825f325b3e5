#include "policy/requester_fingerprint.h"

#include <openssl/sha.h>

#include "policy/text.h"

namespace quenby {

std::string hash_ip(std::string_view ip_text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ip_text.data()), ip_text.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (const unsigned char byte : digest) append_hex_byte(out, byte);
  return out;
}

}  // namespace quenby
