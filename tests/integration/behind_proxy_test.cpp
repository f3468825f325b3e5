// The requester's address behind a proxy: real HAProxy and nginx in front,
// each started here on loopback, and clients from several loopback source
// addresses. Only the proxies in QUENBY_TRUSTED_PROXIES may name a client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"
#include "support/test_support.h"
#include "unique_fd.h"

extern char** environ;

namespace quenby::test {
namespace {

const std::string kSent = "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}";
const std::string kTooOften = "{\"message\":\"You can only request 1\xe3\x83\x84 every 24 hours\"}";
const std::string kUntrustedWarning = "PROXY protocol header from a peer not in QUENBY_TRUSTED_PROXIES";


bool logged_requester(const Service& service, const std::string& requester_text) {
  return service.app_log().find("[INFO] IP Hash: " + sha256_hex(requester_text) + "\n") != std::string::npos;
}

int requester_lines(const Service& service) {
  const std::string log = service.app_log();
  int lines = 0;
  for (auto at = log.find("IP Hash: "); at != std::string::npos; at = log.find("IP Hash: ", at + 1)) ++lines;
  return lines;
}

// A loopback socket that listens before the proxy starts, handed to it as
// descriptor 3: connections wait in its backlog until the proxy takes them,
// so nothing waits for the proxy to come up, and no port can be taken
// between choosing it and binding it.
class ListeningSocket {
 public:
  ListeningSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_.get(), 64) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  int fd() const { return fd_.get(); }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// A proxy program run in the foreground as one process, with the listening
// socket (when there is one) as descriptor 3, killed when the test ends or
// its thread dies.
class ProxyProgram {
 public:
  ProxyProgram(std::vector<std::string> argv, const ListeningSocket* listening) : dir_(make_temp_dir()) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const std::string out_path = dir_ + "/output";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      // dup2 onto itself would keep close-on-exec.
      if (listening != nullptr &&
          (listening->fd() == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listening->fd(), 3) != 3)) {
        ::_exit(127);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~ProxyProgram() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ProxyProgram(const ProxyProgram&) = delete;
  ProxyProgram& operator=(const ProxyProgram&) = delete;
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(dir_ + "/output"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// The HAProxy configuration of the operations guide, on test ports.
std::string haproxy_config(int quenby_port) {
  return "global\n"
         "  maxconn 1000\n"
         "defaults\n"
         "  mode tcp\n"
         "  timeout connect 5s\n"
         "  timeout client 60s\n"
         "  timeout server 60s\n"
         "frontend faucet\n"
         "  bind fd@3\n"  // in the guide: bind :443
         "  default_backend quenby\n"
         "backend quenby\n"
         "  server quenby 127.0.0.1:" + std::to_string(quenby_port) + " send-proxy-v2\n";
}

std::unique_ptr<ProxyProgram> start_haproxy(const ListeningSocket& listening, int quenby_port) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/haproxy.cfg", haproxy_config(quenby_port));
  return std::make_unique<ProxyProgram>(
      std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", dir + "/haproxy.cfg"}, &listening);
}

// Waits until path exists, looking again at each change in its directory;
// false at the limit or once the program has ended.
bool appears_within(const std::string& dir, const std::string& name, pid_t program, int seconds) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  bool found = false;
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);;) {
    if ((found = ::access((dir + "/" + name).c_str(), F_OK) == 0)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
    if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0 || p[1].revents != 0) break;
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
  ::close(watch);
  ::close(ended);
  return found;
}

// nginx in the foreground as one process, with its files in a directory of
// its own. It writes its pid file once its sockets listen.
std::unique_ptr<ProxyProgram> start_nginx(const std::string& body) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/nginx.conf", "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                                      "/error.log;\nload_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                                      "events {}\n" + body);
  auto nginx = std::make_unique<ProxyProgram>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
      nullptr);
  if (!appears_within(dir, "nginx.pid", nginx->pid(), 30)) {
    throw std::runtime_error("nginx did not start: " + read_file(dir + "/error.log") + nginx->output());
  }
  return nginx;
}

// The nginx stream configuration of the operations guide, on test ports.
std::string nginx_stream_config(int listen_port, int quenby_port) {
  return "stream {\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(listen_port) + ";\n"
         "    proxy_pass 127.0.0.1:" + std::to_string(quenby_port) + ";\n"
         "    proxy_protocol on;\n"
         "  }\n"
         "}\n";
}

