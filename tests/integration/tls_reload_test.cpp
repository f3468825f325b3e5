/*
 * Checks that a running service swaps its TLS certificate on SIGHUP without a restart. Each test
 * writes a certificate and key, starts the service on them, renames new files into place, sends
 * the signal and waits for the log line that tells the outcome. Only then does it open
 * connections, since the signal returns before the reload is done. The certificate's serial number
 * shows which configuration a connection got. The tests cover connections opened earlier, TLS 1.2
 * sessions, handshakes that run alongside reloads, and files that can't be used.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

constexpr const char* kReloaded = "reloaded the TLS certificate from";
// Followed directly by the reason, hence the trailing space. Neither message contains the other,
// so a search for a successful reload never matches a failed one.
constexpr const char* kReloadFailed = "TLS reload failed, the certificate in use stays: ";

// A self-signed P-256 certificate for localhost with the given serial, written
// beside the files it is to replace and then renamed over them, as an
// installer that replaces files whole does.
struct Certificates {
  std::string dir = make_temp_dir();
  // Built from dir, so dir has to stay declared above these two: members are initialized in
  // declaration order.
  std::string cert = dir + "/cert.pem";
  std::string key = dir + "/cert.key";

  // The serial is given as hex digits without a prefix, the form in which the tests compare it
  // later. Key and certificate are renamed one after the other, so for a moment the pair doesn't
  // match; callers signal the service only after this returns.
  void make(const std::string& serial, int days = 30) const {
    const auto [status, output] = run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days " + std::to_string(days) +
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -set_serial 0x" + serial +
        " -keyout " + dir + "/new.key -out " + dir + "/new.pem");
    ASSERT_EQ(status, 0) << output;
    ASSERT_EQ(std::rename((dir + "/new.key").c_str(), key.c_str()), 0);
    ASSERT_EQ(std::rename((dir + "/new.pem").c_str(), cert.c_str()), 0);
  }
  // Puts arbitrary content in place of one file, through a scratch file in the same directory so
  // that the rename stays on one file system.
  void replace(const std::string& path, const std::string& content) const {
    write_file(dir + "/new", content);
    ASSERT_EQ(std::rename((dir + "/new").c_str(), path.c_str()), 0);
  }
};

Service::Options with_files(const Certificates& files, bool metrics = false) {
  Service::Options options;
  options.environment = {{"QUENBY_TLS_CERT", files.cert}, {"QUENBY_TLS_KEY", files.key}};
  options.metrics = metrics;
  return options;
}

// One request on a kept-alive connection (405: GET is not the endpoint's
// method); the whole reply, its body read to its content-length.
std::string exchange(TlsClient& client) {
  if (!client.send("GET /send HTTP/1.1\r\nHost: localhost\r\n\r\n")) return "";
  std::string reply;
  const auto complete = [&] {
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto length = reply.find("content-length: ");
    // The 16 skips "content-length: " itself, and stoul stops at the line's end. A header that is
    // missing, or text found only past the head, counts as an empty body. With the head ending at
    // 100 and a length of 20, the reply is complete at 124 bytes.
    const size_t body = length < head_end ? std::stoul(reply.substr(length + 16)) : 0;
    return reply.size() >= head_end + 4 + body;
  };
  while (!complete()) {
    const std::string more = client.read_some(1);
    // Nothing more came: the caller gets the part read so far, and its check of the status line
    // decides.
    if (more.empty()) break;
    reply += more;
  }
  return reply;
}

std::string serial_of_new_connection(const Service& service) {
  TlsClient client(service.port());
  return client.peer_serial();
}

std::string expiry_gauge(const Service& service) {
  const auto [status, text] =
      run_command("curl -s http://127.0.0.1:" + std::to_string(service.metrics_port()) + "/metrics");
  // The leading newline and trailing space match only a sample line that starts with the bare
  // name, not a comment line that mentions it.
  const std::string name = "\nquenby_tls_certificate_expiry_timestamp_seconds ";
  const auto at = text.find(name);
  if (status != 0 || at == std::string::npos) return "";
  return text.substr(at + name.size(), text.find('\n', at + name.size()) - at - name.size());
}

TEST(TlsReloadTest, HangupTakesTheNewCertificateForNewConnectionsOnly) {
  Certificates files;
  files.make("1001");
  Service service(with_files(files, true));
  const std::string first_expiry = expiry_gauge(service);
  EXPECT_NE(first_expiry, "0");

  TlsClient open_before(service.port());
  ASSERT_EQ(open_before.peer_serial(), "1001");
  const std::string reply = exchange(open_before);
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 405")) << reply;

  files.make("2002", 60);
  // The signal is only sent here; connecting before the log line appears could still meet the old
  // certificate.
  ASSERT_EQ(::kill(service.pid(), SIGHUP), 0);
  ASSERT_TRUE(service.app_log_shows(kReloaded)) << service.app_log();

  EXPECT_EQ(serial_of_new_connection(service), "2002");
  // The connection from before keeps its own configuration, and keeps working.
  EXPECT_TRUE(exchange(open_before).starts_with("HTTP/1.1 405"));
  EXPECT_EQ(open_before.peer_serial(), "1001");
  // The Info line names the file and the new certificate's serial and expiry.
  EXPECT_NE(service.app_log().find(std::string("[INFO] ") + kReloaded + " \"" + files.cert + "\": serial 2002, expires "),
            std::string::npos)
      << service.app_log();
  const std::string second_expiry = expiry_gauge(service);
  // The lifetimes are 30 and 60 days, so the expiry moves by about 30 days; asking for more than
  // 29 leaves a day of slack.
  EXPECT_GT(std::stod(second_expiry), std::stod(first_expiry) + 29 * 86400.0);
}

// One TLS 1.2 handshake that offers `resume` (may be null) and closes
// cleanly; what it agreed on.
struct Handshake {
  bool connected = false;
  bool reused = false;
  std::string serial;
  SSL_SESSION* session = nullptr;  // the caller's to free
};
// Held to TLS 1.2 without tickets, so the session is resumed by its ID and is complete as soon as
// the handshake is. In TLS 1.3 it would arrive later, in a message this function never reads.
Handshake handshake_tls12(int port, SSL_SESSION* resume) {
  Handshake result;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  const UniqueFd fd = connect_tcp(port);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd.get());
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (resume != nullptr) SSL_set_session(ssl, resume);
  if (fd && SSL_connect(ssl) == 1) {
    result.connected = true;
    result.reused = SSL_session_reused(ssl) == 1;
    // In a resumed TLS 1.2 handshake no certificate is sent; this one then comes from the session,
    // and the serial is that of the original handshake.
    if (X509* certificate = SSL_get1_peer_certificate(ssl)) {
      BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
      char* hex = BN_bn2hex(number);
      result.serial = hex;
      OPENSSL_free(hex);
      BN_free(number);
      X509_free(certificate);
    }
    // Takes a reference of its own, so the session outlives SSL_free below.
    result.session = SSL_get1_session(ssl);
    // Has to come before SSL_free: OpenSSL marks a session unusable when its connection is freed
    // without a close_notify sent.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  return result;
}

TEST(TlsReloadTest, SessionsFromBeforeAReloadAreResumedAfterIt) {
  Certificates files;
  files.make("6006");
  Service service(with_files(files));
  Handshake first = handshake_tls12(service.port(), nullptr);
  ASSERT_TRUE(first.connected);
  ASSERT_EQ(first.serial, "6006");

  files.make("7007");
  ASSERT_EQ(::kill(service.pid(), SIGHUP), 0);
  ASSERT_TRUE(service.app_log_shows(kReloaded)) << service.app_log();

  Handshake resumed = handshake_tls12(service.port(), first.session);
  EXPECT_TRUE(resumed.connected);
  EXPECT_TRUE(resumed.reused);
  Handshake fresh = handshake_tls12(service.port(), nullptr);
  EXPECT_FALSE(fresh.reused);
  EXPECT_EQ(fresh.serial, "7007");
  // A session made after the reload resumes too.
  Handshake again = handshake_tls12(service.port(), fresh.session);
  EXPECT_TRUE(again.reused);
  // Each handshake returned its own reference, even where two share a session, so each is freed
  // once; null is allowed.
  for (SSL_SESSION* session : {first.session, resumed.session, fresh.session, again.session}) SSL_SESSION_free(session);
}

// Handshakes on another thread while reloads come one after another: each
// gets a whole configuration, the old or the new, and none fails.
TEST(TlsReloadConcurrency, HandshakesDuringReloadsAllSucceed) {
  Certificates files;
  files.make("1000");
  Service service(with_files(files));
  std::atomic<bool> done{false};
  // Written by the client thread alone and read here only after join, so neither this nor the
  // failure count needs a lock.
  std::vector<std::string> serials;
  int failed = 0;
  std::thread clients([&] {
    for (int i = 0; i < 400 && !done.load(); ++i) {
      Handshake made = handshake_tls12(service.port(), nullptr);
      if (!made.connected) ++failed;
      serials.push_back(made.serial);
      SSL_SESSION_free(made.session);
    }
  });
  constexpr int kReloads = 5;
  for (int i = 1; i <= kReloads; ++i) {
    files.make(std::to_string(1000 + i));
    ASSERT_EQ(::kill(service.pid(), SIGHUP), 0);
    // The count rises with each round because earlier reloads left the same line in the log.
    // Waiting each time also keeps signals apart: a second SIGHUP sent while one is pending would
    // merge with it.
    ASSERT_TRUE(service.app_log_shows(kReloaded, i)) << service.app_log();
  }
  done = true;
  clients.join();
  EXPECT_EQ(failed, 0);
  for (const std::string& serial : serials) {
    // With the length fixed at four, string order is numeric order: "1005" passes, "1006" and the
    // empty serial of a failed handshake don't.
    EXPECT_TRUE(serial.size() == 4 && serial >= "1000" && serial <= "1005") << serial;
  }
  EXPECT_EQ(serial_of_new_connection(service), "1005");
}

TEST(TlsReloadTest, BrokenFilesLeaveTheCertificateInUse) {
  Certificates files;
  files.make("3003");
  const std::string good_cert = read_file(files.cert);
  const std::string good_key = read_file(files.key);
  Service service(with_files(files));
  // Made in a directory of its own, so the files the service reads stay untouched.
  const std::string other_key = [&] {
    Certificates other;
    other.make("4004");
    return read_file(other.key);
  }();

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string reason;  // after kReloadFailed
  };
  const Case cases[] = {
      {"MalformedChain", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n", good_key,
       "\"" + files.cert + "\": certificate parse error"},
      {"EmptyKey", good_cert, "", "\"" + files.key + "\": key contains no private key"},
      {"KeyInTheChainFile", good_key, good_key, "setting QUENBY_TLS_CERT: \"" + files.cert + "\" holds no CERTIFICATE"},
      {"KeyOfAnotherCertificate", good_cert, other_key,
       "setting QUENBY_TLS_KEY: the key in \"" + files.key + "\" is not the key of the first certificate"},
  };
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written for every case, so none inherits the previous case's broken content.
    files.replace(files.cert, c.cert);
    files.replace(files.key, c.key);
    ASSERT_EQ(::kill(service.pid(), SIGHUP), 0);
    ASSERT_TRUE(service.app_log_shows(kReloadFailed, ++failures)) << service.app_log();
    EXPECT_NE(service.app_log().find(std::string("[ERROR] ") + kReloadFailed + c.reason), std::string::npos)
        << service.app_log();
    EXPECT_EQ(serial_of_new_connection(service), "3003");
  }
  // Also makes the wait below meaningful: with no success logged so far, only the last reload can
  // satisfy it.
  EXPECT_EQ(service.app_log().find(kReloaded), std::string::npos);

  // Put right, the files are taken at the next signal.
  files.make("5005");
  ASSERT_EQ(::kill(service.pid(), SIGHUP), 0);
  ASSERT_TRUE(service.app_log_shows(kReloaded)) << service.app_log();
  EXPECT_EQ(serial_of_new_connection(service), "5005");
}

}  // namespace
}  // namespace quenby::test
