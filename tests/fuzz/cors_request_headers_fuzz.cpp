// The Access-Control-Request-Headers check of a preflight, against a
// reference written from the rule: visible ASCII and tabs only, split at
// commas, each piece trimmed of blanks naming content-type in any case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "http/cors_policy.h"

namespace {

using namespace quenby;

// The one origin the policy allows. Requests carry it unchanged, so a refusal can't come from the
// origin.
constexpr std::string_view kOrigin = "https://faucet.example";

const CorsPolicy& policy() {
  static const CorsPolicy built = build_cors_policy(kOrigin, {"POST"}, {"Content-Type"}).value();
  return built;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  // Equal lengths keep lower[i] in range below. Only text is folded, so the second argument must
  // already be in lower case.
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool reference_allows(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast makes them 128 or more,
    // so they fail the upper bound.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  // "content-type, x" has its comma at 12: the first piece passes, start becomes 13, and " x"
  // trims to "x" and fails. An empty value is a single empty piece and fails too.
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!equals_ignoring_case(piece, "content-type")) return false;
    if (comma == std::string_view::npos) return true;
    // After a trailing comma start equals value.size(), which substr still accepts; the empty last
    // piece is then refused.
    start = comma + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  RequestHead head;
  // The other fields stay fixed and acceptable, leaving the header list alone to decide the
  // outcome.
  head.method = "OPTIONS";
  head.path = "/send";
  head.origin = kOrigin;
  head.access_control_request_method = "POST";
  head.access_control_request_headers = value;

  const CorsDecision decision = check_cors(policy(), head);
  const bool allowed = reference_allows(value);
  if (allowed) {
    const auto* preflight = std::get_if<AnswerPreflight>(&decision);
    FUZZ_CHECK(preflight != nullptr, "a list naming only content-type is a preflight");
    FUZZ_CHECK(preflight->origin == kOrigin, "the preflight carries the origin");
  } else {
    FUZZ_CHECK(decision == CorsDecision(Refuse{kHeaderNotAllowed}), "any other list is refused as a header");
  }
  return 0;
}
