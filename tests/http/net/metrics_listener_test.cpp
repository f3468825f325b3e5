/*
 * Runs a real metrics listener on loopback and checks it from outside, with curl for whole replies
 * and with bare sockets where the exact bytes or the moment of closing matter. A test calls
 * start() with its limits, which binds, notes the port and runs the I/O context on a second
 * thread, while the test's own thread plays the client. Stopping and joining that thread is
 * TearDown's work. A test that wants another listener in mid-course must call it first, then
 * restart the context and renew the work guard before the next start().
 */
#include "http/net/metrics_listener.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One plain TCP client socket, closed with the object.
class RawClient {
 public:
  explicit RawClient(unsigned short port, std::optional<int> receive_buffer = std::nullopt)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Set before connect, because TCP settles its window scaling in the handshake; a small buffer
    // set later would not reliably hold the peer back.
    if (receive_buffer) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success means only that the kernel finished the handshake. The listener may not have
    // accepted yet, so a connection it is about to refuse counts as connected too.
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  // False once the peer is gone.
  bool send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error; otherwise SIGPIPE would end the whole test program.
      const ssize_t n = ::send(fd_.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  struct Read {
    bool closed = false;  // end of stream or reset, within the limit
    std::string bytes;
  };
  // Reads until the peer closes, until `until` appears in what was read, or
  // until the limit.
  Read read(Clock::duration limit, const std::string& until = {}) {
    Read result;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      // Searches everything read so far, so text split over two receives is still found. With an
      // empty `until` only the close or the limit ends the read.
      if (!until.empty() && result.bytes.find(until) != std::string::npos) return result;
      pollfd p{fd_.get(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // At least 1 ms: a remainder below a millisecond is cut to 0, and poll would then return at
      // once and spin. A timeout or an interrupted poll goes back to the deadline check.
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
      char buffer[16384];
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        result.closed = true;
        return result;
      }
      result.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // The limit ran out: `closed` stays false, and the bytes that did arrive are still handed
    // back.
    return result;
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
};

// What curl_request gathers from one transfer. A status of 0 means that the transfer itself
// failed; fields that the reply lacked stay empty.
struct CurlReply {
  long status = 0;
  std::string content_type;
  std::string allow;
  std::string body;
};

// libcurl's write callback, which may run several times for one body, so it appends. Returning
// anything but the full byte count would make curl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::size_t header_line(char* data, std::size_t size, std::size_t count, void* out) {
  const std::string line(data, size * count);
  auto* reply = static_cast<CurlReply*>(out);
  // The name is given with its colon and space and compared without regard to case, as HTTP field
  // names demand. For "Allow: GET\r\n" and "allow: " the first 7 characters match, the line ending
  // is stripped and "GET" remains.
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    if (line.size() <= name.size() || strncasecmp(line.c_str(), name.data(), name.size()) != 0) return std::nullopt;
    std::string v = line.substr(name.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    return v;
  };
  if (auto v = value("content-type: ")) reply->content_type = *v;
  if (auto v = value("allow: ")) reply->allow = *v;
  return size * count;
}

// Makes one request on a curl handle of its own, so no connection is carried over from one call to
// the next. The callbacks write straight into `reply`, which therefore has to outlive the
// transfer.
CurlReply curl_request(unsigned short port, const std::string& method, const std::string& path) {
  CurlReply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Else curl waits for the body that a reply to HEAD never has.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

// HTTP/1.1 without a Connection field, so the connection stays open after the reply by default.
// Readers must therefore stop at some text they expect and not wait for a close.
const std::string kScrape = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

// A listener on a loopback port, run on a thread of its own.
class MetricsListenerTest : public ::testing::Test {
 protected:
  void start(MetricsListenerLimits metrics_limits) {
    Limits limits;
    limits.metrics = metrics_limits;
    // Port 0 lets the kernel pick a free port, so that tests running side by side do not collide.
    auto bound = bind_metrics_listener(io_.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    ASSERT_TRUE(bound.ok()) << bound.failure().text;
    auto& listener = bound.value();
    // Read before the listener is moved into the coroutine below.
    port_ = listener.acceptor.local_endpoint().port();
    asio::co_spawn(io_, serve_metrics(std::move(listener), metrics_, limits), asio::detached);
    runner_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // Dropping the guard alone would not end run() while the listener still waits for connections,
    // so the context is stopped as well. The join must come before the members go: destroying a
    // joinable std::thread terminates the program. Without a started thread the join is skipped,
    // so this can also be called before the first start().
    work_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  // Served: a whole 200 reply to a scrape on a fresh connection.
  bool scrape_served(Clock::duration limit) {
    RawClient client(port_);
    if (!client.connected() || !client.send(kScrape)) return false;
    return client.read(limit, "quenby_build_info").bytes.starts_with("HTTP/1.1 200");
  }

  // Declared before the context and so destroyed after it: coroutines still suspended when the
  // context goes may refer to these metrics.
  Metrics metrics_{120s, "9.8.7"};
  asio::io_context io_{1};
  // Keeps run() from returning when there is nothing to do. It is optional so that it can be
  // dropped and made anew for another run.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::thread runner_;
  unsigned short port_ = 0;
};

TEST_F(MetricsListenerTest, AnswersItsTwoRoutesAndRefusesTheRest) {
  start({});
  metrics_.send(SendAnswer::RateLimited).add(3);
  struct Case {
    std::string method, path;
    long status;
    std::string content_type, allow, body_part;
  };
  // The path is judged before the method: POST to an unknown path is 404, while POST to a known
  // one is 405 and names GET. A query is ignored in the match, but a trailing slash makes another
  // path. An empty content type here means that it is not compared, whereas an empty `allow`
  // requires that the field be absent.
  const Case cases[] = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "",
       "quenby_send_requests_total{outcome=\"rate_limited\"} 3\n"},
      {"GET", "/metrics?name[]=x", 200, "text/plain; version=0.0.4; charset=utf-8", "", "process_cpu_seconds_total "},
      {"GET", "/healthz", 200, "text/plain; charset=utf-8", "", "ok"},
      {"GET", "/", 404, "text/plain; charset=utf-8", "", ""},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", "", ""},
      {"POST", "/send", 404, "text/plain; charset=utf-8", "", ""},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8", "GET", ""},
      {"DELETE", "/healthz", 405, "text/plain; charset=utf-8", "GET", ""},
      {"HEAD", "/metrics", 405, "", "GET", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const CurlReply reply = curl_request(port_, c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    if (!c.content_type.empty()) {
      EXPECT_EQ(reply.content_type, c.content_type);
    }
    EXPECT_EQ(reply.allow, c.allow);
    // An empty part is found in any body, so those rows say nothing about the text.
    EXPECT_NE(reply.body.find(c.body_part), std::string::npos) << reply.body;
  }
  // The table only looks for "ok" somewhere in the body; this pins the body to exactly that.
  EXPECT_EQ(curl_request(port_, "GET", "/healthz").body, "ok");
}

// A reply to HEAD has the fields of the reply to GET and no body: bytes
// after its head would run into the next reply on the connection.
TEST_F(MetricsListenerTest, ARefusedHeadCarriesNoBody) {
  start({});
  for (const std::string path : {"/metrics", "/nowhere"}) {
    SCOPED_TRACE(path);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    // Both requests go out together, so the second reply follows the refusal on the same
    // connection and shows where the first one ended.
    ASSERT_TRUE(client.send("HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string bytes = client.read(10s, "\r\n\r\nok").bytes;
    const std::size_t head_end = bytes.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << bytes;
    EXPECT_TRUE(bytes.starts_with(path == "/metrics" ? "HTTP/1.1 405" : "HTTP/1.1 404")) << bytes;
    EXPECT_NE(bytes.substr(0, head_end).find("Content-Length: "), std::string::npos) << bytes;
    // The 4 skips the blank line that ends the first head, and 12 is the length of "HTTP/1.1 200".
    // A single stray body byte would shift the second status line and fail this.
    EXPECT_EQ(bytes.substr(head_end + 4, 12), "HTTP/1.1 200") << bytes;
  }
}

TEST_F(MetricsListenerTest, HealthIsNotReadyWhileTheStateDatabaseCannotBeReached) {
  std::atomic<bool> reachable{true};
  // Set before start(), while no other thread can be reading it. Afterwards only the atomic
  // changes, as the callback is called from the listener's thread.
  metrics_.state_store_reachable = [&reachable] { return reachable.load(); };
  start({});
  EXPECT_EQ(curl_request(port_, "GET", "/healthz").status, 200);
  reachable = false;
  const CurlReply down = curl_request(port_, "GET", "/healthz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "not ready: the state database cannot be reached");
  EXPECT_EQ(curl_request(port_, "GET", "/metrics").status, 200) << "the metrics are served all the same";
  reachable = true;
  EXPECT_EQ(curl_request(port_, "GET", "/healthz").body, "ok");
}

TEST_F(MetricsListenerTest, KeepsAConnectionForTheNextScrape) {
  start({});
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(kScrape));
    // The text runs to the end of its line because the whole reply must be consumed: anything left
    // over would stand before the next status line and fail the next round's check.
    const auto read = client.read(10s, "quenby_build_info{version=\"9.8.7\"} 1\n");
    EXPECT_FALSE(read.closed);
    EXPECT_TRUE(read.bytes.starts_with("HTTP/1.1 200")) << read.bytes.substr(0, 200);
  }
}

TEST_F(MetricsListenerTest, CutsOffABadClientAndGoesOnServing) {
  struct Case {
    const char* name;
    MetricsListenerLimits limits;
    std::string sent;
    Clock::duration at_least;  // before which the cut would be too early
  };
  // Far longer than the 10 s that the client reads for, so a cut seen in these cases cannot come
  // from the request timeout.
  MetricsListenerLimits long_wait;
  long_wait.request_timeout = 60s;
  MetricsListenerLimits short_wait;
  short_wait.request_timeout = 400ms;
  const std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  std::string huge_head = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  // Each filler line has 10 + 1000 + 2 = 1012 bytes; 64 of them and the 32 bytes before make a
  // head of 64,800 bytes.
  for (int i = 0; i < 64; ++i) huge_head += filler;
  const Case cases[] = {
      {"a head larger than the limit, never ended", long_wait, huge_head, 0s},
      {"a complete head larger than the limit", long_wait, huge_head + "\r\n", 0s},
      {"a head never ended", short_wait, "GET /metrics HTTP/1.1\r\nHost: x\r\n", 350ms},
      {"nothing at all", short_wait, "", 350ms},
      {"a body on a scrape", long_wait, "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody", 0s},
      {"not HTTP", long_wait, "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the thread has to be joined before restart(), which must not run
    // alongside run(), and without restart() a stopped context would return from run() at once.
    TearDown();
    io_.restart();
    work_.emplace(asio::make_work_guard(io_));
    start(c.limits);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    // Taken after the connect, when the listener's timer may already be running. That is why the
    // short cases ask for 350 ms and not the full 400.
    const auto began = Clock::now();
    client.send(c.sent);  // may fail part-way: the listener is free to stop reading
    const auto read = client.read(10s);
    EXPECT_TRUE(read.closed);
    EXPECT_GE(Clock::now() - began, c.at_least);
    EXPECT_FALSE(read.bytes.starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(scrape_served(10s));
  }
}

TEST_F(MetricsListenerTest, CutsOffAScraperThatNeverReads) {
  MetricsListenerLimits limits;
  // Longer than the whole test waits, which leaves the reply timeout as the one that can cut the
  // client off in time.
  limits.request_timeout = 60s;
  limits.reply_timeout = 300ms;
  start(limits);
  RawClient client(port_, 4096);
  ASSERT_TRUE(client.connected());
  // Once the listener stops reading, the client's own send would block for good. With this it
  // gives up after 100 ms, and the loop can look at its deadline.
  const timeval send_wait{0, 100'000};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
  // Keeps asking and never reads: the replies pile up until the listener's
  // writes stall, and then it must give the connection up.
  std::string batch;
  for (int i = 0; i < 50; ++i) batch += kScrape;
  bool cut_off = false;
  const auto deadline = Clock::now() + 20s;
  while (!cut_off && Clock::now() < deadline) {
    const ssize_t n = ::send(client.fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
    // A send that merely timed out also returns -1, but with EAGAIN, and does not count as being
    // cut off.
    cut_off = n < 0 && (errno == ECONNRESET || errno == EPIPE);
  }
  EXPECT_TRUE(cut_off);
  EXPECT_TRUE(scrape_served(10s));
}

TEST_F(MetricsListenerTest, ClosesConnectionsBeyondTheCapAtOnce) {
  MetricsListenerLimits limits;
  limits.max_connections = 3;
  limits.request_timeout = 60s;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> held;
  // These send nothing yet, and the 60 s timeout keeps them in their slots. Having had no reply,
  // they are not displaced by newcomers, unlike the idle keep-alive connections in the next test.
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(held.back()->connected());
  }
  // Taken in order after the held ones, so counted after them.
  for (int i = 0; i < 3; ++i) {
    RawClient extra(port_);
    ASSERT_TRUE(extra.connected());
    // The result is ignored, since the listener may have closed the connection already.
    extra.send(kScrape);
    const auto read = extra.read(10s);
    EXPECT_TRUE(read.closed);
    // Refused without any reply, not even an error status.
    EXPECT_TRUE(read.bytes.empty()) << read.bytes.substr(0, 100);
  }
  // The held ones are still served.
  ASSERT_TRUE(held[0]->send(kScrape));
  EXPECT_TRUE(held[0]->read(10s, "quenby_build_info").bytes.starts_with("HTTP/1.1 200"));
  // Once one goes, a new connection takes its place.
  held.pop_back();
  bool served = false;
  // The listener notices the closed connection a little later, so a scrape may still be refused at
  // first and is tried again.
  for (const auto deadline = Clock::now() + 10s; !served && Clock::now() < deadline;) served = scrape_served(10s);
  EXPECT_TRUE(served);
}

// Keep-alive scrapers in every slot, each between two scrapes: a health
// check on a new connection gets in, in place of the one that has waited
// longest, and the others stay.
TEST_F(MetricsListenerTest, AHealthCheckGetsInWhileKeepAliveScrapersHoldEverySlot) {
  MetricsListenerLimits limits;
  limits.max_connections = 3;
  limits.request_timeout = 60s;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> held;
  // Reading each reply before opening the next connection fixes the order in which they fall idle:
  // held[0] has then waited longest.
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(held.back()->send(kScrape));
    ASSERT_TRUE(held.back()->read(10s, "quenby_build_info").bytes.starts_with("HTTP/1.1 200"));
  }
  RawClient check(port_);
  ASSERT_TRUE(check.connected());
  // Asks for a close, so that the read below ends with the reply instead of running to its limit.
  ASSERT_TRUE(check.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const auto answer = check.read(10s);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200")) << answer.bytes.substr(0, 100);

  // The displaced connection is simply closed: no bytes come after the reply it already had.
  const auto oldest = held[0]->read(10s);
  EXPECT_TRUE(oldest.closed);
  EXPECT_TRUE(oldest.bytes.empty()) << oldest.bytes.substr(0, 100);
  ASSERT_TRUE(held[2]->send(kScrape));
  const auto newest = held[2]->read(10s, "quenby_build_info");
  EXPECT_FALSE(newest.closed);
  EXPECT_TRUE(newest.bytes.starts_with("HTTP/1.1 200"));
}

TEST_F(MetricsListenerTest, ReportsAnAddressInUse) {
  start({});
  // The fixture's listener still holds the port, so this bind has to fail, and the failure comes
  // back as a value that carries the system's reason.
  auto second = bind_metrics_listener(io_.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), port_});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.failure().text.find("in use"), std::string::npos) << second.failure().text;
}

}  // namespace
}  // namespace quenby
