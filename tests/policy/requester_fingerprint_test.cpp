#include "policy/requester_fingerprint.h"

#include <gtest/gtest.h>

namespace quenby {
namespace {

TEST(RequesterFingerprint, IsTheSha256OfExactlyTheIpText) {
  // sha256 of the nine bytes "127.0.0.1", no terminator or line end.
  EXPECT_EQ(hash_ip("127.0.0.1"), "12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0");
  EXPECT_EQ(hash_ip(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RequesterFingerprint, DifferentAddressesDifferAndTheFormIsFixed) {
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "192.0.2.7", "::ffff:192.0.2.7", "2001:db8::1"}) {
    const std::string fingerprint = hash_ip(ip);
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(hash_ip("127.0.0.1"), hash_ip("127.0.0.2"));
  EXPECT_EQ(hash_ip(std::string(1000, 'x')).size(), 64u);
}

}  // namespace
}  // namespace quenby
