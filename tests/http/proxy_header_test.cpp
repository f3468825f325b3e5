/*
 * Feeds the PROXY protocol parser headers in the text (v1) and binary (v2) forms and checks its
 * three outcomes: parsed, incomplete or invalid. Small builders assemble the v2 bytes, with a
 * CRC-32C of the test's own for the checksum extension. The table tests then hand the parser
 * growing beginnings of each case, as a socket would deliver them, and look at the outcome at each
 * length. A last test covers the quicker question of whether the first bytes begin such a header
 * at all.
 */
#include "http/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

namespace quenby {
namespace {

// The length is given because the fifth byte is a NUL: built from the bare literal, the string
// would end after four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// Two bytes, high one first: 4711 is 0x1267 and becomes 0x12 0x67.
std::string be16(unsigned value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)}; }

// A v2 header: version and command byte, family byte, then the body.
std::string v2(unsigned char command, unsigned char family, const std::string& body) {
  // The length field counts only what follows it. With the 12-byte kInet4Body it holds 12, and the
  // whole header is 12 + 1 + 1 + 2 + 12 = 28 bytes.
  return kSignature + static_cast<char>(command) + static_cast<char>(family) + be16(static_cast<unsigned>(body.size())) + body;
}

const std::string kInet4Body = std::string("\xc0\x00\x02\x07", 4) + std::string("\x7f\x00\x00\x01", 4) + be16(4711) + be16(3031);
// The same layout with 16-byte addresses, 36 bytes in all: from 2001:db8::7 to ::1, with the same
// ports.
std::string inet6_body() {
  std::string source(16, '\0');
  source[0] = '\x20', source[1] = '\x01', source[2] = '\x0d', source[3] = '\xb8', source[15] = '\x07';
  return source + std::string(15, '\0') + "\x01" + be16(4711) + be16(3031);
}

