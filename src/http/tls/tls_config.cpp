/*
 * Turns a PEM certificate chain and private key into OpenSSL server contexts, one for each library
 * context given. load reads both files once, decodes their bytes anew in each library, takes the
 * certificate facts from the first pair and hands each pair to build_context, which applies the
 * same settings to each. The callbacks installed there run later, during handshakes, to log
 * warning alerts, check the server name and pick the application protocol. Failures travel as
 * text, and read_tls_config tells from that text which file to name, so the wording of the
 * failures is part of the logic.
 */
#include "http/tls/tls_config.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include "http/tls/pem.h"
#include "logging/logger.h"
#include "policy/socket_address.h"
#include "policy/text.h"
#include "whole_file.h"

namespace quenby {

void SslCtxFree::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
void LibraryContextFree::operator()(OSSL_LIB_CTX* library) const { OSSL_LIB_CTX_free(library); }

// A count of zero gives an empty vector, which load takes as a request for OpenSSL's default
// library. If one allocation fails, the contexts made so far are freed with the vector.
Result<std::vector<LibraryContext>> make_library_contexts(std::size_t count) {
  std::vector<LibraryContext> libraries;
  for (std::size_t i = 0; i < count; ++i) {
    LibraryContext library(OSSL_LIB_CTX_new());
    if (!library) return Failure{"TLS configuration failed: OSSL_LIB_CTX_new"};
    libraries.push_back(std::move(library));
  }
  return libraries;
}

namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* decoder) const { OSSL_DECODER_CTX_free(decoder); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

constexpr std::string_view kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// Both ECDSA and RSA suites are listed because the key file decides which kind can be served. Each
// suite uses an ephemeral key exchange, so a leaked private key does not open recorded traffic.
constexpr std::string_view kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr std::string_view kGroups = "X25519:P-256:P-384";
// Server order decides among the client's offers.
constexpr std::string_view kAlpnProtocols[] = {"h2", "http/1.1"};
// OpenSSL resumes a session only under the same id context it was made with. Since build_context
// gives this one to each context, a session made in one can be resumed in another that shares its
// cache.
constexpr std::string_view kSessionIdContext = "quenby";
constexpr long kSessionLifetimeSeconds = 86400;
// Tickets sent after a full TLS 1.3 handshake. As they are stateful, each takes a cache entry:
// with 256 entries, 256 / 4 = 64 such handshakes fill the cache.
constexpr size_t kTls13Tickets = 4;

// read_tls_config compares a failure's text with this one to blame the certificate file, so chain
// failures must use it unchanged and key failures must use something else.
constexpr std::string_view kCertificateParseError = "certificate parse error";
constexpr std::string_view kInvalidKey =
    "key contains an invalid key, unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA";

// ---- certificate chain -----------------------------------------------------

// The DER of each certificate in the file, in its order.
std::optional<std::vector<std::string>> read_chain(const std::string& path) {
  // An unreadable file and malformed PEM both come back as nullopt, and load reports them with the
  // same certificate text.
  auto file = read_whole_file(path);
  if (!file) return std::nullopt;
  auto sections = parse_pem(file.value());
  if (!sections) return std::nullopt;
  std::vector<std::string> chain;
  for (PemSection& section : *sections) {
    // Sections with other labels are skipped, so a private key kept in the same file does no harm
    // to the chain.
    if (section.label == "CERTIFICATE") chain.push_back(std::move(section.der));
  }
  // May be empty: a file without certificates is not an error here, and the configuration is then
  // built with the key alone.
  return chain;
}

// Each certificate decoded in library, so that its public key is one of that library's.
std::optional<std::vector<X509Ptr>> decode_chain(const std::vector<std::string>& ders, OSSL_LIB_CTX* library) {
  std::vector<X509Ptr> chain;
  for (const std::string& der : ders) {
    auto* data = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = data + der.size();
    // The call moves data past the bytes it parsed, which is what the comparison with end below
    // relies on to refuse a section with trailing bytes.
    X509Ptr certificate(reinterpret_cast<X509*>(
        ASN1_item_d2i_ex(nullptr, &data, static_cast<long>(der.size()), ASN1_ITEM_rptr(X509), library, nullptr)));
    // One bad certificate refuses the whole chain, even when it is not the leaf.
    if (!certificate || data != end) return std::nullopt;
    chain.push_back(std::move(certificate));
  }
  return chain;
}

// ---- private key -----------------------------------------------------------

enum class KeyFormat { Pkcs1, Pkcs8, Sec1 };

// der points into the sections given to choose_key, so that vector must stay alive and unchanged
// until load_key is done with it.
struct ChosenKey {
  KeyFormat format;
  const std::string* der;
};

// Steps over the key file's sections; the last key section wins.
Result<ChosenKey> choose_key(const std::vector<PemSection>& sections) {
  std::optional<ChosenKey> chosen;
  for (const PemSection& section : sections) {
    const std::string& label = section.label;
    if (label == "RSA PRIVATE KEY") {
      chosen = ChosenKey{KeyFormat::Pkcs1, &section.der};
    } else if (label == "PRIVATE KEY") {
      chosen = ChosenKey{KeyFormat::Pkcs8, &section.der};
    } else if (label == "EC PRIVATE KEY") {
      chosen = ChosenKey{KeyFormat::Sec1, &section.der};
    } else if (label == "CERTIFICATE" || label == "PUBLIC KEY" || label == "X509 CRL" ||
               label == "CERTIFICATE REQUEST") {
      // Reached even when a key has already been chosen, so a certificate anywhere in the key file
      // fails the load. Labels not named in this chain of tests, such as "EC PARAMETERS" or
      // "ENCRYPTED PRIVATE KEY", are passed over.
      return Failure{"unknown private key format"};
    }
  }
  // An encrypted key on its own ends here too, since its label is not one of the three accepted.
  if (!chosen) return Failure{"Identity PEM is missing a private key such as RSA, ECC or PKCS8"};
  return *chosen;
}

// Decodes exactly one DER private key of the given structure, all bytes used.
EvpPkeyPtr decode_key(const std::string& der, const char* structure, const char* type, OSSL_LIB_CTX* library) {
  EVP_PKEY* key = nullptr;
  // The decoder writes its result through &key, so key is declared first and outlives it. A null
  // type, as load_key passes for PKCS#8, accepts whatever algorithm the data names.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, type, EVP_PKEY_KEYPAIR, library, nullptr));
  if (!decoder) return nullptr;
  auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t remaining = der.size();
  const bool decoded = OSSL_DECODER_from_data(decoder.get(), &data, &remaining) == 1;
  // Ownership is taken before the checks, so a key that decoded but left bytes over is freed on
  // the way out.
  EvpPkeyPtr owned(key);
  if (!decoded || remaining != 0) return nullptr;
  return owned;
}

// Accepts P-256 and P-384 when the key refers to them by name. A key that spells out its curve
// parameters is refused, even if they describe one of these two curves.
bool is_supported_curve(const EVP_PKEY* key) {
  // Stays zero if the key does not report the parameter, which then counts as a named curve.
  int explicit_parameters = 0;
  if (EVP_PKEY_get_int_param(key, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS, &explicit_parameters) == 1 &&
      explicit_parameters != 0) {
    return false;
  }
  char name[64];
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return false;
  // The group name may come in either of two spellings: "prime256v1" is an OpenSSL short name,
  // while "P-256" is a NIST name that the first lookup does not know and the second resolves to
  // the same number.
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1;
}

// RSA from PKCS#1 or PKCS#8; ECDSA on P-256 or P-384 from PKCS#8 or SEC1;
// Ed25519 from PKCS#8 only. The label fixes the encoding, so each section is
// decoded once and its type then tested in that order.
EvpPkeyPtr load_key(const ChosenKey& chosen, OSSL_LIB_CTX* library) {
  EvpPkeyPtr key;
  switch (chosen.format) {
    case KeyFormat::Pkcs1: key = decode_key(*chosen.der, "type-specific", "RSA", library); break;
    case KeyFormat::Sec1: key = decode_key(*chosen.der, "type-specific", "EC", library); break;
    case KeyFormat::Pkcs8: key = decode_key(*chosen.der, "PrivateKeyInfo", nullptr, library); break;
  }
  if (!key) return nullptr;
  // "RSA" excludes RSA-PSS keys, which carry their own algorithm identifier.
  if (EVP_PKEY_is_a(key.get(), "RSA") && chosen.format != KeyFormat::Sec1) return key;
  if (EVP_PKEY_is_a(key.get(), "EC") && chosen.format != KeyFormat::Pkcs1 && is_supported_curve(key.get())) return key;
  if (EVP_PKEY_is_a(key.get(), "ED25519") && chosen.format == KeyFormat::Pkcs8) return key;
  // A PKCS#8 section decodes whatever its algorithm, so an Ed448 key or one on P-521 gets this far
  // and is refused here. load reports it just as it does a failed decode.
  return nullptr;
}

// ---- what clients will make of it -----------------------------------------

std::chrono::system_clock::time_point not_after(const X509* certificate) {
  std::tm parts{};
  // A date that cannot be read gives the clock's epoch, 1970, which compares as long expired and
  // not as valid.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &parts) != 1) return {};
  // The parts are in UTC; timegm reads them so, where mktime would shift them by the local time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// The serial in upper-case hex, two digits a byte and no prefix: 10 gives "0A" and 4660 gives
// "1234". Empty if a conversion fails.
std::string serial_hex(const X509* certificate) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr),
                                                     &BN_free);
  if (!number) return "";
  char* hex = BN_bn2hex(number.get());
  if (hex == nullptr) return "";
  // Copied first because the buffer comes from OpenSSL's allocator and must go back through
  // OPENSSL_free.
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

