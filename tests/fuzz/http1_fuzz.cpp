// One HTTP/1.1 connection's requests, parsed from the bytes a TLS stream
// would deliver. The loop is serve_http1 (src/http/net/http1_session.cpp)
// with the socket replaced by a buffer: the same parser settings and the
// same decisions on each parser error, the head and body handed to the real
// endpoint. Keep the two in step.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "fuzz_endpoint.h"
#include "http/net/http1_head.h"
#include "http/net/http1_limits.h"

namespace {

using namespace quenby;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

using RequestParser = http::request_parser<http::string_body>;

// The service's own limits.
constexpr Http1Limits kLimits{};
constexpr std::size_t kMaxHeadBytes = kLimits.max_head_bytes;
constexpr std::size_t kMaxTargetBytes = kLimits.max_target_bytes;
constexpr std::size_t kMaxBodyBytes = kLimits.max_body_bytes;

// The peer's bytes, handed out at most read_size at a time, then end of stream.
class InputStream {
 public:
  InputStream(std::string_view bytes, std::size_t read_size) : rest_(bytes), read_size_(read_size) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min(rest_.size(), read_size_)));
    rest_.remove_prefix(n);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t read_size_;
};

// The rest of a request, every byte the parser takes counted against the
// request's budget.
void read_rest(InputStream& stream, beast::flat_buffer& buffer, RequestParser& parser, std::size_t& used,
               error_code& ec) {
  while (!parser.is_done()) {
    used += http::read_some(stream, buffer, parser, ec);
    if (ec) return;
    if (used > kMaxHeadBytes + kMaxBodyBytes) {
      ec = http::error::body_limit;
      return;
    }
  }
}

void serve(const FaucetEndpoint& endpoint, InputStream& stream) {
  beast::flat_buffer buffer(kMaxHeadBytes + kMaxBodyBytes);
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser.body_limit(kMaxBodyBytes);
    parser.eager(true);

    error_code ec;
    std::size_t used = http::read_header(stream, buffer, parser, ec);
    // Each failure ends the connection with a fixed reply (431/414, 413, 400).
    if (ec || used > kMaxHeadBytes + kMaxBodyBytes) return;
    auto& request = parser.get();
    if (request.target().size() > kMaxTargetBytes) return;
    // A Transfer-Encoding not ending in chunked: 400.
    if (!parser.chunked() && request.find(http::field::transfer_encoding) != request.end()) return;
    // No Host on HTTP/1.1, two of them, or one that names no host: 400.
    if (!has_acceptable_host(request)) return;
    const bool keep_alive = request.keep_alive();

    const RequestHead head = head_of(request);
    HeadOutcome outcome = endpoint.on_head(head);
    if (auto* refused = std::get_if<Reply>(&outcome)) {
      fuzz::check_head_reply(head, *refused);
      // Sent at once; then the body is skipped, unless the client waits for
      // 100 Continue.
      if (!keep_alive) return;
      if (!parser.is_done()) {
        if (beast::iequals(request[http::field::expect], "100-continue")) return;
        read_rest(stream, buffer, parser, used, ec);
        if (ec) return;
      }
      continue;
    }

    if (!parser.is_done()) {
      read_rest(stream, buffer, parser, used, ec);
      // 413 past the body limit, else 400 with the parser's text, or nothing
      // when the peer is gone; the connection ends either way.
      if (ec) return;
    }
    FUZZ_CHECK(request.body().size() <= kMaxBodyBytes, "the parser keeps to the body limit");
    fuzz::answer_body(endpoint, std::get<ReadBody>(outcome), request.body());
    if (!keep_alive) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const fuzz::Control control = fuzz::take_control(input);
  InputStream stream(input, control.read_size);
  const FaucetEndpoint endpoint = fuzz::make_faucet_endpoint();
  serve(endpoint, stream);
  return 0;
}
