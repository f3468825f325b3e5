/*
 * Makes a key and a matching certificate in memory and installs both in a given SSL_CTX, so that a
 * test server can do handshakes without files on disk.
 */
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace quenby::test {

struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// A self-signed P-256 certificate for localhost, made fresh for each server.
inline void use_fresh_certificate(SSL_CTX* tls) {
  std::unique_ptr<EVP_PKEY, EvpKeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  ASSERT_TRUE(key && cert);
  // The field counts from zero, so 2 means an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  // Issuer equals subject, which makes it self-signed. Signing comes last because the signature
  // covers the fields set above.
  X509_set_issuer_name(cert.get(), name);
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  // The context takes its own references, so the unique_ptrs may free theirs on return.
  ASSERT_EQ(SSL_CTX_use_certificate(tls, cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(tls, key.get()), 1);
}

}  // namespace quenby::test