void read_alt_names(const X509* certificate, CertificateFacts& facts) {
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  // Null stands for an absent extension and also for one that is malformed or repeated; in each
  // case has_subject_alt_name keeps its initial value.
  if (!names) return;
  // Set whatever the extension holds, so it can be true while both name lists stay empty, for
  // example when only an e-mail address is listed.
  facts.has_subject_alt_name = true;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      // Built from pointer and length because the ASN.1 string's length, not a terminator, says
      // where the name ends.
      facts.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                   static_cast<size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const unsigned char* bytes = ASN1_STRING_get0_data(ip);
      // An address is 4 bytes for IPv4 or 16 for IPv6; entries of another length are left out.
      if (ASN1_STRING_length(ip) == 4) {
        // The bytes are in network order, so 0A 00 00 01 becomes 0x0A000001. Widening before the
        // shift keeps a first byte of 128 or more out of an int's sign bit.
        const std::uint32_t v4 = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                 std::uint32_t{bytes[2]} << 8 | bytes[3];
        facts.ip_addresses.push_back(SocketAddress::ipv4(v4, 0).ip_text());
      } else if (ASN1_STRING_length(ip) == 16) {
        std::array<std::uint8_t, 16> v6{};
        std::copy(bytes, bytes + 16, v6.begin());
        facts.ip_addresses.push_back(SocketAddress::ipv6(v6, 0).ip_text());
      }
    }
  }
}