HttpRequest send_from(const std::string& source_ip, std::vector<std::string> headers = {}) {
  HttpRequest request;
  request.body = address_body();
  request.source_ip = source_ip;
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  return request;
}

// One POST /send on a connection of our own from source_ip: the preamble's
// parts written one at a time before TLS, then the handshake and the
// request. The reply's body, or "" when the service closed the connection.
std::string raw_send(int port, const std::string& source_ip, const std::vector<std::string>& preamble,
                     bool end_after_preamble = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{30, 0};  // only against a hang: a busy machine may be slow
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_ip.c_str(), &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string body;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    for (const std::string& part : preamble) ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    if (end_after_preamble) {
      ::shutdown(fd, SHUT_WR);
      char byte;
      body = ::recv(fd, &byte, 1, 0) > 0 ? "unexpected bytes" : "";
      ::close(fd);
      return body;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) == 1) {
      const std::string json = address_body();
      const std::string request = "POST /send HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                  "Connection: close\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      std::string reply;
      char buffer[4096];
      for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
      const auto end = reply.find("\r\n\r\n");
      if (end != std::string::npos) body = reply.substr(end + 4);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
  ::close(fd);
  return body;
}

std::string be16(unsigned value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)}; }
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

std::string v2_inet6(const std::string& source16) {
  const std::string body = source16 + std::string(15, '\0') + "\x01" + be16(4711) + be16(3031);
  return kV2Signature + "\x21\x21" + be16(static_cast<unsigned>(body.size())) + body;
}

// A proxy in front of quenby, and the port clients reach it on.
struct Started {
  std::unique_ptr<ListeningSocket> socket;
  std::unique_ptr<ProxyProgram> program;
  int port = 0;
};

struct Front {
  const char* name;
  Started (*start)(int quenby_port);
};

class BehindPROXYProtocol : public ::testing::TestWithParam<Front> {};

TEST_P(BehindPROXYProtocol, EachClientIsItsOwnRequesterAndAForgedHeaderIsRefused) {
  Service::Options options;
  options.environment["QUENBY_CLIENT_ADDRESS_FROM"] = "proxy-protocol";
  options.environment["QUENBY_TRUSTED_PROXIES"] = "127.0.0.1";
  Service service(options);
  const Started front = GetParam().start(service.port());

  // Three clients through the proxy are three requesters, each its own address.
  for (const char* client : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    SCOPED_TRACE(client);
    EXPECT_EQ(http(front.port, send_from(client)).body, kSent) << front.program->output();
    EXPECT_TRUE(logged_requester(service, client)) << service.app_log();
  }
  EXPECT_EQ(http(front.port, send_from("127.0.0.3")).body, kTooOften);
  EXPECT_EQ(service.wallet_runs(), 3);

  // A client that reaches quenby itself is its own address; a PROXY header
  // of its own (v1 or v2) closes its connection, with a warning.
  EXPECT_EQ(raw_send(service.port(), "127.0.0.5", {"PROXY TCP4 192.0.2.66 127.0.0.1 4711 443\r\n"}), "");
  EXPECT_EQ(raw_send(service.port(), "127.0.0.5", {v2_inet6(std::string(16, '\x66'))}), "");
  EXPECT_NE(service.out().find("[WARN] \x1b[0m" + kUntrustedWarning + "; connection closed\n"), std::string::npos)
      << service.out();
  EXPECT_EQ(http(service.port(), send_from("127.0.0.5")).body, kSent);
  EXPECT_EQ(http(service.port(), send_from("127.0.0.5")).body, kTooOften);
  EXPECT_TRUE(logged_requester(service, "127.0.0.5"));
  EXPECT_EQ(requester_lines(service), 6);  // the forged ones never reached the handler

  // The proxy itself must send a header: straight TLS from it is closed.
  EXPECT_LT(http(service.port(), send_from("127.0.0.1")).status, 0);
}

// HAProxy takes no port 0: it is handed a socket that listens already, so
// nothing need wait for it to start either.
Started haproxy_front(int quenby_port) {
  Started started;
  started.socket = std::make_unique<ListeningSocket>();
  started.program = start_haproxy(*started.socket, quenby_port);
  started.port = started.socket->port();
  return started;
}

