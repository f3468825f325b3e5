/*
 * Splits PEM text into labelled sections and decodes the base64 body of each. The parser walks the
 * text line by line, either outside a section or inside one whose label it remembers, and decodes
 * the gathered body at the END line. One malformed section fails the whole parse, so callers never
 * get a partial list.
 */
#include "http/tls/pem.h"

#include <array>
#include <cstdint>

namespace quenby {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Carriage return counts as a blank, so files with CRLF line ends parse like those with LF.
std::string_view trim_trailing_blanks(std::string_view line) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

// What follows "-----BEGIN " or "-----END ": the label and exactly five dashes.
std::optional<std::string_view> boundary_label(std::string_view rest) {
  if (!rest.ends_with(kDashes)) return std::nullopt;
  rest.remove_suffix(kDashes.size());
  // A sixth dash is refused rather than taken as part of the label.
  if (!rest.empty() && rest.back() == '-') return std::nullopt;
  return rest;
}

constexpr std::array<int8_t, 256> make_base64_table() {
  std::array<int8_t, 256> table{};
  // -1 marks bytes outside the alphabet, since 0 is the value of 'A'. '=' stays -1 too, so padding
  // anywhere but at the end is refused.
  for (auto& entry : table) entry = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr auto kBase64 = make_base64_table();

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    size_t padding = 0;
    // "TQ==" has padding 2: T is 19 and Q is 16, the group becomes 0x4D0000, and the one byte
    // written is 'M'. "TR==" gives 0x4D1000 and is refused for its leftover bits.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      int8_t value = 0;
      if (j < 4 - padding) {
        value = kBase64[static_cast<unsigned char>(text[i + j])];
        if (value < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<uint32_t>(value);
    }
    // Leftover bits under the padding must be zero, so one text has one meaning.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

std::optional<std::vector<PemSection>> parse_pem(std::string_view text) {
  std::vector<PemSection> sections;
  std::optional<std::string> open_label;
  std::string body;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t newline = text.find('\n', pos);
    const size_t stop = newline == std::string_view::npos ? text.size() : newline;
    const std::string_view line = trim_trailing_blanks(text.substr(pos, stop - pos));
    // Without a final newline this passes the end of the text, which stops the loop after the last
    // line.
    pos = stop + 1;

    if (!open_label) {
      // Text outside sections is skipped, so notes between them do no harm.
      if (!line.starts_with(kBegin)) continue;
      const auto label = boundary_label(line.substr(kBegin.size()));
      if (!label) return std::nullopt;
      open_label.emplace(*label);
      body.clear();
    } else if (line.starts_with(kEnd)) {
      const auto label = boundary_label(line.substr(kEnd.size()));
      if (!label || *label != *open_label) return std::nullopt;
      auto der = decode_base64(body);
      if (!der) return std::nullopt;
      sections.push_back({std::move(*open_label), std::move(*der)});
      // Moving the label out leaves the optional engaged, so without the reset the next line would
      // still count as inside the section.
      open_label.reset();
    } else {
      // A BEGIN line or a header inside a section lands here as well; its '-' or ':' then makes
      // the decoding fail at END.
      for (char c : line) {
        if (!is_blank(c)) body.push_back(c);
      }
    }
  }
  // A section cut off before its END is a failure, while text with no section gives an empty list.
  if (open_label) return std::nullopt;
  return sections;
}

}  // namespace quenby
