/*
 * Each test starts its own service, subjects it to one kind of misuse, and then checks that the
 * harm stayed bounded. The misuse ranges from idle or slow connections, oversized bodies and
 * garbage after a ClientHello to wallet scripts that flood, hang or die. Most tests record the
 * open descriptors before the first client connects and finally wait for the count to fall back to
 * that figure, so the baseline must be taken first. The body-size test compares resident memory
 * instead.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;


// A real ClientHello, as an OpenSSL client would send it first.
std::string client_hello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs here, so SSL_free releases them too.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  // The handshake cannot complete because the input BIO is empty; it stops after writing the
  // ClientHello to the output BIO.
  SSL_do_handshake(ssl);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  // The data pointer refers to the BIO's own buffer, so the bytes are copied before SSL_free.
  std::string hello(data, static_cast<size_t>(length));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

// Gives up quietly on an error, since the service may close the connection while bytes are still
// being sent. MSG_NOSIGNAL keeps such a close from ending the test process with SIGPIPE.
void send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Waits until the service holds no more descriptors than it did at rest.
bool descriptors_settle(const Service& service, int at_rest) {
  return holds_within([&] { return service.open_descriptors() <= at_rest; }, 10s);
}

TEST(ConcurrentConnections, SilentAndTricklingClientsAreCutOffWhileOthersAreServed) {
  Service service;
  const int at_rest = service.open_descriptors();
  std::vector<std::unique_ptr<TlsClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    // From several addresses, each within its limit of connections.
    const std::string source = "127.0.8." + std::to_string(1 + i / 200);
    idle.push_back(std::make_unique<TlsClient>(service.port(), nullptr, source.c_str()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  TlsClient trickling(service.port());
  ASSERT_TRUE(trickling.connected());
  // A byte of the head a second, paced by the wait for the close: the bytes
  // do not put off the first-request limit, which ends it long before the
  // head could be whole.
  const std::string head = "POST /send HTTP/1.1\r\nHost: x\r\n";
  // The head is 30 bytes and lacks the closing blank line, so at about a byte a second this
  // deadline passes well before it is all sent.
  const auto give_up = std::chrono::steady_clock::now() + 18s;
  bool closed = false;
  for (std::size_t at = 0; at < head.size() && !closed && std::chrono::steady_clock::now() < give_up; ++at) {
    trickling.send(head.substr(at, 1));
    EXPECT_EQ(http(service.port(), preflight()).status, 200) << "others are served meanwhile";
    closed = trickling.closed_within(1s);
  }
  EXPECT_TRUE(closed) << "the trickling client was not cut off";
  // These connected before the trickling client and have sent no request, so their time should be
  // up by now.
  for (auto& client : idle) EXPECT_TRUE(client->closed_within(5s));
  idle.clear();
  EXPECT_TRUE(descriptors_settle(service, at_rest));
}

TEST(Abuse, HugeBodiesAreRefusedAtTheLimitWithBoundedMemory) {
  Service service;
  const long resident_before = service.resident_kib();
  TlsClient announced(service.port());
  // Announces 1 GiB but sends none of it, so the refusal has to come from the header alone.
  announced.send("POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n");
  EXPECT_TRUE(announced.read_until_close().starts_with("HTTP/1.1 413 "));

  TlsClient chunked(service.port());
  chunked.send("POST /send HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Chunk sizes are hexadecimal: 100000 is 1,048,576 bytes, the same as 0x100000, so 1024 chunks
  // make 1 GiB.
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
  std::string reply;
  for (int i = 0; i < 1024 && reply.empty(); ++i) {  // up to 1 GiB, until the service answers
    // A failed send is not a test failure: the service may have answered and closed already, and
    // the reply is still read below.
    if (!chunked.send(chunk)) break;
    reply = chunked.read_some(1, 0ms);
  }
  reply += chunked.read_until_close(2s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 60);
  // The figures are in KiB, so growth must stay under 64 MiB.
  EXPECT_LT(service.resident_kib() - resident_before, 64 * 1024) << "memory stays bounded";
}

TEST(Abuse, GarbageAfterTheClientHelloLeaksNothing) {
  Service service;
  const int at_rest = service.open_descriptors();
  const std::string hello = client_hello();
  // The fixed seed gives the same garbage on every run.
  std::mt19937 random(7);
  auto garbage = [&] {
    // Lengths run from 64 to 575 bytes.
    std::string bytes(64 + random() % 512, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
  };
  for (int i = 0; i < 10000; ++i) {
    const UniqueFd fd = connect_tcp(service.port());
    ASSERT_TRUE(fd);
    send_all(fd.get(), hello + garbage());
  }
  // Unlike the loop above, which drops each connection before opening the next, this holds 500 at
  // once and closes them together.
  std::vector<UniqueFd> open;
  for (int i = 0; i < 500; ++i) open.push_back(connect_tcp(service.port()));
  for (const UniqueFd& fd : open) send_all(fd.get(), hello + garbage());
  open.clear();
  EXPECT_EQ(http(service.port(), preflight()).status, 200);
  EXPECT_TRUE(descriptors_settle(service, at_rest)) << service.open_descriptors() << " > " << at_rest;
}

TEST(Abuse, MisbehavingWalletsEndTheirRunAndFreeTheLock) {
  Service service({{{"QUENBY_WALLET_TIMEOUT_SECS", "2"}}, {}, true});
  const int at_rest = service.open_descriptors();
  // The flood writes 50 MiB to each stream at the same time, so neither pipe can be left undrained
  // while the other is read. In the second case the background sleep inherits stdout, so the
  // shell's exit alone does not bring end of file.
  struct Case {
    const char* name;
    std::string script;
    std::string reply_starts;
  } cases[] = {
      {"floods_both_streams", "head -c 52428800 /dev/zero & head -c 52428800 /dev/zero >&2; wait",
       "{\"message\":\"Error: \\u0000\\u0000"},
      {"child_keeps_stdout_open", "sleep 30 & exit 0", "{\"message\":\"Error: wallet did not finish within 2 seconds\"}"},
      {"killed_by_a_signal", "echo partial; kill -9 $$", "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}"},
      {"never_ends", "exec sleep 30", "{\"message\":\"Error: wallet did not finish within 2 seconds\"}"},
  };
  int requester = 1;
  for (auto& c : cases) {
    service.set_wallet("exec", c.script);
    HttpRequest request;
    request.body = address_body();
    request.source_ip = "127.0.2." + std::to_string(requester++);
    const HttpReply reply = http(service.port(), request);
    // Failed runs are answered with 200 as well; the outcome shows only in the body.
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_TRUE(reply.body.starts_with(c.reply_starts)) << c.name << ": " << reply.body.substr(0, 80);
  }
  // The lock is free and nothing of the wallets is left with the service.
  service.set_wallet("exec", "exit 0");
  HttpRequest request;
  request.body = address_body();
  request.source_ip = "127.0.2.100";
  EXPECT_EQ(http(service.port(), request).body, "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}");
  EXPECT_TRUE(descriptors_settle(service, at_rest));
}

}  // namespace
}  // namespace quenby::test
