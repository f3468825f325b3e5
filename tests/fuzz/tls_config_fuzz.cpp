// The certificate and key loader on any file content: the fuzzed bytes are
// the key file, or with QUENBY_FUZZ_CERTIFICATE_FILE the certificate file,
// and the other file is a fresh self-signed P-256 pair. The loader either
// builds a context or fails with one of its own texts. The PEM reader and
// its base64 decoder are checked on the same bytes.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.h"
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

void write_whole_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "the scratch file opens");
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    FUZZ_CHECK(n > 0, "the scratch file is written");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string pem_of(void (*write)(BIO*, void*), void* object) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  write(bio.get(), object);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// A directory of this process's own, removed when it exits normally.
struct ScratchFiles {
  std::string dir;
  std::string certificate;
  std::string key;

  ScratchFiles() {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quenby-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "the scratch directory is made");
    dir = pattern;
    certificate = dir + "/cert.pem";
    key = dir + "/cert.key";

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), &X509_free);
    FUZZ_CHECK(pkey && x509, "the fixed pair is made");
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
    X509_set_pubkey(x509.get(), pkey.get());
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(x509.get(), name);
    FUZZ_CHECK(X509_sign(x509.get(), pkey.get(), EVP_sha256()) > 0, "the fixed certificate is signed");

    write_whole_file(certificate, pem_of([](BIO* bio, void* c) { PEM_write_bio_X509(bio, static_cast<X509*>(c)); },
                                         x509.get()));
    write_whole_file(key, pem_of(
                              [](BIO* bio, void* k) {
                                PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                                         nullptr, nullptr);
                              },
                              pkey.get()));
  }
  ~ScratchFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;
};

const ScratchFiles& scratch() {
  static const ScratchFiles files;
  return files;
}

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

  const ScratchFiles& files = scratch();
  const std::string fuzzed = files.dir + (kFuzzCertificate ? "/fuzzed.pem" : "/fuzzed.key");
  write_whole_file(fuzzed, content);
  auto loaded = kFuzzCertificate ? load_tls_config(fuzzed, files.key) : load_tls_config(files.certificate, fuzzed);
  if (const auto* failure = std::get_if<std::string>(&loaded)) {
    if (!is_known_failure(*failure)) std::fprintf(stderr, "unexpected failure: %s\n", failure->c_str());
    FUZZ_CHECK(is_known_failure(*failure), "a failure is one of the loader's own texts");
  } else {
    FUZZ_CHECK(std::get<TlsConfig>(loaded).context != nullptr, "a configuration holds a context");
  }
  return 0;
}
