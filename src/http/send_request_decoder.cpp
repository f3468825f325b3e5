#include "http/send_request_decoder.h"

#include "http/number_text.h"
#include "policy/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace quenby {
namespace {

// The parser mirrors serde_json's slice reader step by step: which byte is
// looked at, which is consumed, and which check comes first decide both the
// message and its position, so the order of the checks below matters.

enum class Syntax {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// Arrays and objects open at once, the body's own brace or bracket included.
// Skipping does not recurse, but a body may not nest deeper than this either.
constexpr std::size_t kMaxNesting = 128;

std::string_view text_of(Syntax code) {
  switch (code) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
  }
  return "";
}

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectStruct = "struct SendRequest";


bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Would significand * 10 + digit exceed limit?
template <typename T>
bool overflows(T significand, T digit, T limit) {
  return significand >= limit / 10 && (significand > limit / 10 || digit > limit % 10);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of ASCII go eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, sizeof chunk);
      if ((chunk & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i <= extra; ++i) {
      if (!is_continuation(p[i])) return false;
    }
    p += extra + 1;
  }
  return true;
}

// A string as Rust's Debug shows it, limited to the escapes the service's
// clients ever see: quotes, backslashes and ASCII control characters.
void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex_digit(c >> 4);
          out += hex_digit(c);
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}


struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
};