// Describes the leaf, the chain's first certificate, and how it fits the key. key must come from
// the same library as the chain; load passes the first pair. A mismatch is recorded, not refused.
CertificateFacts certificate_facts(const std::vector<X509Ptr>& chain, const EVP_PKEY* key) {
  CertificateFacts facts;
  if (chain.empty()) return facts;
  const X509* leaf = chain.front().get();
  facts.has_certificate = true;
  const EVP_PKEY* leaf_key = X509_get0_pubkey(leaf);
  // EVP_PKEY_eq also returns negative values, for keys of different types among others, so only
  // exactly 1 counts as a match. The leaf's key is null when OpenSSL cannot decode it.
  facts.key_matches = leaf_key != nullptr && EVP_PKEY_eq(leaf_key, key) == 1;
  facts.not_after = not_after(leaf);
  facts.serial = serial_hex(leaf);
  read_alt_names(leaf, facts);
  return facts;
}

// ---- callbacks -------------------------------------------------------------

std::string alert_level_name(int level) {
  switch (level) {
    case SSL3_AL_WARNING: return "Warning";
    case SSL3_AL_FATAL: return "Fatal";
  }
  return "Unknown(" + std::to_string(level) + ")";
}

// Looks the code up in a sparse table; one that is not there keeps its number, so 120 gives
// "NoApplicationProtocol" and 255 gives "Unknown(255)".
std::string alert_name(int description) {
  struct Named {
    int code;
    std::string_view name;
  };
  static constexpr Named kNames[] = {
      {0, "CloseNotify"}, {10, "UnexpectedMessage"}, {20, "BadRecordMac"}, {21, "DecryptionFailed"},
      {22, "RecordOverflow"}, {30, "DecompressionFailure"}, {40, "HandshakeFailure"}, {41, "NoCertificate"},
      {42, "BadCertificate"}, {43, "UnsupportedCertificate"}, {44, "CertificateRevoked"},
      {45, "CertificateExpired"}, {46, "CertificateUnknown"}, {47, "IllegalParameter"}, {48, "UnknownCA"},
      {49, "AccessDenied"}, {50, "DecodeError"}, {51, "DecryptError"}, {60, "ExportRestriction"},
      {70, "ProtocolVersion"}, {71, "InsufficientSecurity"}, {80, "InternalError"},
      {86, "InappropriateFallback"}, {90, "UserCanceled"}, {100, "NoRenegotiation"}, {109, "MissingExtension"},
      {110, "UnsupportedExtension"}, {111, "CertificateUnobtainable"}, {112, "UnrecognisedName"},
      {113, "BadCertificateStatusResponse"}, {114, "BadCertificateHashValue"}, {115, "UnknownPSKIdentity"},
      {116, "CertificateRequired"}, {120, "NoApplicationProtocol"}, {121, "EncryptedClientHelloRequired"},
  };
  for (const Named& named : kNames) {
    if (named.code == description) return std::string(named.name);
  }
  return "Unknown(" + std::to_string(description) + ")";
}