Started nginx_stream_front(int quenby_port) {
  Started started;
  started.port = free_port();
  started.program = start_nginx(nginx_stream_config(started.port, quenby_port));
  return started;
}

INSTANTIATE_TEST_SUITE_P(Fronts, BehindPROXYProtocol,
                         ::testing::Values(Front{"haproxy_send_proxy_v2", haproxy_front},
                                           Front{"nginx_stream_proxy_protocol", nginx_stream_front}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BehindPROXYProtocol, ATrustedPeersHeaderIsReadHoweverItIsSplitAndABadOneCloses) {
  Service::Options options;
  options.environment["QUENBY_CLIENT_ADDRESS_FROM"] = "proxy-protocol";
  options.environment["QUENBY_TRUSTED_PROXIES"] = "127.0.0.1";
  options.short_limits = {"first_request=3000"};
  Service service(options);
  std::string ipv6(16, '\0');
  ipv6[0] = '\x20', ipv6[1] = '\x01', ipv6[2] = '\x0d', ipv6[3] = '\xb8', ipv6[15] = '\x07';
  const std::string v2 = v2_inet6(ipv6);
  const struct {
    const char* name;
    std::vector<std::string> preamble;
    const char* requester;  // nullptr: the connection is closed
  } cases[] = {
      {"v1 in one write", {"PROXY TCP4 192.0.2.7 127.0.0.1 4711 3031\r\n"}, "192.0.2.7"},
      {"v1 byte by byte", {"PRO", "XY TCP4 192.0.2.8 1", "27.0.0.1 4711 3031\r", "\n"}, "192.0.2.8"},
      {"v2 split in its signature", {v2.substr(0, 5), v2.substr(5)}, "2001:db8::/64"},
      {"v2 LOCAL: the peer's own address", {kV2Signature + std::string("\x20\x00", 2) + be16(0)}, "127.0.0.1"},
      {"v1 UNKNOWN: the peer's own address", {"PROXY UNKNOWN\r\n"}, "127.0.0.1"},
      {"no header", {}, nullptr},
      {"v1 with a bad address", {"PROXY TCP4 192.0.2.300 127.0.0.1 4711 3031\r\n"}, nullptr},
      {"v1 too long", {"PROXY UNKNOWN " + std::string(120, 'x') + "\r\n"}, nullptr},
      {"v2 of another version", {kV2Signature + "\x11\x11" + be16(0)}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = raw_send(service.port(), "127.0.0.1", c.preamble);
    if (c.requester == nullptr) {
      EXPECT_EQ(body, "");
    } else {
      EXPECT_TRUE(body == kSent || body == kTooOften) << body;
      EXPECT_TRUE(logged_requester(service, c.requester)) << service.app_log();
    }
  }
  // A trusted peer that sends nothing is closed by the first request's limit
  // (shortened to 3 s), well before the 10 s its production value would take.
  {
    const UniqueFd silent = connect_tcp(service.port());
    pollfd p{silent.get(), POLLIN, 0};
    char byte;
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_LE(::recv(silent.get(), &byte, 1, 0), 0);
  }
  // A header cut off by the peer's end of stream ends the connection at once.
  EXPECT_EQ(raw_send(service.port(), "127.0.0.1", {v2.substr(0, 20)}, true), "");
  EXPECT_EQ(raw_send(service.port(), "127.0.0.1", {"PROXY TCP4 192.0.2.7"}, true), "");
  EXPECT_EQ(service.out().find(kUntrustedWarning), std::string::npos);
  EXPECT_EQ(requester_lines(service), 5);
}

// The nginx configuration of the operations guide for a proxy that ends TLS:
// HTTPS to quenby, verified, with the client appended to X-Forwarded-For.
std::string nginx_https_config(int listen_port, int quenby_port) {
  const auto& certificate = TestCertificate::get();
  return "http {\n"
         "  access_log off;\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(listen_port) + " ssl;\n"
         "    ssl_certificate " + certificate.certificate_path + ";\n"
         "    ssl_certificate_key " + certificate.key_path + ";\n"
         "    location / {\n"
         "      proxy_pass https://127.0.0.1:" + std::to_string(quenby_port) + ";\n"
         "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
         "      proxy_ssl_server_name on;\n"
         "      proxy_ssl_name localhost;\n"
         "      proxy_ssl_verify on;\n"
         "      proxy_ssl_trusted_certificate " + certificate.certificate_path + ";\n"
         "    }\n"
         "  }\n"
         "}\n";
}

TEST(BehindXForwardedFor, EachClientThroughNginxIsItsOwnRequesterAndNoOneElseMayNameOne) {
  Service::Options options;
  options.environment["QUENBY_CLIENT_ADDRESS_FROM"] = "x-forwarded-for";
  options.environment["QUENBY_TRUSTED_PROXIES"] = "127.0.0.1";
  Service service(options);
  const int front = free_port();
  const auto nginx = start_nginx(nginx_https_config(front, service.port()));

  for (const char* client : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    SCOPED_TRACE(client);
    EXPECT_EQ(http(front, send_from(client)).body, kSent) << read_file(nginx->dir() + "/error.log");
    EXPECT_TRUE(logged_requester(service, client)) << service.app_log();
  }
  EXPECT_EQ(http(front, send_from("127.0.0.4")).body, kTooOften);
  // A field of the client's own is kept by nginx, left of the address nginx adds.
  EXPECT_EQ(http(front, send_from("127.0.0.5", {"X-Forwarded-For: 192.0.2.66"})).body, kSent);
  EXPECT_TRUE(logged_requester(service, "127.0.0.5"));

  // Straight to quenby, anyone else's field means nothing: one requester, its own address.
  EXPECT_EQ(http(service.port(), send_from("127.0.0.6", {"X-Forwarded-For: 192.0.2.67"})).body, kSent);
  EXPECT_EQ(http(service.port(), send_from("127.0.0.6", {"X-Forwarded-For: 192.0.2.68"})).body, kTooOften);
  EXPECT_TRUE(logged_requester(service, "127.0.0.6"));
  for (const char* forged : {"192.0.2.66", "192.0.2.67", "192.0.2.68"}) {
    EXPECT_FALSE(logged_requester(service, forged)) << forged;
  }
  EXPECT_EQ(service.wallet_runs(), 5);
}

TEST(BehindXForwardedFor, SeveralFieldsAreOneListOverBothProtocolsAndABadOneKeepsTheProxy) {
  Service::Options options;
  options.environment["QUENBY_CLIENT_ADDRESS_FROM"] = "x-forwarded-for";
  options.environment["QUENBY_TRUSTED_PROXIES"] = "127.0.0.1, 10.0.0.0/8";
  Service service(options);
  const struct {
    const char* name;
    bool http2;
    std::vector<std::string> fields;
    const std::string& reply;
    const char* requester;
  } cases[] = {
      // Read as one list, the client is in the last field; read by field, it would not be.
      {"HTTP/1.1, two fields", false, {"X-Forwarded-For: 192.0.2.66", "X-Forwarded-For: 192.0.2.41"}, kSent,
       "192.0.2.41"},
      {"HTTP/2, two fields", true, {"X-Forwarded-For: 192.0.2.66", "X-Forwarded-For: 192.0.2.42, 10.1.2.3"}, kSent,
       "192.0.2.42"},
      {"HTTP/2, the same client", true, {"X-Forwarded-For: 192.0.2.41"}, kTooOften, "192.0.2.41"},
      // Missing, malformed or all trusted: the proxy's own address.
      {"no field", false, {}, kSent, "127.0.0.1"},
      {"malformed", true, {"X-Forwarded-For: 192.0.2.43, unknown"}, kTooOften, "127.0.0.1"},
      {"only trusted hops", false, {"X-Forwarded-For: 10.0.0.1", "x-forwarded-for: 10.0.0.2"}, kTooOften,
       "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = send_from("127.0.0.1", c.fields);
    request.http2 = c.http2;
    EXPECT_EQ(http(service.port(), request).body, c.reply);
    EXPECT_TRUE(logged_requester(service, c.requester)) << service.app_log();
  }
  EXPECT_FALSE(logged_requester(service, "192.0.2.43"));
  EXPECT_FALSE(logged_requester(service, "192.0.2.66"));
}

}  // namespace
}  // namespace quenby::test