// CRC-32C, table-driven, written apart from the parser's.
std::uint32_t crc32c(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // One step of the reflected form: the lowest bit goes out first, and 0x82f63b78 is the
      // bit-reversed CRC-32C polynomial.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // CRC-32C starts from all ones and inverts the result at the end; leaving out either would give
  // another checksum.
  std::uint32_t crc = ~0u;
  for (const unsigned char c : bytes) crc = table[(crc ^ c) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// A v2 PROXY TCP/IPv4 header with a checksum extension (correct, or off by one).
std::string with_checksum(bool correct) {
  // Type 3, length 4, and four zero bytes as the value. The checksum is computed over the whole
  // header with its own field zero, so the zeros must be in place before crc32c runs.
  const std::string tlv = std::string("\x03", 1) + be16(4) + std::string(4, '\0');
  std::string header = v2(0x21, 0x11, kInet4Body + tlv);
  std::uint32_t crc = crc32c(header) + (correct ? 0 : 1);
  // Overwrites the zeros at the end, high byte first: i = 0 shifts by 24, i = 3 by 0. This relies
  // on the checksum extension being the last thing in the header.
  for (int i = 0; i < 4; ++i) header[header.size() - 4 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return header;
}

// Makes binary cases readable in failure messages: printable ASCII stays, and other bytes become
// hex, so 0x16 is shown as \x16. Going through unsigned char keeps c >> 4 within the digit table
// for bytes from 0x80 up.
std::string describe(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    }
  }
  return out;
}

// 0xe3069283 is the published check value of CRC-32C for these nine digits. It anchors the helper,
// so that a failing checksum case points at the parser.
TEST(ProxyHeader, Crc32cOfTheTestIsTheStandardOne) { EXPECT_EQ(crc32c("123456789"), 0xe3069283u); }

TEST(ProxyHeader, ValidHeadersNameTheClientOrKeepTheSocketsAddress) {
  const struct {
    std::string bytes;
    const char* client;  // IP text; "" when the socket's address is kept
    std::uint16_t port;
  } cases[] = {
      {"PROXY TCP4 192.0.2.7 127.0.0.1 4711 3031\r\n", "192.0.2.7", 4711},
      {"PROXY TCP6 2001:db8::7 ::1 4711 3031\r\n", "2001:db8::7", 4711},
      {"PROXY TCP6 ::ffff:192.0.2.7 ::1 0 65535\r\n", "::ffff:192.0.2.7", 0},
      {"PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},  // the longest line, 107 bytes
      {"PROXY UNKNOWN\r\n", "", 0},
      {"PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", "", 0},
      {v2(0x21, 0x11, kInet4Body), "192.0.2.7", 4711},
      {v2(0x21, 0x21, inet6_body()), "2001:db8::7", 4711},
      {v2(0x20, 0x00, ""), "", 0},                         // LOCAL: the balancer's own health check
      {v2(0x20, 0x11, kInet4Body), "", 0},                 // LOCAL ignores its addresses
      {v2(0x21, 0x00, ""), "", 0},                         // PROXY, unspecified family
      {v2(0x21, 0x31, std::string(216, 'u')), "", 0},      // UNIX stream
      {v2(0x21, 0x12, kInet4Body), "", 0},                 // UDP
      {v2(0x21, 0x11, kInet4Body + std::string("\x04\x00\x02xx", 5)), "192.0.2.7", 4711},  // NOOP extension
      {v2(0x21, 0x11, kInet4Body + std::string("\xe0\x00\x00", 3)), "192.0.2.7", 4711},    // an empty custom one
      {with_checksum(true), "192.0.2.7", 4711},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.bytes));
    // Every beginning asks for more, and never for more than the header has.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      const auto partial = parse_proxy_header(std::string_view(c.bytes).substr(0, n));
      const auto* incomplete = std::get_if<ProxyHeaderIncomplete>(&partial);
      ASSERT_NE(incomplete, nullptr) << "after " << n << " bytes";
      // More than it was given, or a caller that waits for at_least bytes would ask again without
      // reading anything.
      EXPECT_GT(incomplete->at_least, n);
      // Asking for more than the header has could leave a caller waiting for bytes that the client
      // sends only after an answer, or make it read past the header.
      EXPECT_LE(incomplete->at_least, c.bytes.size());
    }
    // The client's own bytes after it are not the header's.
    const std::string followed = c.bytes + "\x16\x03\x01 the ClientHello";
    const auto parsed = parse_proxy_header(followed);
    const auto* header = std::get_if<ProxyHeader>(&parsed);
    ASSERT_NE(header, nullptr) << (std::holds_alternative<ProxyHeaderInvalid>(parsed)
                                       ? std::get<ProxyHeaderInvalid>(parsed).reason
                                       : "incomplete");
    // The length tells the caller where the client's own bytes begin, so the ClientHello text
    // added above must not count.
    EXPECT_EQ(header->length, c.bytes.size());
    // A header without a source stands for keeping the socket's address; the table writes that as
    // an empty text, and its port is then not compared.
    EXPECT_EQ(header->source ? header->source->ip_text() : "", c.client);
    if (header->source) {
      EXPECT_EQ(header->source->port(), c.port);
    }
  }
}