// Warning alerts OpenSSL reads past: in TLS 1.3 only user_canceled, before it
// any but no_renegotiation, which a server treats as fatal.
bool is_tolerated_warning(const SSL* ssl, int description) {
  if (SSL_version(ssl) == TLS1_3_VERSION) return description == SSL_AD_USER_CANCELLED;
  return description != SSL_AD_NO_RENEGOTIATION;
}

// OpenSSL calls this for handshake progress as well as for alerts, with the kind of event as bits
// in where. Only warning alerts are logged here; fatal ones return early.
void on_tls_info(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_ALERT) == 0) return;
  // An alert arrives packed as level then description: 0x0164 is level 1, a warning, and
  // description 100, "NoRenegotiation".
  const int level = value >> 8 & 0xff;
  const int description = value & 0xff;
  // close_notify, both ways, ends every ordinary connection: not news.
  if (level != SSL3_AL_WARNING || description == SSL_AD_CLOSE_NOTIFY) return;
  if ((where & SSL_CB_WRITE) != 0) {
    log_warn_throttled(WarnKind::TlsAlertSent, "Sending warning alert " + alert_name(description));
  } else if (is_tolerated_warning(ssl, description)) {
    log_warn_throttled(WarnKind::TlsAlertReceived, "TLS alert warning received: AlertMessage {\n    level: " +
                                                       alert_level_name(level) + ",\n    description: " +
                                                       alert_name(description) + ",\n}");
  }
}

