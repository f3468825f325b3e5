#include "http/tls/tls_config.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace quenby {
namespace {

using test::CapturedLine;
using test::LogCapture;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// ---- keys and certificates made here, in the PEM forms a key file may hold --

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

Owned<EVP_PKEY> generate(const char* type, const char* curve = nullptr) {
  EVP_PKEY* key = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                        : std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{2048})
                                                          : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  EXPECT_NE(key, nullptr) << type;
  return Owned<EVP_PKEY>(key);
}

std::string pkcs8(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  return bio_text(bio.get());
}

// PKCS#1 for RSA, SEC1 for EC.
std::string traditional(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  return bio_text(bio.get());
}

std::string public_key(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  return bio_text(bio.get());
}

std::string certificate(EVP_PKEY* key, const char* common_name, const char* alt_names = nullptr) {
  Owned<X509> x509(X509_new());
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), alt_names ? 0x1234abcd : 1);
  if (alt_names != nullptr) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x509.get(), x509.get(), nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_names);
    EXPECT_NE(extension, nullptr);
    X509_add_ext(x509.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(x509.get(), name);
  X509_set_pubkey(x509.get(), key);
  EXPECT_GT(X509_sign(x509.get(), key, EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256()), 0);
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x509.get());
  return bio_text(bio.get());
}

// A PEM section around arbitrary bytes.
std::string section(const std::string& label, const std::string& der) {
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  base64.resize(static_cast<size_t>(n));
  return "-----BEGIN " + label + "-----\n" + base64 + "\n-----END " + label + "-----\n";
}

std::string pkcs8_der(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
  unsigned char* der = nullptr;
  size_t length = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(encoder, &der, &length), 1);
  OSSL_ENCODER_CTX_free(encoder);
  std::string out(reinterpret_cast<char*>(der), length);
  OPENSSL_free(der);
  return out;
}

std::string relabel(std::string pem, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size()) pem.replace(at, from.size(), to);
  return pem;
}

struct Material {
  Owned<EVP_PKEY> rsa = generate("RSA");
  Owned<EVP_PKEY> p256 = generate("EC", "P-256");
  Owned<EVP_PKEY> p256_other = generate("EC", "P-256");
  Owned<EVP_PKEY> p384 = generate("EC", "P-384");
  Owned<EVP_PKEY> p521 = generate("EC", "P-521");
  Owned<EVP_PKEY> ed25519 = generate("ED25519");
  Owned<EVP_PKEY> ed448 = generate("ED448");
  Owned<EVP_PKEY> x25519 = generate("X25519");
  std::string rsa_cert = certificate(rsa.get(), "rsa leaf");
  std::string p256_cert = certificate(p256.get(), "p256 leaf");
};

const Material& material() {
  static const Material made;
  return made;
}

// ---- files -----------------------------------------------------------------

enum class Kind { Text, Missing, Directory };
struct FileSetup {
  Kind kind = Kind::Text;
  std::string text;
};
FileSetup text(std::string content) { return {Kind::Text, std::move(content)}; }
const FileSetup kMissing{Kind::Missing, ""};
const FileSetup kDirectory{Kind::Directory, ""};

std::string place(const std::string& dir, const char* name, const FileSetup& setup) {
  const std::string path = dir + "/" + name;
  if (setup.kind == Kind::Text) test::write_file(path, setup.text);
  if (setup.kind == Kind::Directory) ::mkdir(path.c_str(), 0755);
  return path;
}

Result<TlsConfig> load(const FileSetup& cert, const FileSetup& key, std::string* key_path = nullptr) {
  const std::string dir = test::make_temp_dir();
  const std::string cert_path = place(dir, "cert.pem", cert);
  const std::string path = place(dir, "cert.key", key);
  if (key_path) *key_path = path;
  return load_tls_config(cert_path, path);
}

SSL_CTX* context_of(const Result<TlsConfig>& loaded) {
  if (!loaded) {
    ADD_FAILURE() << "load failed: " << loaded.failure().text;
    return nullptr;
  }
  return loaded->context();
}

const std::string kInvalidKey =
    "key contains an invalid key, unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA";
