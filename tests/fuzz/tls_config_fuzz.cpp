// The certificate and key loader on any file content: the fuzzed bytes are
// the key file, or with QUENBY_FUZZ_CERTIFICATE_FILE the certificate file,
// and the other file is a fresh self-signed P-256 pair. The loader either
// builds a context or fails with one of its own texts. The PEM reader and
// its base64 decoder are checked on the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_identity.h"
#include "http/tls/pem.h"
#include "http/tls/tls_config.h"

namespace {

using namespace quenby;

#ifdef QUENBY_FUZZ_CERTIFICATE_FILE
constexpr bool kFuzzCertificate = true;
#else
constexpr bool kFuzzCertificate = false;
#endif

// The failures a file's content can cause. "TLS configuration failed: ..."
// depends on no file and is not expected here.
constexpr std::string_view kKeyFailures[] = {
    "key contains no private key",
    "identity PEM is invalid",
    "unknown private key format",
    "Identity PEM is missing a private key such as RSA, ECC or PKCS8",
    "key contains an invalid key, unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA",
};
constexpr std::string_view kCertificateFailure = "certificate parse error";

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

bool is_plain_label(std::string_view label) {
  if (label.empty() || label.front() == ' ' || label.back() == ' ') return false;
  for (char c : label) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ')) return false;
  }
  return true;
}

std::string write_pem(const std::vector<PemSection>& sections) {
  std::string text;
  for (const PemSection& section : sections) {
    text += "-----BEGIN " + section.label + "-----\n";
    const std::string body = encode_base64(section.der);
    for (std::size_t at = 0; at < body.size(); at += 64) text += body.substr(at, 64) + "\n";
    text += "-----END " + section.label + "-----\n";
  }
  return text;
}

void check_pem(std::string_view text) {
  // Strict base64 has one spelling per byte string.
  if (const auto decoded = decode_base64(text)) {
    FUZZ_CHECK(encode_base64(*decoded) == text, "accepted base64 is the canonical spelling");
  }
  const auto sections = parse_pem(text);
  if (!sections) return;
  for (const PemSection& section : *sections) {
    if (!is_plain_label(section.label)) return;
  }
  // Written out again in the usual layout, the sections read back the same.
  const auto again = parse_pem(write_pem(*sections));
  FUZZ_CHECK(again && again->size() == sections->size(), "rewritten sections parse");
  for (std::size_t i = 0; i < sections->size(); ++i) {
    FUZZ_CHECK((*again)[i].label == (*sections)[i].label && (*again)[i].der == (*sections)[i].der,
               "rewritten sections read back the same");
  }
}

bool is_known_failure(std::string_view failure) {
  if (kFuzzCertificate) return failure == kCertificateFailure;
  for (std::string_view known : kKeyFailures) {
    if (failure == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  check_pem(content);

  const fuzz::ScratchIdentity& files = fuzz::scratch_identity();
  const std::string fuzzed = files.dir + (kFuzzCertificate ? "/fuzzed.pem" : "/fuzzed.key");
  fuzz::write_whole_file(fuzzed, content);
  auto loaded = kFuzzCertificate ? load_tls_config(fuzzed, files.key) : load_tls_config(files.certificate, fuzzed);
  if (!loaded) {
    const std::string& failure = loaded.failure().text;
    if (!is_known_failure(failure)) std::fprintf(stderr, "unexpected failure: %s\n", failure.c_str());
    FUZZ_CHECK(is_known_failure(failure), "a failure is one of the loader's own texts");
  } else {
    FUZZ_CHECK(loaded->context() != nullptr, "a configuration holds a context");
  }
  return 0;
}