TEST(ProxyHeader, MalformedHeadersAreRefusedHoweverTheyAreSplit) {
  // The body alone is 12 bytes over the maximum, so the header is too long whatever that maximum
  // is.
  std::string too_long_v2 = v2(0x21, 0x11, kInet4Body + std::string(kProxyHeaderMaxBytes, '\0'));
  const std::string cases[] = {
      // Wrong signatures and starts.
      "\x16\x03\x01\x02\x00",
      "GET / HTTP/1.1\r\n\r\n",
      "proxy TCP4 192.0.2.7 127.0.0.1 4711 3031\r\n",
      "PROXY\r\n",
      std::string("\r\n\r\n\0\r\nQUIX\n\x21\x11\x00\x0c", 16) + kInet4Body,
      // v1: unknown protocol, bad fields and values.
      "PROXY TCP5 192.0.2.7 127.0.0.1 4711 3031\r\n",
      "PROXY TCP4 192.0.2.7 127.0.0.1 4711\r\n",
      "PROXY TCP4 192.0.2.7 127.0.0.1 4711 3031 9\r\n",
      "PROXY TCP4  192.0.2.7 127.0.0.1 4711 3031\r\n",
      "PROXY TCP4 192.0.2.7 127.0.0.1 4711 3031 \r\n",
      "PROXY TCP4 192.0.2.256 127.0.0.1 4711 3031\r\n",
      "PROXY TCP4 2001:db8::7 127.0.0.1 4711 3031\r\n",
      "PROXY TCP6 192.0.2.7 ::1 4711 3031\r\n",
      "PROXY TCP4 192.0.2.7 127.0.0.1 65536 3031\r\n",
      "PROXY TCP4 192.0.2.7 127.0.0.1 -1 3031\r\n",
      "PROXY TCP4 192.0.2.7 127.0.0.1 4711 3031x\r\n",
      "PROXY TCP4 192.0.2.7 127.0.0.1 4711 3031\n",
      "PROXY TCP4 192.0.2.7 127.0.0.1 4711 3031\r\r\n",
      "PROXY TCP4 192.0.2.7\t127.0.0.1 4711 3031\r\n",
      "PROXY TCP4 192.0.2.7\0127.0.0.1 4711 3031\r\n",
      // v1: no line end within 107 bytes.
      "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n",
      "PROXY TCP4 " + std::string(200, '1'),
      // v2: bad version, command, family, transport.
      v2(0x11, 0x11, kInet4Body),
      v2(0x31, 0x11, kInet4Body),
      v2(0x22, 0x11, kInet4Body),
      v2(0x2f, 0x11, kInet4Body),
      v2(0x21, 0x41, kInet4Body),
      v2(0x21, 0x13, kInet4Body),
      // v2: shorter than its addresses, extensions that do not fit, too long.
      v2(0x21, 0x11, kInet4Body.substr(0, 11)),
      v2(0x21, 0x21, inet6_body().substr(0, 35)),
      v2(0x21, 0x31, std::string(215, 'u')),
      v2(0x21, 0x11, kInet4Body + "\x04"),
      v2(0x21, 0x11, kInet4Body + std::string("\x04\x00", 2)),
      v2(0x21, 0x11, kInet4Body + std::string("\x04\x00\x03xx", 5)),
      v2(0x21, 0x11, kInet4Body + std::string("\x03\x00\x02xx", 5)),
      too_long_v2,
      // v2: a checksum that does not hold.
      with_checksum(false),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(describe(bytes.substr(0, 60)));
    // Fed a little more at a time, as reads bring it: no beginning may pass.
    bool refused = false;
    // Runs up to and including the full text, and stops at the first refusal, which may come well
    // before the end: a wrong first byte is enough.
    for (std::size_t n = 0; n <= bytes.size() && !refused; ++n) {
      const auto parsed = parse_proxy_header(std::string_view(bytes).substr(0, n));
      ASSERT_FALSE(std::holds_alternative<ProxyHeader>(parsed)) << "accepted after " << n << " bytes";
      refused = std::holds_alternative<ProxyHeaderInvalid>(parsed);
      if (const auto* more = std::get_if<ProxyHeaderIncomplete>(&parsed)) {
        // While undecided, the parser must still ask for more than it has, just as it does for
        // valid headers.
        ASSERT_GT(more->at_least, n);
      }
    }
    // With all bytes given, "incomplete" is no longer good enough. The 200 digits without a line
    // end, for example, must be refused for their length rather than waited on.
    EXPECT_TRUE(refused);
  }
}

// Only the start counts here, not whether the rest is valid: "PROXY TCP4 forged" is a Yes. The
// answer stays Undecided while the bytes are a beginning of either signature, so "PROXY" needs its
// space and the binary one its twelfth byte, while "PO" is a No at its second byte.
TEST(ProxyHeader, TheStartTellsAHeaderFromAClientHelloAtTheFirstDifferentByte) {
  const struct {
    std::string bytes;
    ProxyHeaderStart start;
  } cases[] = {
      {"", ProxyHeaderStart::Undecided},
      {"P", ProxyHeaderStart::Undecided},
      {"PROXY", ProxyHeaderStart::Undecided},
      {"PROXY ", ProxyHeaderStart::Yes},
      {"PROXY TCP4 forged", ProxyHeaderStart::Yes},
      {kSignature.substr(0, 11), ProxyHeaderStart::Undecided},
      {kSignature, ProxyHeaderStart::Yes},
      {"\x16\x03\x01", ProxyHeaderStart::No},
      {"PO", ProxyHeaderStart::No},
      {"PROXY\r", ProxyHeaderStart::No},
      {"\r\n\r\nX", ProxyHeaderStart::No},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.bytes));
    EXPECT_EQ(proxy_header_start(c.bytes), c.start);
  }
}

}  // namespace
}  // namespace quenby