std::string describe(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(number.unsigned_value) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(number.signed_value) + "`";
    case Number::Kind::Float: return "floating point `" + format_float(number.float_value) + "`";
  }
  return {};
}

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  Result<SendRequest> run() {
    SendRequest request;
    if (top_level(request) && at_end()) return request;
    return Failure{description_ + " at line " + std::to_string(line_of(fault_at_)) + " column " +
                   std::to_string(column_of(fault_at_))};
  }

 private:
  // --- input ---------------------------------------------------------------

  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }

  // Consumes one byte; -1 at the end of the body, where nothing is consumed.
  int next() { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : -1; }

  // Position of an error raised by the byte that was only looked at.
  std::size_t peek_at() const { return std::min(in_.size(), pos_ + 1); }

  int skip_whitespace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }

  // --- errors --------------------------------------------------------------

  bool fail(Syntax code, std::size_t at) {
    description_ = text_of(code);
    fault_at_ = at;
    return false;
  }

  // Errors of the record itself carry no position of their own; they get the
  // number of bytes taken in at the moment they are reported.
  bool fail_here(std::string description) {
    description_ = std::move(description);
    fault_at_ = pos_;
    return false;
  }

  std::size_t line_of(std::size_t at) const {
    const std::string_view head = in_.substr(0, at);
    return 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  }

  std::size_t column_of(std::size_t at) const {
    const std::size_t last = in_.substr(0, at).rfind('\n');
    return last == std::string_view::npos ? at : at - last - 1;
  }

  // --- the record ----------------------------------------------------------

  bool top_level(SendRequest& request) {
    const int c = skip_whitespace();
    if (c < 0) return fail(Syntax::EofWhileParsingValue, peek_at());
    if (c == '[') {
      ++pos_;
      return sequence(request);
    }
    if (c == '{') {
      ++pos_;
      return object(request);
    }
    return invalid_type(kExpectStruct);
  }

  bool at_end() {
    if (skip_whitespace() >= 0) return fail(Syntax::TrailingCharacters, peek_at());
    return true;
  }

  bool sequence(SendRequest& request) {
    int c = skip_whitespace();
    if (c == ']') {
      ++pos_;  // the closing bracket is taken before the length error is placed
      return fail_here("invalid length 0, expected struct SendRequest with 1 element");
    }
    if (c < 0) return fail(Syntax::EofWhileParsingList, peek_at());
    if (!string_value(request.address)) return false;

    c = skip_whitespace();
    if (c == ']') {
      ++pos_;
      return true;
    }
    if (c == ',') {
      ++pos_;
      const bool closes = skip_whitespace() == ']';
      return fail(closes ? Syntax::TrailingComma : Syntax::TrailingCharacters, peek_at());
    }
    if (c < 0) return fail(Syntax::EofWhileParsingList, peek_at());
    return fail(Syntax::TrailingCharacters, peek_at());
  }

  bool object(SendRequest& request) {
    bool first = true;
    bool have_address = false;
    for (;;) {
      int c = skip_whitespace();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++pos_;
        c = skip_whitespace();
      } else if (c < 0) {
        return fail(Syntax::EofWhileParsingObject, peek_at());
      } else if (first) {
        first = false;
      } else {
        return fail(Syntax::ExpectedObjectCommaOrEnd, peek_at());
      }

      if (c != '"') {
        if (c == '}') return fail(Syntax::TrailingComma, peek_at());
        if (c < 0) return fail(Syntax::EofWhileParsingValue, peek_at());
        return fail(Syntax::KeyMustBeAString, peek_at());
      }
      ++pos_;
      std::string_view key;
      if (!parse_string(key)) return false;

      if (key == "address") {
        if (have_address) {
          // The object's end is still looked for before the error is placed:
          // whitespace and a closing brace right after the name count.
          if (skip_whitespace() == '}') ++pos_;
          return fail_here("duplicate field `address`");
        }
        if (!colon() || !string_value(request.address)) return false;
        have_address = true;
      } else {
        if (!colon() || !ignore_value()) return false;
      }
    }
    ++pos_;  // the closing brace
    if (!have_address) return fail_here("missing field `address`");
    return true;
  }

  bool colon() {
    const int c = skip_whitespace();
    if (c == ':') {
      ++pos_;
      return true;
    }
    if (c < 0) return fail(Syntax::EofWhileParsingObject, peek_at());
    return fail(Syntax::ExpectedColon, peek_at());
  }

  bool string_value(std::string& out) {
    const int c = skip_whitespace();
    if (c < 0) return fail(Syntax::EofWhileParsingValue, peek_at());
    if (c != '"') return invalid_type(kExpectString);
    ++pos_;
    std::string_view text;
    if (!parse_string(text)) return false;
    out.assign(text);
    return true;
  }

  // Reads the offending value (whitespace already skipped) and reports it
  // against `expected`, unless reading it fails first.
  bool invalid_type(std::string_view expected) {
    std::string found;
    const int c = peek();
    switch (c) {
      case 'n':
        ++pos_;
        if (!ident("ull")) return false;
        found = "null";
        break;
      case 't':
        ++pos_;
        if (!ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++pos_;
        if (!ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        ++pos_;
        std::string_view text;
        if (!parse_string(text)) return false;
        found = "string ";
        append_debug_string(found, text);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        if (c != '-' && !is_digit(c)) return fail(Syntax::ExpectedSomeValue, peek_at());
        const bool positive = c != '-';
        if (!positive) ++pos_;
        Number number;
        if (!parse_integer(positive, number)) return false;
        found = describe(number);
      }
    }
    std::string description = "invalid type: ";
    description += found;
    description += ", expected ";
    description += expected;
    return fail_here(std::move(description));
  }

  bool ident(std::string_view rest) {
    for (const char expected : rest) {
      const int c = next();
      if (c < 0) return fail(Syntax::EofWhileParsingValue, pos_);
      if (c != static_cast<unsigned char>(expected)) return fail(Syntax::ExpectedSomeIdent, pos_);
    }
    return true;
  }

  // --- strings -------------------------------------------------------------

  void skip_plain_string_bytes() {
    const char* p = in_.data() + pos_;
    const char* const end = in_.data() + in_.size();
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
    pos_ = static_cast<std::size_t>(p - in_.data());
  }

  // After the opening quote: decodes the string, then checks its UTF-8 once
  // the closing quote is taken. The text is a view into the body when there
  // were no escapes, otherwise into the scratch buffer.
  bool parse_string(std::string_view& text) {
    scratch_.clear();
    bool copied = false;
    std::size_t start = pos_;
    for (;;) {
      skip_plain_string_bytes();
      if (pos_ == in_.size()) return fail(Syntax::EofWhileParsingString, pos_);
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        if (copied) {
          scratch_.append(in_, start, pos_ - start);
          text = scratch_;
        } else {
          text = in_.substr(start, pos_ - start);
        }
        ++pos_;
        if (!valid_utf8(text)) return fail(Syntax::InvalidUnicodeCodePoint, pos_);
        return true;
      }
      if (c == '\\') {
        scratch_.append(in_, start, pos_ - start);
        copied = true;
        ++pos_;
        if (!parse_escape()) return false;
        start = pos_;
        continue;
      }
      ++pos_;
      return fail(Syntax::ControlCharacterWhileParsingString, pos_);
    }
  }

  bool parse_escape() {
    const int c = next();
    switch (c) {
      case -1: return fail(Syntax::EofWhileParsingString, pos_);
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
      case 'u': return parse_unicode_escape();
      default: return fail(Syntax::InvalidEscape, pos_);
    }
  }

  bool hex_escape(std::uint32_t& value) {
    if (in_.size() - pos_ < 4) {
      pos_ = in_.size();
      return fail(Syntax::EofWhileParsingString, pos_);
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(static_cast<unsigned char>(in_[pos_++]));
      if (digit < 0) return fail(Syntax::InvalidEscape, pos_);
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool parse_unicode_escape() {
    std::uint32_t first = 0;
    if (!hex_escape(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail(Syntax::LoneLeadingSurrogateInHexEscape, pos_);
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(scratch_, first);
      return true;
    }
    // A leading surrogate must be followed at once by a \u trailing one.
    for (const char expected : {'\\', 'u'}) {
      const int c = peek();
      if (c < 0) return fail(Syntax::EofWhileParsingString, pos_);
      ++pos_;
      if (c != expected) return fail(Syntax::UnexpectedEndOfHexEscape, pos_);
    }
    std::uint32_t second = 0;
    if (!hex_escape(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail(Syntax::LoneLeadingSurrogateInHexEscape, pos_);
    append_utf8(scratch_, 0x10000 + ((first - 0xD800) << 10 | (second - 0xDC00)));
    return true;
  }

  // Skipping a string checks its escapes and control characters, but not its
  // UTF-8, and a control character is reported before it is taken in.
  bool ignore_string() {
    for (;;) {
      skip_plain_string_bytes();
      if (pos_ == in_.size()) return fail(Syntax::EofWhileParsingString, pos_);
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail(Syntax::ControlCharacterWhileParsingString, pos_);
      ++pos_;
      switch (next()) {
        case -1: return fail(Syntax::EofWhileParsingString, pos_);
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          std::uint32_t unused = 0;
          if (!hex_escape(unused)) return false;
          break;
        }
        default: return fail(Syntax::InvalidEscape, pos_);
      }
    }
  }

  // --- numbers whose value is needed ----------------------------------------

  bool parse_integer(bool positive, Number& out) {
    const int c = next();
    if (c < 0) return fail(Syntax::EofWhileParsingValue, pos_);
    if (c == '0') {
      if (is_digit(peek())) return fail(Syntax::InvalidNumber, peek_at());
      return parse_number(positive, 0, out);
    }
    if (!is_digit(c)) return fail(Syntax::InvalidNumber, pos_);
    auto significand = static_cast<std::uint64_t>(c - '0');
    for (;;) {
      const int d = peek();
      if (!is_digit(d)) return parse_number(positive, significand, out);
      const auto digit = static_cast<std::uint64_t>(d - '0');
      if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        out.kind = Number::Kind::Float;
        return parse_long_integer(positive, significand, out.float_value);
      }
      ++pos_;
      significand = significand * 10 + digit;
    }
  }

  bool parse_number(bool positive, std::uint64_t significand, Number& out) {
    const int c = peek();
    if (c == '.' || c == 'e' || c == 'E') {
      out.kind = Number::Kind::Float;
      return c == '.' ? parse_decimal(positive, significand, 0, out.float_value)
                      : parse_exponent(positive, significand, 0, out.float_value);
    }
    if (positive) {
      out.kind = Number::Kind::Unsigned;
      out.unsigned_value = significand;
      return true;
    }
    // -0 and anything below i64's range are floating point.
    const auto negated = static_cast<std::int64_t>(0 - significand);
    if (negated >= 0) {
      out.kind = Number::Kind::Float;
      out.float_value = -static_cast<double>(significand);
    } else {
      out.kind = Number::Kind::Signed;
      out.signed_value = negated;
    }
    return true;
  }

  bool parse_long_integer(bool positive, std::uint64_t significand, double& out) {
    std::int64_t exponent = 0;  // digits beyond what the significand holds are dropped
    for (;;) {
      const int c = peek();
      if (is_digit(c)) {
        ++pos_;
        ++exponent;
      } else if (c == '.') {
        return parse_decimal(positive, significand, exponent, out);
      } else if (c == 'e' || c == 'E') {
        return parse_exponent(positive, significand, exponent, out);
      } else {
        return from_parts(positive, significand, exponent, out);
      }
    }
  }

  bool parse_decimal(bool positive, std::uint64_t significand, std::int64_t exponent, double& out) {
    ++pos_;  // the point
    std::int64_t fraction_digits = 0;
    for (int c = peek(); is_digit(c); c = peek()) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        while (is_digit(peek())) ++pos_;
        return after_decimal(positive, significand, exponent - fraction_digits, out);
      }
      ++pos_;
      significand = significand * 10 + digit;
      ++fraction_digits;
    }
    if (fraction_digits == 0) {
      return fail(peek() < 0 ? Syntax::EofWhileParsingValue : Syntax::InvalidNumber, peek_at());
    }
    return after_decimal(positive, significand, exponent - fraction_digits, out);
  }

  bool after_decimal(bool positive, std::uint64_t significand, std::int64_t exponent, double& out) {
    const int c = peek();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return from_parts(positive, significand, exponent, out);
  }

  bool parse_exponent(bool positive, std::uint64_t significand, std::int64_t starting, double& out) {
    ++pos_;  // the e
    bool positive_exponent = true;
    if (peek() == '+') {
      ++pos_;
    } else if (peek() == '-') {
      ++pos_;
      positive_exponent = false;
    }
    const int first = next();
    if (first < 0) return fail(Syntax::EofWhileParsingValue, pos_);
    if (!is_digit(first)) return fail(Syntax::InvalidNumber, pos_);
    std::int32_t exponent = first - '0';
    for (int c = peek(); is_digit(c); c = peek()) {
      ++pos_;
      const std::int32_t digit = c - '0';
      if (overflows(exponent, digit, std::numeric_limits<std::int32_t>::max())) {
        // Past i32: a non-zero value would be infinite, anything else is zero.
        if (significand != 0 && positive_exponent) return fail(Syntax::NumberOutOfRange, pos_);
        while (is_digit(peek())) ++pos_;
        out = positive ? 0.0 : -0.0;
        return true;
      }
      exponent = exponent * 10 + digit;
    }
    const std::int64_t start = saturate_i32(starting);
    const std::int64_t total = positive_exponent ? start + exponent : start - exponent;
    return from_parts(positive, significand, total, out);
  }

  bool from_parts(bool positive, std::uint64_t significand, std::int64_t exponent64, double& out) {
    std::int32_t exponent = saturate_i32(exponent64);
    double f = static_cast<double>(significand);
    for (;;) {
      const std::int64_t magnitude = exponent < 0 ? -static_cast<std::int64_t>(exponent) : exponent;
      if (magnitude <= 308) {
        if (exponent >= 0) {
          f *= power_of_ten(static_cast<int>(magnitude));
          if (std::isinf(f)) return fail(Syntax::NumberOutOfRange, pos_);
        } else {
          f /= power_of_ten(static_cast<int>(magnitude));
        }
        break;
      }
      if (f == 0) break;
      if (exponent >= 0) return fail(Syntax::NumberOutOfRange, pos_);
      f /= 1e308;
      exponent += 308;
    }
    out = positive ? f : -f;
    return true;
  }

  // --- values that are skipped ----------------------------------------------

  // Skipped numbers are only checked for their syntax, never evaluated.
  bool ignore_integer() {
    const int c = next();
    if (c == '0') {
      if (is_digit(peek())) return fail(Syntax::InvalidNumber, peek_at());
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek())) ++pos_;
    } else {
      return fail(Syntax::InvalidNumber, pos_);
    }
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return fail(Syntax::InvalidNumber, peek_at());
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(next())) return fail(Syntax::InvalidNumber, pos_);
      while (is_digit(peek())) ++pos_;
    }
    return true;
  }

  bool ignore_scalar_or_open(int c, char& opened) {
    opened = 0;
    switch (c) {
      case 'n': ++pos_; return ident("ull");
      case 't': ++pos_; return ident("rue");
      case 'f': ++pos_; return ident("alse");
      case '"': ++pos_; return ignore_string();
      case '[':
      case '{':
        ++pos_;
        opened = static_cast<char>(c);
        return true;
      case '-': ++pos_; return ignore_integer();
      default:
        if (is_digit(c)) return ignore_integer();
        return fail(Syntax::ExpectedSomeValue, peek_at());
    }
  }

  // Skips one value of any depth without recursion: the open arrays and
  // objects are kept as a stack of their opening characters.
  bool ignore_value() {
    nesting_.clear();
    char enclosing = 0;
    for (;;) {
      const int c = skip_whitespace();
      if (c < 0) return fail(Syntax::EofWhileParsingValue, peek_at());
      char frame = 0;
      if (c == '[' || c == '{') {
        if (enclosing != 0) nesting_ += enclosing;
        enclosing = 0;
        // The body's own object or array, the open ones above, and this one.
        if (1 + nesting_.size() + 1 > kMaxNesting) return fail(Syntax::RecursionLimitExceeded, peek_at());
      }
      if (!ignore_scalar_or_open(c, frame)) return false;

      bool accept_comma = false;
      if (frame == 0) {
        if (enclosing != 0) {
          frame = enclosing;
          enclosing = 0;
        } else if (!nesting_.empty()) {
          frame = nesting_.back();
          nesting_.pop_back();
        } else {
          return true;
        }
        accept_comma = true;
      }

      for (;;) {
        const int d = skip_whitespace();
        if (d == ',' && accept_comma) {
          ++pos_;
          break;
        }
        const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
        if (!closes) {
          if (d < 0) {
            const Syntax eof = frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject;
            return fail(eof, peek_at());
          }
          if (accept_comma) {
            return fail(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd,
                        peek_at());
          }
          break;
        }
        ++pos_;
        if (nesting_.empty()) return true;
        frame = nesting_.back();
        nesting_.pop_back();
        accept_comma = true;
      }

      if (frame == '{') {
        int d = skip_whitespace();
        if (d < 0) return fail(Syntax::EofWhileParsingObject, peek_at());
        if (d != '"') return fail(Syntax::KeyMustBeAString, peek_at());
        ++pos_;
        if (!ignore_string()) return false;
        d = skip_whitespace();
        if (d < 0) return fail(Syntax::EofWhileParsingObject, peek_at());
        if (d != ':') return fail(Syntax::ExpectedColon, peek_at());
        ++pos_;
      }
      enclosing = frame;
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string scratch_;   // decoded text of the string being read
  std::string nesting_;   // open arrays and objects of a skipped value
  std::string description_;
  std::size_t fault_at_ = 0;
};

}  // namespace

Result<SendRequest> decode_send_request(std::string_view body) {
  return Decoder(body).run();
}

}  // namespace quenby
