// The PROXY protocol header parser on any bytes: never crashes, never reads
// past what it was given, and what it accepts stays accepted however the
// bytes were split or what follows them.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "http/proxy_header.h"

using namespace quenby;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ProxyHeaderParse parsed = parse_proxy_header(bytes);
  if (const auto* more = std::get_if<ProxyHeaderIncomplete>(&parsed)) {
    FUZZ_CHECK(more->at_least > size, "more bytes are asked for than there are");
    FUZZ_CHECK(more->at_least <= kProxyHeaderMaxBytes, "never more than a header may take");
  }
  if (const auto* header = std::get_if<ProxyHeader>(&parsed)) {
    FUZZ_CHECK(header->length > 0 && header->length <= size, "the header lies within the bytes");
    FUZZ_CHECK(header->length <= kProxyHeaderMaxBytes, "no header is longer than the limit");
    FUZZ_CHECK(proxy_header_start(bytes) == ProxyHeaderStart::Yes, "a header starts like one");
    // The same header alone, and every beginning of it only asks for more.
    const auto alone = parse_proxy_header(bytes.substr(0, header->length));
    FUZZ_CHECK(std::holds_alternative<ProxyHeader>(alone) && std::get<ProxyHeader>(alone).length == header->length,
               "the header alone is the same header");
    for (const std::size_t n : {header->length - 1, header->length / 2, std::size_t{1}}) {
      if (n >= header->length) continue;
      const auto partial = parse_proxy_header(bytes.substr(0, n));
      FUZZ_CHECK(std::holds_alternative<ProxyHeaderIncomplete>(partial), "a header's beginning asks for more");
      FUZZ_CHECK(std::get<ProxyHeaderIncomplete>(partial).at_least <= header->length,
                 "a beginning never asks for more than the header has");
    }
  }
  if (proxy_header_start(bytes) == ProxyHeaderStart::No) {
    FUZZ_CHECK(std::holds_alternative<ProxyHeaderInvalid>(parsed), "bytes that start no header are refused");
  }
  return 0;
}