const std::string kNoKey = "Identity PEM is missing a private key such as RSA, ECC or PKCS8";
const std::string kBadPem = "identity PEM is invalid";
const std::string kUnknownFormat = "unknown private key format";
const std::string kCertError = "certificate parse error";
const std::string kNoCertificates = "no certificates here\n";

TEST(TlsConfigTest, FailuresCarryTheirTexts) {
  const Material& m = material();
  const std::string p256_sec1 = traditional(m.p256.get());
  const std::string fake_section = "\n-----END X-----\n";
  const struct {
    const char* name;
    FileSetup cert;
    FileSetup key;
    std::string expected;
  } cases[] = {
      {"certificate file missing", kMissing, text(p256_sec1), kCertError},
      {"certificate file is a directory", kDirectory, text(p256_sec1), kCertError},
      {"certificate PEM malformed", text(relabel(m.p256_cert, "CERTIFICATE-----", "CERTIFICATE----")),
       text(p256_sec1), kCertError},
      {"certificate DER does not parse", text("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       text(p256_sec1), kCertError},
      {"certificate fault comes before a key fault", kMissing, kMissing, kCertError},
      {"key file empty", text(m.p256_cert), text(""), "key contains no private key"},
      {"key file without sections", text(m.p256_cert), text("just words\n"), kNoKey},
      {"key file with other sections only", text(m.p256_cert),
       text("-----BEGIN ECHCONFIG-----\nAAAA\n-----END ECHCONFIG-----\n"), kNoKey},
      {"key begin line with four dashes", text(m.p256_cert), text(relabel(p256_sec1, "BEGIN EC PRIVATE KEY-----",
                                                                          "BEGIN EC PRIVATE KEY----")),
       kBadPem},
      {"key without end line", text(m.p256_cert), text(p256_sec1.substr(0, p256_sec1.find("-----END"))), kBadPem},
      {"key with bad base64", text(m.p256_cert), text(relabel(p256_sec1, "-----\nM", "-----\n*")), kBadPem},
      {"key end label mismatch", text(m.p256_cert), text(relabel(p256_sec1, "END EC", "END RSA")), kBadPem},
      {"chain then key", text(m.p256_cert), text(m.p256_cert + p256_sec1), kUnknownFormat},
      {"public key then key", text(m.p256_cert), text(public_key(m.p256.get()) + p256_sec1), kUnknownFormat},
      {"key then CRL", text(m.p256_cert), text(p256_sec1 + "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"),
       kUnknownFormat},
      {"key then certificate request", text(m.p256_cert),
       text(p256_sec1 + "-----BEGIN CERTIFICATE REQUEST-----\n-----END CERTIFICATE REQUEST-----\n"), kUnknownFormat},
      {"malformed PEM wins over a certificate section", text(m.p256_cert), text(m.p256_cert + "-----BEGIN X-----\n"),
       kBadPem},
      {"P-521 SEC1", text(m.p256_cert), text(traditional(m.p521.get())), kInvalidKey},
      {"P-521 PKCS#8", text(m.p256_cert), text(pkcs8(m.p521.get())), kInvalidKey},
      {"Ed448", text(m.p256_cert), text(pkcs8(m.ed448.get())), kInvalidKey},
      {"X25519", text(m.p256_cert), text(pkcs8(m.x25519.get())), kInvalidKey},
      {"SEC1 under the PKCS#1 label", text(m.p256_cert),
       text(relabel(p256_sec1, "EC PRIVATE KEY", "RSA PRIVATE KEY")), kInvalidKey},
      {"PKCS#1 under the SEC1 label", text(m.p256_cert),
       text(relabel(traditional(m.rsa.get()), "RSA PRIVATE KEY", "EC PRIVATE KEY")), kInvalidKey},
      {"Ed25519 under the SEC1 label", text(m.p256_cert),
       text(relabel(pkcs8(m.ed25519.get()), "PRIVATE KEY", "EC PRIVATE KEY")), kInvalidKey},
      {"trailing bytes after the key", text(m.p256_cert), text(section("PRIVATE KEY", pkcs8_der(m.p256.get()) + "x")),
       kInvalidKey},
      {"garbage DER", text(m.p256_cert), text("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       kInvalidKey},
      {"last key invalid though an earlier one is good", text(m.p256_cert), text(p256_sec1 + pkcs8(m.ed448.get())),
       kInvalidKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load(c.cert, c.key);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.failure().text, c.expected);
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "no stale OpenSSL errors";
}

TEST(TlsConfigTest, KeyReadFailuresNameThePathAndTheSystemError) {
  const struct {
    FileSetup key;
    const char* description;
  } cases[] = {{kMissing, "No such file or directory"}, {kDirectory, "Is a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::string key_path;
    const auto loaded = load(text(material().p256_cert), c.key, &key_path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.failure().text, "error reading file (\"" + key_path + "\"): " + c.description);
  }
}

TEST(TlsConfigTest, AcceptedKeysAndCertificateFiles) {
  const Material& m = material();
  const struct {
    const char* name;
    FileSetup cert;
    FileSetup key;
    const char* key_type;
  } cases[] = {
      {"RSA PKCS#1", text(kNoCertificates), text(traditional(m.rsa.get())), "RSA"},
      {"RSA PKCS#8", text(kNoCertificates), text(pkcs8(m.rsa.get())), "RSA"},
      {"P-256 SEC1", text(kNoCertificates), text(traditional(m.p256.get())), "EC"},
      {"P-256 PKCS#8", text(kNoCertificates), text(pkcs8(m.p256.get())), "EC"},
      {"P-384 SEC1", text(kNoCertificates), text(traditional(m.p384.get())), "EC"},
      {"P-384 PKCS#8", text(kNoCertificates), text(pkcs8(m.p384.get())), "EC"},
      {"Ed25519 PKCS#8", text(kNoCertificates), text(pkcs8(m.ed25519.get())), "ED25519"},
      {"the second of two keys", text(kNoCertificates),
       text(traditional(m.p256.get()) + "\n" + traditional(m.rsa.get())), "RSA"},
      {"other sections skipped", text(kNoCertificates),
       text("-----BEGIN ECHCONFIG-----\nAAAA\n-----END ECHCONFIG-----\n" + pkcs8(m.ed25519.get()) +
            "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n"),
       "ED25519"},
      {"certificate with its key", text(m.p256_cert), text(pkcs8(m.p256.get())), "EC"},
      {"certificate file holding key sections", text(traditional(m.p256.get()) + m.p256_cert + pkcs8(m.rsa.get())),
       text(pkcs8(m.p256.get())), "EC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load(c.cert, c.key);
    SSL_CTX* ctx = context_of(loaded);
    ASSERT_NE(ctx, nullptr);
    EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(key, c.key_type));
  }
}

TEST(TlsConfigTest, KeyIsNotMatchedAgainstTheCertificate) {
  const Material& m = material();
  for (const std::string& key : {pkcs8(m.p256_other.get()), pkcs8(m.rsa.get())}) {
    const auto loaded = load(text(m.p256_cert), text(key));
    EXPECT_NE(context_of(loaded), nullptr);
  }
}

TEST(TlsConfigTest, ReadsWhatClientsCheckOfTheFirstCertificate) {
  const Material& m = material();
  const auto before = std::chrono::system_clock::now();
  const std::string named = certificate(m.p256.get(), "named", "DNS:faucet.example,IP:192.0.2.7,IP:2001:DB8:0::7");

  const auto plain = load(text(m.p256_cert + named), text(pkcs8(m.p256.get())));
  ASSERT_NE(context_of(plain), nullptr);
  const CertificateFacts& first = plain.value().certificate;
  EXPECT_TRUE(first.has_certificate);
  EXPECT_TRUE(first.key_matches);
  EXPECT_EQ(first.serial, "01");
  EXPECT_FALSE(first.has_subject_alt_name);  // the chain's second certificate is not read
  EXPECT_GE(first.not_after, std::chrono::floor<std::chrono::seconds>(before) + std::chrono::hours(24));
  EXPECT_LE(first.not_after, std::chrono::system_clock::now() + std::chrono::hours(24));

  const auto with_names = load(text(named), text(traditional(m.p256.get())));
  ASSERT_NE(context_of(with_names), nullptr);
  const CertificateFacts& names = with_names.value().certificate;
  EXPECT_EQ(names.serial, "1234ABCD");
  EXPECT_TRUE(names.has_subject_alt_name);
  EXPECT_EQ(names.dns_names, std::vector<std::string>{"faucet.example"});
  EXPECT_EQ(names.ip_addresses, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));

  const auto foreign = load(text(m.p256_cert), text(pkcs8(m.p256_other.get())));
  ASSERT_NE(context_of(foreign), nullptr);
  EXPECT_FALSE(foreign.value().certificate.key_matches);
  EXPECT_TRUE(foreign.value().certificate.has_certificate);

  const auto none = load(text(kNoCertificates), text(pkcs8(m.p256.get())));
  ASSERT_NE(context_of(none), nullptr);
  EXPECT_FALSE(none.value().certificate.has_certificate);
}

TEST(TlsConfigTest, FailuresNameTheFileAtFault) {
  const Material& m = material();
  const std::string dir = test::make_temp_dir();
  const std::string cert = place(dir, "cert.pem", text(m.p256_cert));
  const std::string key = place(dir, "cert.key", text(pkcs8(m.p256.get())));
  const std::string broken = place(dir, "broken", text("-----BEGIN CERTIFICATE-----\n!\n-----END CERTIFICATE-----\n"));
  const std::string empty = place(dir, "empty", text(""));
  const struct {
    std::string cert, key, path, text;
  } cases[] = {
      {broken, key, broken, kCertError},
      {dir + "/missing", key, dir + "/missing", kCertError},
      {cert, empty, empty, "key contains no private key"},
      {cert, cert, cert, kUnknownFormat},
  };
  for (const auto& c : cases) {
    auto loaded = read_tls_config(c.cert, c.key);
    EXPECT_EQ(test::failure_text(loaded), "\"" + c.path + "\": " + c.text) << c.cert << " " << c.key;
  }
}

TEST(TlsConfigTest, ContextSettings) {
  const auto loaded = load(text(material().p256_cert), text(pkcs8(material().p256.get())));
  SSL_CTX* ctx = context_of(loaded);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_num_tickets(ctx), 4u);
  EXPECT_EQ(SSL_CTX_sess_get_cache_size(ctx), 256);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_SERVER);
  EXPECT_EQ(SSL_CTX_get_timeout(ctx), 86400);
  EXPECT_EQ(SSL_CTX_get_max_early_data(ctx), 0u);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
  EXPECT_NE(SSL_CTX_get_mode(ctx) & SSL_MODE_RELEASE_BUFFERS, 0);
  const uint64_t options = SSL_CTX_get_options(ctx);
  EXPECT_NE(options & SSL_OP_NO_TICKET, 0u);
  EXPECT_NE(options & SSL_OP_NO_RENEGOTIATION, 0u);
  EXPECT_NE(options & SSL_OP_NO_COMPRESSION, 0u);
  EXPECT_EQ(options & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
  std::vector<std::string> suites;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) suites.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  EXPECT_EQ(suites, (std::vector<std::string>{
                        "TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256",
                        "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256",
                        "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256",
                        "ECDHE-RSA-CHACHA20-POLY1305"}));
}

TEST(TlsConfigTest, SniHostnames) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  for (const std::string& good : {std::string("example.com"), std::string("localhost"), std::string("a-b.c9.Example"),
                                  std::string("example.com."), std::string("123.example.com"), label63, name253}) {
    EXPECT_TRUE(is_valid_sni_hostname(good)) << good;
  }
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string("10.0.0.1"), std::string("example.123"), std::string("a..b"),
        std::string(".a"), std::string("-a.com"), std::string("a-.com"), std::string("under_score.com"),
        std::string("a b"), std::string("::1"), std::string("caf\xc3\xa9.com"), label63 + "a", name253 + "b",
        std::string("a.com..")}) {
    EXPECT_FALSE(is_valid_sni_hostname(bad)) << bad;
  }
}