// The name between double quotes; quotes, backslashes and bytes outside
// printable ASCII are escaped so a peer cannot forge log lines.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // As an unsigned value the byte runs from 0 to 255, whether or not char is signed on the
    // platform.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      // DEL, 0x7f, counts as unprintable, and UTF-8 text is escaped byte by byte.
      out += "\\x";
      append_hex_byte(out, byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Runs for each ClientHello and checks only the form of the name; it is not compared with the
// certificate's names.
int on_server_name(SSL* ssl, int* alert, void* /*unused*/) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A client that sends no name at all goes on with the handshake.
  if (name == nullptr || is_valid_sni_hostname(name)) return SSL_TLSEXT_ERR_OK;
  log_warn_throttled(WarnKind::TlsIllegalSni, "Illegal SNI hostname received " + quoted(name));
  *alert = SSL_AD_DECODE_ERROR;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The first of our protocols that the client offers; none agreed is no ALPN
// at all, not a failed handshake.
int select_alpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void* /*unused*/) {
  // Our list is the outer loop, so a client that offers "http/1.1" before "h2" still gets "h2".
  for (std::string_view ours : kAlpnProtocols) {
    // The offer is a run of length-prefixed names. "h2" then "http/1.1" takes 12 bytes: at 0 the
    // length is 2, at 3 it is 8, and at 12 the scan ends.
    for (unsigned int at = 0; at < in_length;) {
      const unsigned int length = in[at];
      // at is below in_length here, so the subtraction cannot wrap. An empty name, or one that
      // would run past the end, stops the scan for this protocol.
      if (length == 0 || length > in_length - at - 1) break;
      if (std::string_view(reinterpret_cast<const char*>(in + at + 1), length) == ours) {
        *out = in + at + 1;
        *out_length = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// ---- the context -----------------------------------------------------------

Failure openssl_failure(std::string_view what) {
  // Peeks and so leaves the queue as it is; load_tls_config clears it once load has returned. The
  // reason is null when the queue is empty or has no text for the error.
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  // read_tls_config looks for this opening to know that neither file is at fault.
  return Failure{"TLS configuration failed: " + std::string(what) + (reason ? std::string(": ") + reason : "")};
}

using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Takes over the chain and key. OpenSSL adds its own references to the key and the leaf, so the
// local ones may go at return. The library is not owned by the context and must outlive it.
Result<SslCtxPtr> build_context(OSSL_LIB_CTX* library, std::vector<X509Ptr> chain, EvpPkeyPtr key) {
  SslCtxPtr context(SSL_CTX_new_ex(library, nullptr, TLS_server_method()));
  SSL_CTX* ctx = context.get();
  if (ctx == nullptr) return openssl_failure("SSL_CTX_new");

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return openssl_failure("protocol versions");
  }
  // The copies supply the terminating null that a string_view does not promise. The first call
  // governs TLS 1.3 and the second TLS 1.2, so neither list can stand in for the other.
  if (SSL_CTX_set_ciphersuites(ctx, std::string(kTls13Suites).c_str()) != 1 ||
      SSL_CTX_set_cipher_list(ctx, std::string(kTls12Suites).c_str()) != 1) {
    return openssl_failure("cipher suites");
  }
  if (SSL_CTX_set1_groups_list(ctx, std::string(kGroups).c_str()) != 1) return openssl_failure("groups");

  // No server preference: the client's order decides. No stateless tickets:
  // TLS 1.3 tickets then name entries of the session cache.
  SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Idle connections give their buffers back; the chain sent is the file's, never one built here.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  // This cache belongs to the one context. SessionStore::serve, if called on it later, replaces
  // this mode and turns the internal cache off.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, static_cast<long>(kSessionCacheSize));
  SSL_CTX_set_timeout(ctx, kSessionLifetimeSeconds);
  // The lengths and pointers are passed apart, so no terminator is needed here. The zero
  // early-data limit keeps 0-RTT, whose data can be replayed, turned off.
  if (SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(kSessionIdContext.data()),
                                     static_cast<unsigned int>(kSessionIdContext.size())) != 1 ||
      SSL_CTX_set_num_tickets(ctx, kTls13Tickets) != 1 || SSL_CTX_set_max_early_data(ctx, 0) != 1) {
    return openssl_failure("sessions");
  }

  SSL_CTX_set_info_callback(ctx, on_tls_info);
  SSL_CTX_set_tlsext_servername_callback(ctx, on_server_name);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);

  // The key goes in first: a certificate that does not match it then only
  // drops it from its slot, where the reverse order would refuse the key.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return Failure{std::string(kInvalidKey)};
  // With an empty chain the context is still returned as a success, holding a key but no
  // certificate; has_certificate in the facts tells the caller.
  if (!chain.empty()) {
    // OpenSSL refuses a leaf it cannot serve (an unknown key type, a key or
    // signature below the security level); that is the certificate's fault.
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) return Failure{std::string(kCertificateParseError)};
    for (size_t i = 1; i < chain.size(); ++i) {
      // On success the call takes over the certificate without adding a reference, and on failure
      // it does not. Releasing before the check would leak a refused certificate, and not
      // releasing at all would free an accepted one twice.
      if (SSL_CTX_add_extra_chain_cert(ctx, chain[i].get()) != 1) return Failure{std::string(kCertificateParseError)};
      static_cast<void>(chain[i].release());  // the context owns it now
    }
  }
  return context;
}

