/*
 * Makes a throwaway TLS certificate and key on disk for the fuzz targets. The first call to
 * scratch_identity builds a static owner, which creates a private directory, generates and signs
 * the pair in memory, turns both into PEM text and writes them out. Later calls return the same
 * paths, and the owner's destructor removes the directory.
 */
#include "fuzz_identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <system_error>

#include "fuzz_check.h"
#include "unique_fd.h"

namespace quenby::fuzz {

namespace {

std::string pem_of(void (*write)(BIO*, void*), void* object) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  write(bio.get(), object);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<std::size_t>(length));
}

struct OwnedIdentity {
  ScratchIdentity files;

  OwnedIdentity() {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quenby-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "the scratch directory is made");
    // mkdtemp has replaced the six X's in place, so pattern names the real directory only from
    // here on.
    files.dir = pattern;
    files.certificate = files.dir + "/cert.pem";
    files.key = files.dir + "/cert.key";

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), &X509_free);
    FUZZ_CHECK(pkey && x509, "the fixed pair is made");
    // X.509 versions count from zero: 2 means version 3.
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
    X509_set_pubkey(x509.get(), pkey.get());
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    // Issuer equal to subject makes the certificate self-signed. Signing follows because the
    // signature covers all the fields set above.
    X509_set_issuer_name(x509.get(), name);
    FUZZ_CHECK(X509_sign(x509.get(), pkey.get(), EVP_sha256()) > 0, "the fixed certificate is signed");

    write_whole_file(files.certificate,
                     pem_of([](BIO* bio, void* c) { PEM_write_bio_X509(bio, static_cast<X509*>(c)); }, x509.get()));
    write_whole_file(files.key, pem_of(
                                    [](BIO* bio, void* k) {
                                      // With no cipher and no passphrase the key is written
                                      // unencrypted, so it loads without a prompt.
                                      PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                                               nullptr, nullptr);
                                    },
                                    pkey.get()));
  }
  ~OwnedIdentity() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(files.dir, ignored);
  }
  // A copy's destructor would delete the directory while the other object still names it.
  OwnedIdentity(const OwnedIdentity&) = delete;
  OwnedIdentity& operator=(const OwnedIdentity&) = delete;
};

}  // namespace

void write_whole_file(const std::string& path, std::string_view content) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  FUZZ_CHECK(fd, "the scratch file opens");
  for (std::size_t done = 0; done < content.size();) {
    // write may take fewer bytes than asked, so the loop resumes at done. Empty content skips it
    // and leaves an empty file.
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    FUZZ_CHECK(n > 0, "the scratch file is written");
    done += static_cast<std::size_t>(n);
  }
}

const ScratchIdentity& scratch_identity() {
  // An abort skips static destructors, so a run that ends in a crash leaves its directory behind.
  static const OwnedIdentity identity;
  return identity.files;
}

}  // namespace quenby::fuzz