// ---- handshakes over an in-memory pair ---------------------------------------

struct ClientOptions {
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  const char* tls13_suites = nullptr;
  const char* tls12_suites = nullptr;
  const char* groups = nullptr;
  std::string alpn = {};  // wire form
  const char* server_name = nullptr;
};

int count_session(SSL* ssl, SSL_SESSION* /*session*/) {
  ++*static_cast<int*>(SSL_get_app_data(ssl));
  return 0;
}

Owned<SSL_CTX> client_context(const ClientOptions& options) {
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), options.min_version);
  SSL_CTX_set_max_proto_version(ctx.get(), options.max_version);
  // Old protocols need the lowest security level on the client to be offered at all.
  SSL_CTX_set_cipher_list(ctx.get(), options.tls12_suites ? options.tls12_suites : "DEFAULT:@SECLEVEL=0");
  if (options.tls13_suites) SSL_CTX_set_ciphersuites(ctx.get(), options.tls13_suites);
  if (options.groups) SSL_CTX_set1_groups_list(ctx.get(), options.groups);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), count_session);
  return ctx;
}

struct Outcome {
  bool ok = false;
  unsigned long server_error = 0;
  int version = 0;
  std::string cipher;
  std::string alpn;
  bool resumed = false;
  int sessions_received = 0;
  Owned<SSL_SESSION> session;
  std::vector<std::string> peer_chain;
};