Result<TlsConfig> load(const std::string& certificate_path, const std::string& key_path,
                       std::span<OSSL_LIB_CTX* const> libraries) {
  // A null library means OpenSSL's default one. The array is static, so the span can refer to it
  // beyond this statement, and the loops below need no special case.
  static constexpr std::array<OSSL_LIB_CTX*, 1> kDefaultLibrary{nullptr};
  if (libraries.empty()) libraries = kDefaultLibrary;

  // The chain comes before the key, so when both files are bad the certificate is the one
  // reported.
  auto chain_der = read_chain(certificate_path);
  if (!chain_der) return Failure{std::string(kCertificateParseError)};
  std::vector<std::vector<X509Ptr>> chains;
  for (OSSL_LIB_CTX* library : libraries) {
    auto chain = decode_chain(*chain_der, library);
    if (!chain) return Failure{std::string(kCertificateParseError)};
    chains.push_back(std::move(*chain));
  }

  auto key_file = read_whole_file(key_path);
  if (!key_file) return Failure{"error reading file (\"" + key_path + "\"): " + key_file.failure().text};
  const std::string& key_text = key_file.value();
  // Catches a file of no bytes only; one holding just blanks has no sections and is reported by
  // choose_key.
  if (key_text.empty()) return Failure{"key contains no private key"};
  const auto sections = parse_pem(key_text);
  if (!sections) return Failure{"identity PEM is invalid"};
  auto chosen = choose_key(*sections);
  if (!chosen) return std::move(chosen).failure();
  std::vector<EvpPkeyPtr> keys;
  for (OSSL_LIB_CTX* library : libraries) {
    EvpPkeyPtr key = load_key(chosen.value(), library);
    if (!key) return Failure{std::string(kInvalidKey)};
    keys.push_back(std::move(key));
  }

  // Must come before the loop below, which moves the chains and keys away. The first pair speaks
  // for the others, as they were decoded from the same bytes.
  TlsConfig config{{}, certificate_facts(chains.front(), keys.front().get())};
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    // libraries, chains and keys run in step by index, which keeps each context with the objects
    // decoded in its own library.
    auto built = build_context(libraries[i], std::move(chains[i]), std::move(keys[i]));
    if (!built) return std::move(built).failure();
    config.contexts.push_back(std::move(built).value());
  }
  return config;
}

// Plain ASCII ranges, unlike isalnum, do not depend on the locale and accept a negative char.
bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_valid_sni_hostname(std::string_view name) {
  // Removes one dot at most: "a.." becomes "a.", whose last label is empty and fails in the loop.
  // The limit of 253 below applies without the dot.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last_label;
  while (true) {
    const size_t dot = name.find('.');
    // Without a further dot, find returns npos and substr takes all that is left, the last label.
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    // front and back need a non-empty label, which the check above has made sure of.
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_letter_or_digit(c) || c == '-'; })) {
      return false;
    }
    // Kept for the digit test after the loop: "123.host" passes, while "host.123" does not.
    last_label = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // No top-level domain is all digits; such a name is an address literal.
  return !std::all_of(last_label.begin(), last_label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<TlsConfig> load_tls_config(const std::string& certificate_path, const std::string& key_path,
                                  std::span<OSSL_LIB_CTX* const> libraries) {
  // load has many ways out; wrapping it lets one clearing below serve them all. By then a failure
  // has already copied OpenSSL's reason into its text.
  auto result = load(certificate_path, key_path, libraries);
  // Decoding attempts leave errors queued on this thread; later TLS error
  // reports on it must not pick them up.
  ERR_clear_error();
  return result;
}

Result<TlsConfig> read_tls_config(const std::string& certificate_path, const std::string& key_path,
                                  std::span<OSSL_LIB_CTX* const> libraries) {
  auto loaded = load_tls_config(certificate_path, key_path, libraries);
  // OpenSSL's own failures are neither file's; the chain's one text is its
  // own; every other text is the key's.
  if (loaded || loaded.failure().text.starts_with("TLS configuration failed")) return loaded;
  // Both references stay valid while the new text is put together, since loaded lives until the
  // return. A malformed chain in a.pem gives "a.pem", in quotes, followed by ": certificate parse
  // error".
  const std::string& text = loaded.failure().text;
  const std::string& path = text == kCertificateParseError ? certificate_path : key_path;
  return Failure{"\"" + path + "\": " + text};
}

}  // namespace quenby
