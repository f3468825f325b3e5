#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenby {

// One textual section: its label and the bytes its base64 stands for.
struct PemSection {
  std::string label;
  std::string der;
};

// Splits text into its sections, in file order (RFC 7468 framing). Text
// outside sections is ignored. Returns nullopt if any section is malformed:
// - a line starting "-----BEGIN " (or, inside a section, "-----END ") that does
//   not end in exactly five dashes after the label (trailing blanks aside);
// - a section whose end line carries a different label;
// - a section with no end line before the end of the text;
// - a body that is not strict padded base64 once blanks and line breaks are
//   removed (this includes RFC 1421 headers such as "Proc-Type:" and a begin
//   line nested in an open section).
std::optional<std::vector<PemSection>> parse_pem(std::string_view text);

// Strict standard-alphabet base64 with padding; blanks are not skipped here.
// Rejects stray characters, a length that is not a multiple of four, padding
// anywhere but the end and non-zero bits left over before the padding.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace quenby
