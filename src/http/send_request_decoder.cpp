#include "http/send_request_decoder.h"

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

// Decimal powers as the compiler rounds them. A number whose value is needed
// is its significand scaled by one of these, a single multiplication or
// division, as serde_json does by default: not always the correctly rounded
// double, but the value that its messages show.
constexpr double kPow10[309] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
    1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29,
    1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49,
    1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59,
    1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69,
    1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87, 1e88, 1e89,
    1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99,
    1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109,
    1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139,
    1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169,
    1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189,
    1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219,
    1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229,
    1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249,
    1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289,
    1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Would significand * 10 + digit exceed limit?
template <typename T>
bool overflows(T significand, T digit, T limit) {
  return significand >= limit / 10 && (significand > limit / 10 || digit > limit % 10);
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
  static constexpr char kHex[] = "0123456789abcdef";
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
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

struct Digits {
  std::string digits;  // significant digits, the first one non-zero unless the value is zero
  int exponent = 0;    // of the first digit
};

Digits scientific_digits(double magnitude, int precision) {
  char buf[800];
  constexpr auto kScientific = std::chars_format::scientific;
  const auto result = precision < 0 ? std::to_chars(buf, buf + sizeof buf, magnitude, kScientific)
                                    : std::to_chars(buf, buf + sizeof buf, magnitude, kScientific, precision);
  const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = text.find('e');
  Digits out;
  for (std::size_t k = 0; k < e; ++k) {
    if (text[k] != '.') out.digits += text[k];
  }
  const std::size_t exp_start = e + (text[e + 1] == '+' ? 2 : 1);
  std::from_chars(text.data() + exp_start, text.data() + text.size(), out.exponent);
  return out;
}

// The shortest digits that read back as the value. Where two candidates are
// equally close, Rust's formatter takes the upper one, whereas std::to_chars
// rounds to even; the exact expansion tells the two apart.
Digits shortest_digits(double magnitude) {
  Digits shortest = scientific_digits(magnitude, -1);
  if (magnitude == 0) return shortest;
  Digits exact = scientific_digits(magnitude, 780);
  while (exact.digits.size() > 1 && exact.digits.back() == '0') exact.digits.pop_back();
  const std::size_t n = shortest.digits.size();
  const bool rounded_down_tie = exact.exponent == shortest.exponent && exact.digits.size() == n + 1 &&
                                exact.digits.back() == '5' &&
                                exact.digits.compare(0, n, shortest.digits) == 0;
  if (!rounded_down_tie) return shortest;

  Digits upper = shortest;
  std::size_t i = n;
  while (i > 0 && upper.digits[i - 1] == '9') upper.digits[--i] = '0';
  if (i == 0) {
    upper.digits.insert(upper.digits.begin(), '1');
    upper.digits.pop_back();
    ++upper.exponent;
  } else {
    ++upper.digits[i - 1];
  }
  const std::string text =
      upper.digits.substr(0, 1) + "." + upper.digits.substr(1) + "e" + std::to_string(upper.exponent);
  double back = 0;
  std::from_chars(text.data(), text.data() + text.size(), back);
  return back == magnitude ? upper : shortest;
}

// Shortest round-trip digits, written positionally (never with an exponent)
// and always with a decimal point.
std::string format_float(double value) {
  std::string out;
  if (std::signbit(value)) out += '-';
  const Digits d = shortest_digits(std::fabs(value));
  const std::string& digits = d.digits;
  if (d.exponent >= 0) {
    const auto int_len = static_cast<std::size_t>(d.exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += digits;
  }
  return out;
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

  std::variant<SendRequest, std::string> run() {
    SendRequest request;
    if (top_level(request) && at_end()) return request;
    return description_ + " at line " + std::to_string(line_of(fault_at_)) + " column " +
           std::to_string(column_of(fault_at_));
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
      const int digit = hex_value(static_cast<unsigned char>(in_[pos_++]));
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
          f *= kPow10[magnitude];
          if (std::isinf(f)) return fail(Syntax::NumberOutOfRange, pos_);
        } else {
          f /= kPow10[magnitude];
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

std::variant<SendRequest, std::string> decode_send_request(std::string_view body) {
  return Decoder(body).run();
}

}  // namespace quenby