std::string common_name(X509* x509) {
  char buffer[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x509), NID_commonName, buffer, sizeof buffer);
  return buffer;
}

bool in_progress(SSL* ssl, int result) {
  const int error = SSL_get_error(ssl, result);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// One connection between the server configuration and a client, driven by
// turns until both ends are done or one fails; then a clean shutdown.
struct Connection {
  Owned<SSL> client;
  Owned<SSL> server;
  int sessions_received = 0;

  Connection(SSL_CTX* server_ctx, SSL_CTX* client_ctx)
      : client(SSL_new(client_ctx)), server(SSL_new(server_ctx)) {
    BIO* server_end = nullptr;
    BIO* client_end = nullptr;
    BIO_new_bio_pair(&server_end, 0, &client_end, 0);
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_app_data(client.get(), &sessions_received);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
  }

  // injected: bytes sent as if from the client, outside its TLS state, once
  // the server has answered the ClientHello.
  Outcome handshake(std::string_view injected = {}) {
    Outcome out;
    bool client_done = false;
    bool server_done = false;
    for (int turn = 0; turn < 20 && !(client_done && server_done); ++turn) {
      if (!client_done) {
        const int r = SSL_do_handshake(client.get());
        if (r == 1) client_done = true;
        else if (!in_progress(client.get(), r)) break;
      }
      if (!server_done) {
        ERR_clear_error();
        const int r = SSL_do_handshake(server.get());
        if (r == 1) server_done = true;
        else if (!in_progress(server.get(), r)) {
          out.server_error = ERR_peek_error();
          break;
        }
      }
      if (turn == 0 && !injected.empty()) {
        BIO_write(SSL_get_wbio(client.get()), injected.data(), static_cast<int>(injected.size()));
      }
    }
    ERR_clear_error();
    if (!(client_done && server_done)) return out;
    pump_client();  // takes in TLS 1.3 tickets
    out.ok = true;
    out.version = SSL_version(server.get());
    out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(server.get()));
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(client.get(), &alpn, &alpn_length);
    out.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
    out.resumed = SSL_session_reused(server.get()) == 1;
    out.sessions_received = sessions_received;
    out.session.reset(SSL_get1_session(client.get()));
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get());
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) out.peer_chain.push_back(common_name(sk_X509_value(chain, i)));
    shutdown();
    out.sessions_received = sessions_received;
    return out;
  }

  void pump_client() {
    char buffer[256];
    SSL_read(client.get(), buffer, sizeof buffer);
    ERR_clear_error();
  }

  void shutdown() {
    char buffer[256];
    SSL_shutdown(client.get());
    SSL_read(server.get(), buffer, sizeof buffer);
    SSL_shutdown(server.get());
    SSL_shutdown(client.get());
    ERR_clear_error();
  }
};

class TlsHandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const Material& m = material();
    ec_loaded_ = new Result<TlsConfig>(load(text(m.p256_cert + m.rsa_cert), text(pkcs8(m.p256.get()))));
    rsa_loaded_ = new Result<TlsConfig>(load(text(m.rsa_cert), text(traditional(m.rsa.get()))));
    LogCapture::instance().take();
  }
  static void TearDownTestSuite() {
    delete ec_loaded_;
    delete rsa_loaded_;
  }
  void SetUp() override {
    ec_ = context_of(*ec_loaded_);
    rsa_ = context_of(*rsa_loaded_);
    ASSERT_NE(ec_, nullptr);
    ASSERT_NE(rsa_, nullptr);
    LogCapture::instance().take();
  }

  static inline Result<TlsConfig>* ec_loaded_ = nullptr;
  static inline Result<TlsConfig>* rsa_loaded_ = nullptr;
  SSL_CTX* ec_ = nullptr;
  SSL_CTX* rsa_ = nullptr;
};

std::vector<CapturedLine> warns(std::initializer_list<std::string> texts) {
  std::vector<CapturedLine> out;
  for (const auto& text : texts) out.push_back({LogLevel::Warn, text});
  return out;
}

TEST_F(TlsHandshakeTest, Negotiation) {
  const struct {
    const char* name;
    bool rsa_server;
    ClientOptions client;
    bool ok;
    int version;
    const char* cipher;
    const char* alpn;
    std::vector<CapturedLine> logged;
    int refusal_reason;  // the server's error reason, where it matters
  } cases[] = {
      {"TLS 1.3", false, {}, true, TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "", {}, 0},
      {"client order of suites decides", false, {.tls13_suites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"},
       true, TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", "", {}, 0},
      {"TLS 1.2 ECDSA, h2 preferred over the client's first", false,
       {.max_version = TLS1_2_VERSION, .alpn = std::string("\x08http/1.1\x02h2", 12)}, true, TLS1_2_VERSION,
       "ECDHE-ECDSA-AES256-GCM-SHA384", "h2", {}, 0},
      {"TLS 1.2 RSA, client order", true,
       {.max_version = TLS1_2_VERSION, .tls12_suites = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"},
       true, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "", {}, 0},
      {"http/1.1 only", false, {.alpn = std::string("\x08http/1.1", 9)}, true, TLS1_3_VERSION,
       "TLS_AES_256_GCM_SHA384", "http/1.1", {}, 0},
      {"no common protocol is no ALPN", false, {.alpn = std::string("\x02h3\x06spdy/3", 10)}, true, TLS1_3_VERSION,
       "TLS_AES_256_GCM_SHA384", "", {}, 0},
      {"good server name", false, {.server_name = "faucet.example.org"}, true, TLS1_3_VERSION,
       "TLS_AES_256_GCM_SHA384", "", {}, 0},
      {"TLS 1.1 refused on the version check", false, {.min_version = TLS1_1_VERSION, .max_version = TLS1_1_VERSION},
       false, 0, "", "", {}, SSL_R_UNSUPPORTED_PROTOCOL},
      {"no common group", false, {.groups = "P-521"}, false, 0, "", "", {}, 0},
      {"no ECDHE suite", true, {.max_version = TLS1_2_VERSION, .tls12_suites = "AES128-GCM-SHA256"}, false, 0, "", "",
       {}, 0},
      {"address as server name", false, {.server_name = "10.0.0.1"}, false, 0, "", "",
       warns({"Illegal SNI hostname received \"10.0.0.1\""}), 0},
      {"control bytes in the server name are escaped", false, {.server_name = "a\nb\"c"}, false, 0, "", "",
       warns({"Illegal SNI hostname received \"a\\x0ab\\\"c\""}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owned<SSL_CTX> client_ctx = client_context(c.client);
    Connection connection(c.rsa_server ? rsa_ : ec_, client_ctx.get());
    if (!c.client.alpn.empty()) {
      SSL_set_alpn_protos(connection.client.get(), reinterpret_cast<const unsigned char*>(c.client.alpn.data()),
                          static_cast<unsigned int>(c.client.alpn.size()));
    }
    if (c.client.server_name) SSL_set_tlsext_host_name(connection.client.get(), c.client.server_name);
    const Outcome out = connection.handshake();
    EXPECT_EQ(out.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(out.version, c.version);
      EXPECT_EQ(out.cipher, c.cipher);
      EXPECT_EQ(out.alpn, c.alpn);
    } else {
      EXPECT_NE(out.server_error, 0u) << "the server, not the client, refused";
      if (c.refusal_reason != 0) {
        EXPECT_EQ(ERR_GET_REASON(out.server_error), c.refusal_reason);
      }
    }
    EXPECT_EQ(LogCapture::instance().take(), c.logged) << "a clean close logs nothing";
  }
}

TEST_F(TlsHandshakeTest, ServesTheWholeChainInFileOrder) {
  Owned<SSL_CTX> client_ctx = client_context({});
  Connection connection(ec_, client_ctx.get());
  EXPECT_EQ(connection.handshake().peer_chain, (std::vector<std::string>{"p256 leaf", "rsa leaf"}));
}

TEST_F(TlsHandshakeTest, SessionsResumeFromTheServerCache) {
  const struct {
    int version;
    int sessions_after_first;
  } cases[] = {{TLS1_2_VERSION, 1}, {TLS1_3_VERSION, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Owned<SSL_CTX> client_ctx = client_context({.min_version = c.version, .max_version = c.version});
    Connection first(ec_, client_ctx.get());
    const Outcome initial = first.handshake();
    ASSERT_TRUE(initial.ok);
    EXPECT_FALSE(initial.resumed);
    EXPECT_EQ(initial.sessions_received, c.sessions_after_first);
    ASSERT_NE(initial.session, nullptr);
    if (c.version == TLS1_3_VERSION) {
      EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(initial.session.get()), 86400u);
    } else {
      EXPECT_FALSE(SSL_SESSION_has_ticket(initial.session.get())) << "TLS 1.2 resumes by session id";
    }

    Connection second(ec_, client_ctx.get());
    SSL_set_session(second.client.get(), initial.session.get());
    const Outcome resumed = second.handshake();
    EXPECT_TRUE(resumed.ok);
    EXPECT_TRUE(resumed.resumed);
  }
  EXPECT_GT(SSL_CTX_sess_number(ec_), 0) << "tickets name cache entries";
  EXPECT_TRUE(LogCapture::instance().take().empty());
}

TEST_F(TlsHandshakeTest, RenegotiationIsRefusedWithAWarning) {
  Owned<SSL_CTX> client_ctx = client_context({.max_version = TLS1_2_VERSION});
  Connection connection(ec_, client_ctx.get());
  // Handshake without the shutdown that handshake() ends with.
  for (int turn = 0; turn < 10; ++turn) {
    SSL_do_handshake(connection.client.get());
    SSL_do_handshake(connection.server.get());
  }
  ASSERT_TRUE(SSL_is_init_finished(connection.server.get()));
  ASSERT_EQ(SSL_renegotiate(connection.client.get()), 1);
  char buffer[64];
  SSL_do_handshake(connection.client.get());  // sends the new ClientHello
  SSL_read(connection.server.get(), buffer, sizeof buffer);
  ERR_clear_error();
  EXPECT_EQ(LogCapture::instance().take(), warns({"Sending warning alert NoRenegotiation"}));
}

TEST_F(TlsHandshakeTest, ToleratedWarningAlertIsLogged) {
  Owned<SSL_CTX> client_ctx = client_context({.max_version = TLS1_2_VERSION});
  Connection connection(ec_, client_ctx.get());
  // A warning user_canceled, still in plaintext, ahead of the client's second flight.
  EXPECT_TRUE(connection.handshake(std::string("\x15\x03\x03\x00\x02\x01\x5a", 7)).ok);
  EXPECT_EQ(LogCapture::instance().take(),
            warns({"TLS alert warning received: AlertMessage {\n    level: Warning,\n    description: UserCanceled,\n}"}));
}

}  // namespace
}  // namespace quenby
