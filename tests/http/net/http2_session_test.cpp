/*
 * Runs serve_http2 behind real TLS sockets on the loopback interface and checks what clients see
 * of replies, multiplexing, limits, exceptions and closing. Each test starts an Http2Server on a
 * port of its own, whose coroutine accepts, handshakes, reads the preface and passes the
 * connection on. Requests then come from libcurl through Transfer, either blocking or side by side
 * on a multi handle driven by run_until, or as handmade frames from RawTlsClient. The server's
 * atomic counters, together with the open-connection metric, tell a test how many connections were
 * accepted and how many have ended. Clients must be gone before the server is destroyed, so they
 * are declared after it.
 */
#include "http/net/http2_session.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/net/http2_test_support.h"
#include "http/net/test_certificate.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The session on a real TLS socket, against libcurl.


int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
              unsigned int offered_length, void*) {
  // ALPN's wire form: a length byte, then the name. Static because the selected pointer may point
  // into this array and is used after the callback returns.
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, h2, sizeof h2, offered, offered_length) != OPENSSL_NPN_NEGOTIATED) {
    // Declines without failing: the handshake goes on with no protocol agreed.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Limits outside the http2 part keep their defaults, so a test varies just what it names.
Limits with_http2(const Http2Limits& http2) {
  Limits limits;
  limits.http2 = http2;
  return limits;
}

// Accepts on 127.0.0.1, handshakes, reads the preface and hands over to serve_http2.
class Http2Server {
 public:
  // Port 0 lets the kernel pick a free port, read back into port_ for the clients. The socket
  // listens before the constructor returns, so a client can connect at once even if the accept
  // loop has not run yet. The loop starts moving when the two threads enter io_.run().
  Http2Server(const StubEndpoint& endpoint, const Http2Limits& limits)
      : endpoint_(endpoint), limits_(with_http2(limits)) {
    test::use_fresh_certificate(tls_.native_handle());
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &select_h2, nullptr);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Order matters here. Sessions are given up to 10 s to end while the threads still run them;
  // after that the context is stopped whether they ended or not. The threads are joined before any
  // member goes, since their handlers use the metrics, limits and TLS context.
  ~Http2Server() {
    wait_for_ended(accepted_, 10s);  // clients are gone: let their connections wind down
    asio::post(io_, [this] { acceptor_.close(); });
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    endpoint_.wait_idle();
  }

  int port() const { return port_; }
  // Counts TCP connections, including those whose handshake later fails. Tests compare it with 1
  // or 2 to tell whether a connection was reused.
  int accepted() const { return accepted_; }
  // A session's end signals nothing the test could wait on but the count
  // of open HTTP/2 connections, so this looks every 10 ms.
  bool wait_for_ended(int count, std::chrono::milliseconds limit) {
    // A count already reached returns true without sleeping. The deadline is on the steady clock,
    // so changes to the wall clock do not stretch or cut the wait.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (ended() < count) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // With 1 connection that failed before its session, 2 handed over and 1 of those still open,
  // this gives 1 + 2 - 1 = 2. A session that is open but not yet counted as served makes the
  // result one too low for a moment, even -1 on a new server; callers that poll simply look again.
  int ended() {
    // Each count read before the open ones, which a session joins before
    // it is counted as served: never more than have ended.
    const int unserved = unserved_;
    const int served = served_;
    return unserved + served - static_cast<int>(metrics_.connections(HttpProtocol::Http2).value());
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Two threads run io_, so each connection gets its own strand. The accepted socket is bound
      // to it and serve() is spawned on it, which keeps one connection's handlers from running at
      // the same time.
      ConnectionExecutor strand = asio::make_strand(asio::any_io_executor(io_.get_executor()));
      auto [ec, socket] = co_await acceptor_.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      // as_tuple hands errors back as values instead of throwing; any accept error, a closed
      // acceptor included, ends the loop.
      if (ec) co_return;
      // Counted before serve() starts, so an accepted connection is in the total the destructor
      // waits for even if its handshake has not begun.
      ++accepted_;
      asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
    }
  }

  // Takes a connection up to the point where a session can own it. Each path through here adds to
  // exactly one of unserved_ and served_, which is what lets ended() reach accepted_.
  asio::awaitable<void> serve(TcpSocket socket) {
    auto transport = std::make_unique<ConnectionTransport>(std::move(socket), tls_.native_handle(), limits_.tls,
                                                           ConnectionHolds{});
    // Refers into the heap object held by transport. It must not be used after transport is moved
    // into serve_http2 below.
    TlsStream& stream = transport->stream;
    auto [ec] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
    std::string preread;
    // One read may bring less than the preface or run on into the first frames, so this collects
    // until there are at least kPreface.size() bytes. Surplus bytes stay in preread and go to the
    // session, as they can't be read from the stream again. The content is not compared here.
    while (!ec && preread.size() < kPreface.size()) {
      char buffer[4096];
      auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      ec = read_ec;
      preread.append(buffer, n);
    }
    if (ec) {
      ++unserved_;
      co_return;
    }
    const ConnectionContext context{endpoint_, SocketAddress::ipv4(0x7f000001, 0), metrics_};
    serve_http2(std::move(transport), preread, context, limits_);
    // Follows the call because ended() relies on the session having joined the open count first.
    // Counted earlier, a session just starting would look like one that had ended.
    ++served_;
  }

  // Held by reference: the endpoint must outlive the server, as the fixture's member does.
  const StubEndpoint& endpoint_;
  // This and metrics_ are declared before io_ and so destroyed after it: handlers still stored in
  // io_ when it goes can refer to them.
  const Limits limits_;
  Metrics metrics_;
  asio::io_context io_;
  // Keeps io_.run() from returning while no handler is pending, until the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::atomic<int> unserved_ = 0;
  std::atomic<int> served_ = 0;
  std::vector<std::thread> threads_;
};

// Tests fill this in order: method, path, body, headers. Transfer sends the body for POST alone.
struct Request {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::vector<std::string> headers;
};

// Filled from two sides: curl's callbacks append fields and body while the transfer runs, and
// Transfer::finish sets code, status and version at its end.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::vector<std::string> fields;  // "name: value", in order
  std::string body;
  bool head_done = false;  // the blank line after the final reply's fields came
};

// One libcurl easy handle over HTTP/2 with everything its options point at.
class Transfer {
 public:
  // libcurl keeps bare pointers to the post body, the header list and result_, so these are
  // members and the class can't be copied. The 30 s timeout turns a server that never answers into
  // a failed transfer instead of a hang.
  Transfer(int port, Request request) : request_(std::move(request)) {
    // A function-local static, so global initialisation happens once however many transfers are
    // made, also when threads make them.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
    (void)initialised;
    url_ = "https://127.0.0.1:" + std::to_string(port) + request_.path;
    // A header name with nothing after the colon tells curl to leave that header out. Without
    // this, curl may send Expect: 100-continue for a larger body and wait for an interim reply
    // before uploading.
    headers_ = curl_slist_append(headers_, "Expect:");
    for (const auto& header : request_.headers) headers_ = curl_slist_append(headers_, header.c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    // Asks for HTTP/2 but allows a fall back to HTTP/1.1, which is why tests check the version
    // that was really used.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // The server's certificate is made fresh for the test, so no authority vouches for it.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 30L);
    // Prefer waiting to see whether a connection being set up can be multiplexed over opening
    // another one.
    curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &result_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &result_);
    if (request_.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
      // The explicit size keeps curl from measuring the body with strlen, which would stop at a
      // zero byte.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    } else if (request_.method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
  }
  // The handle goes first because its options still point at the header list.
  ~Transfer() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }

  // A reply that comes before the request body is all sent ends the
  // exchange for the test, once it is whole: how curl then ends its upload
  // (it may stop sending and wait) is curl's affair, not the server's.
  void stop_once_answered() {
    // curl calls no progress function until this option, on by default, is switched off.
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &result_);
  }

  Fetched perform() {
    // Assigns in place, so the address given to curl stays valid and a second perform() starts
    // with no fields or body from the first. The connection stays with the easy handle, so that
    // second call can reuse it.
    result_ = {};
    finish(curl_easy_perform(easy_));
    return result_;
  }
  // Shared by perform() and run_until(), as a multi handle reports a transfer's code in a message
  // rather than as a return value.
  void finish(CURLcode code) {
    result_.code = code;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &result_.status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &result_.version);
  }
  const Fetched& result() const { return result_; }

 private:
  // curl calls this once per header line, the status line and the closing blank line included. The
  // status line is left out of fields and clears head_done, so an interim reply's head does not
  // pass for the final one. Returning less than size * count would make curl abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto* fetched = static_cast<Fetched*>(user);
    if (line.starts_with("HTTP/")) fetched->head_done = false;
    if (line.empty() && !fetched->fields.empty()) fetched->head_done = true;
    if (!line.empty() && !line.starts_with("HTTP/")) fetched->fields.push_back(line);
    return size * count;
  }
  // A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK. The prefix "content-length: "
  // is 16 characters, so the number starts there: for "content-length: 51" this returns 0 until 51
  // body bytes are in, then 1. A length of 0 stops it as soon as the head is done; a reply without
  // the field is never cut short.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const Fetched& fetched = *static_cast<const Fetched*>(user);
    if (!fetched.head_done) return 0;
    for (const std::string& field : fetched.fields) {
      if (field.starts_with("content-length: ")) return fetched.body.size() >= std::stoul(field.substr(16)) ? 1 : 0;
    }
    return 0;
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Fetched*>(user)->body.append(data, size * count);
    return size * count;
  }

  Request request_;
  std::string url_;
  curl_slist* headers_ = nullptr;
  CURL* easy_ = curl_easy_init();
  Fetched result_;
};

// Drives a multi handle until done() holds; false if that takes unreasonably long.
bool run_until(CURLM* multi, std::vector<Transfer*> transfers, std::vector<bool>& finished,
               const std::function<bool()>& done) {
  // The entries of finished match transfers by index, so it must be at least as long. done() is
  // also checked between rounds and may look at something other than finished, such as the gate.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    // One round may complete several transfers, so the message queue is drained. Messages name
    // just the easy handle; the search turns that into an index.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      for (std::size_t i = 0; i < transfers.size(); ++i) {
        if (transfers[i]->easy() == message->easy_handle) {
          transfers[i]->finish(message->data.result);
          finished[i] = true;
        }
      }
    }
    // Sleeps until a socket is ready, 50 ms at most, so that a condition curl knows nothing of is
    // still noticed soon. Skipped when the last round already satisfied done().
    if (!done()) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  return true;
}

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

class Http2SessionTest : public ::testing::Test {
 protected:

  Gate gate_;
  // Built from gate_, so it is declared after it. GoogleTest makes a new fixture for each test, so
  // no test inherits a gate that another one opened.
  StubEndpoint endpoint_{gate_};
};

struct ExchangeCase {
  const char* name;
  Request request;
  long status;
  std::vector<std::string> fields;  // before content-length and date
  std::string body;
  bool early_reply = false;  // answered before the whole body is sent
};

TEST_F(Http2SessionTest, AnswersRequestsOverTls) {
  // 51 characters, checked both as the body and through the content-length field.
  const std::string too_large = "Request body is too large: the limit is 65536 bytes";
  const std::vector<ExchangeCase> cases = {
      {"GET from the head, query dropped",
       {"GET", "/echo?q=1", "", {}},
       200,
       {"x-method: GET", "x-path: /echo", "content-type: text/plain"},
       "GET /echo"},
      {"POST with a body", {"POST", "/body", "hello", {}}, 200, {"x-length: 5"}, "got 5"},
      {"body at the bound", {"POST", "/body", std::string(65536, 'a'), {}}, 200, {"x-length: 65536"}, "got 65536"},
      {"body over the bound",
       {"POST", "/body", std::string(70000, 'a'), {}},
       413,
       {"content-type: text/plain; charset=utf-8"},
       too_large,
       true},
      // No declared length: one over the limit would be refused first.
      {"reply before the body ends",
       {"POST", "/elsewhere", std::string(100000, 'a'), {"Content-Length:"}},
       404,
       {},
       "",
       true},
      {"empty reply", {"GET", "/empty", "", {}}, 200, {"x-empty: yes"}, ""},
      {"head over the bound", {"GET", "/echo", "", {"x-big: " + std::string(20000, 'b')}}, 431, {}, ""},
  };

  Http2Server server(endpoint_, Http2Limits{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer(server.port(), c.request);
    if (c.early_reply) transfer.stop_once_answered();
    const Fetched fetched = transfer.perform();
    // With an early reply, curl may finish normally or be stopped by on_progress; both count. In
    // other cases an abort is a failure.
    if (!(c.early_reply && fetched.code == CURLE_ABORTED_BY_CALLBACK)) {
      ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    }
    EXPECT_EQ(fetched.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(fetched.status, c.status);
    EXPECT_EQ(fetched.body, c.body);
    // The two extra fields are content-length and date, in that order at the end. The first case
    // lists 3 fields, so 5 are expected, with "content-length: 9" for "GET /echo" at index 3. The
    // size is asserted because the lines below index by it.
    ASSERT_EQ(fetched.fields.size(), c.fields.size() + 2);
    for (std::size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(fetched.fields[i], c.fields[i]);
    EXPECT_EQ(fetched.fields[c.fields.size()], "content-length: " + std::to_string(c.body.size()));
    EXPECT_TRUE(fetched.fields.back().starts_with("date: ")) << fetched.fields.back();
    EXPECT_TRUE(fetched.fields.back().ends_with(" GMT")) << fetched.fields.back();
  }
}

TEST_F(Http2SessionTest, SlowStreamDoesNotHoldUpOthersOnTheConnection) {
  Http2Server server(endpoint_, Http2Limits{});
  const std::unique_ptr<CURLM, MultiCleanup> owned_multi(curl_multi_init());
  CURLM* multi = owned_multi.get();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  Transfer slow(server.port(), {"POST", "/slow", "slow body", {}});
  Transfer echo(server.port(), {"GET", "/echo", "", {}});
  Transfer body(server.port(), {"POST", "/body", "fast", {}});
  const std::vector<Transfer*> transfers = {&slow, &echo, &body};
  std::vector<bool> finished(transfers.size(), false);
  const GateOpener opener{gate_};

  curl_multi_add_handle(multi, slow.easy());
  // Waits with 0 ms so that it merely looks at the gate: blocking here would stop curl from
  // sending the request that is to reach it. Once this holds, the connection exists and the next
  // two requests can join it.
  ASSERT_TRUE(run_until(multi, transfers, finished, [&] { return gate_.wait_entered(0ms); }));
  curl_multi_add_handle(multi, echo.easy());
  curl_multi_add_handle(multi, body.easy());
  ASSERT_TRUE(run_until(multi, transfers, finished, [&] { return finished[1] && finished[2]; }));
  // Shows that the other two overtook the slow request rather than followed it.
  EXPECT_FALSE(finished[0]);
  EXPECT_EQ(echo.result().body, "GET /echo");
  EXPECT_EQ(body.result().body, "got 4");

  gate_.open();
  ASSERT_TRUE(run_until(multi, transfers, finished, [&] { return finished[0]; }));
  EXPECT_EQ(slow.result().code, CURLE_OK);
  EXPECT_EQ(slow.result().status, 200);
  EXPECT_EQ(slow.result().body, "got 9");
  // A single connection proves the requests shared it; with one connection each, the test would
  // say nothing about multiplexing.
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(Http2SessionTest, UploadsBeyondTheConnectionsWindowAllComplete) {
  // More body bytes at once than the window lets the connection hold: each
  // stream's share comes back once it is answered.
  constexpr int kUploads = 24;
  Http2Server server(endpoint_, Http2Limits{});
  const std::unique_ptr<CURLM, MultiCleanup> owned_multi(curl_multi_init());
  CURLM* multi = owned_multi.get();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Held through pointers because a Transfer can't be copied or moved: curl keeps addresses inside
  // it.
  std::vector<std::unique_ptr<Transfer>> owned;
  std::vector<Transfer*> transfers;
  for (int i = 0; i < kUploads; ++i) {
    owned.push_back(std::make_unique<Transfer>(server.port(), Request{"POST", "/body", std::string(60000, 'u'), {}}));
    transfers.push_back(owned.back().get());
  }
  std::vector<bool> finished(transfers.size(), false);
  // The first one alone, so that the rest find its connection to multiplex on.
  curl_multi_add_handle(multi, transfers[0]->easy());
  ASSERT_TRUE(run_until(multi, transfers, finished, [&] { return finished[0]; }));
  // The remaining 23 carry 23 * 60000 = 1,380,000 body bytes. Each body is under the 65536-byte
  // bound, so none is refused for its size.
  for (int i = 1; i < kUploads; ++i) curl_multi_add_handle(multi, transfers[i]->easy());
  ASSERT_TRUE(run_until(multi, transfers, finished, [&] {
    return std::all_of(finished.begin(), finished.end(), [](bool done) { return done; });
  }));
  for (Transfer* transfer : transfers) {
    EXPECT_EQ(transfer->result().code, CURLE_OK);
    EXPECT_EQ(transfer->result().body, "got 60000");
    curl_multi_remove_handle(multi, transfer->easy());
  }
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(Http2SessionTest, AnExceptionFromTheEndpointEndsOnlyWhatItBroke) {
  // From the head's judgement it ends the connection; from a body phase it
  // is that request's 500. Either way the server goes on serving.
  const struct {
    const char* name;
    Request request;
    bool connection_ends;
  } cases[] = {
      {"head", {"GET", "/throw", "", {}}, true},
      {"body", {"POST", "/throw-body", "x", {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the counts start from zero.
    Http2Server server(endpoint_, Http2Limits{});
    Transfer transfer(server.port(), c.request);
    const Fetched broken = transfer.perform();
    if (c.connection_ends) {
      EXPECT_NE(broken.code, CURLE_OK);
      // Waiting for the end first makes the next request a test of a server that has already lost
      // a connection.
      EXPECT_TRUE(server.wait_for_ended(1, 10s));
      Transfer next(server.port(), {"GET", "/echo", "", {}});
      const Fetched fetched = next.perform();
      EXPECT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
      EXPECT_EQ(fetched.body, "GET /echo");
      EXPECT_EQ(server.accepted(), 2);
    } else {
      EXPECT_EQ(broken.code, CURLE_OK) << curl_easy_strerror(broken.code);
      EXPECT_EQ(broken.status, 500);
      // The same Transfer keeps its connection, so an accepted count of 1 shows that the 500 left
      // it usable.
      const Fetched again = transfer.perform();  // on the same connection
      EXPECT_EQ(again.status, 500);
      EXPECT_EQ(server.accepted(), 1);
    }
  }
}

// A TLS client that writes bytes of its own making and collects what comes
// back until the server closes.
class RawTlsClient {
 public:
  explicit RawTlsClient(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};  // every read gives up after this, failing the test rather than hanging it
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure here skips the TLS handshake and leaves connected_ false, which tests assert on
    // before writing.
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    static const unsigned char h2[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(context_, h2, sizeof h2);
    SSL_set_fd(ssl_, socket_);
    connected_ = connected_ && SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd does not pass ownership of the descriptor, so it is closed separately, after the
  // SSL object that uses it.
  ~RawTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(socket_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool connected() const { return connected_; }
  bool write(std::string_view bytes) {
    // SSL_write on a blocking socket returns after the whole buffer is written unless partial
    // writes are enabled, so a shorter count means failure.
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Everything until the server closes; nullopt if a read timed out first.
  std::optional<std::string> read_to_end() {
    std::string all;
    char buffer[4096];
    for (;;) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        all.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // An expired SO_RCVTIMEO shows up as one of these codes. Other ends, whether an orderly
      // close or a reset, return what was collected so far.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return all;
    }
  }

 private:
  // Declared before ssl_, whose initialiser needs it.
  SSL_CTX* context_ = SSL_CTX_new(TLS_client_method());
  SSL* ssl_ = SSL_new(context_);
  int socket_ = -1;
  bool connected_ = false;
};

// The first GOAWAY's error code among the frames in bytes.
std::optional<std::uint32_t> goaway_in(std::string_view bytes) {
  while (bytes.size() >= 9) {
    const std::size_t length = (static_cast<std::uint8_t>(bytes[0]) << 16) |
                               (static_cast<std::uint8_t>(bytes[1]) << 8) | static_cast<std::uint8_t>(bytes[2]);
    if (bytes.size() < 9 + length) break;
    // The payload opens with the 4-byte last stream id, so the error code is at offset 9 + 4 = 13.
    // The length check keeps the read inside this frame.
    if (bytes[3] == NGHTTP2_GOAWAY && length >= 8) return read_u32(bytes.substr(9 + 4));
    bytes.remove_prefix(9 + length);
  }
  return std::nullopt;
}

TEST_F(Http2SessionTest, HeadLeftUnfinishedEndsTheConnectionAfterTheHeadLimit) {
  Http2Server server(endpoint_, Http2Limits{.head_timeout = 200ms});
  RawTlsClient client(server.port());
  ASSERT_TRUE(client.connected());
  // Flags of 0 on HEADERS leave out END_HEADERS, so the peer must expect a continuation that never
  // comes.
  ASSERT_TRUE(client.write(std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "") +
                           frame(NGHTTP2_HEADERS, 0, 1, request_block("GET", "/echo"))));
  // The client's 10 s read limit is far above the 200 ms head limit, so a timeout here means the
  // server did not close.
  const std::optional<std::string> received = client.read_to_end();
  ASSERT_TRUE(received.has_value()) << "the connection was still open";
  EXPECT_EQ(goaway_in(*received), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(server.wait_for_ended(1, 10s));
}

TEST_F(Http2SessionTest, IdleConnectionIsClosedOnlyWithoutOpenStreams) {
  constexpr auto kIdle = 200ms;
  Http2Server server(endpoint_, Http2Limits{.idle_timeout = kIdle});

  // A stream held open far longer than the idle time keeps the connection.
  Transfer slow(server.port(), {"POST", "/slow", "x", {}});
  // perform() blocks, so it runs on its own thread while this one watches the server. opener is
  // declared after client and so is destroyed before the thread is joined on an early return.
  std::jthread client([&] { slow.perform(); });
  const GateOpener opener{gate_};
  ASSERT_TRUE(gate_.wait_entered(10s));
  // Waits on the connection's end, which must not come while the stream is open.
  EXPECT_FALSE(server.wait_for_ended(1, kIdle * 4)) << "the connection ended with a stream open";
  gate_.open();
  // Joined before result() is read, since the client thread writes to it until perform() returns.
  client.join();
  EXPECT_EQ(slow.result().status, 200);

  // Once nothing is open, the server ends the connection by itself; the
  // client then needs a new one.
  EXPECT_TRUE(server.wait_for_ended(1, 10s));
  // The gate is already open, so this request goes straight through. The second accepted
  // connection confirms that the first was really closed.
  const Fetched again = slow.perform();
  EXPECT_EQ(again.code, CURLE_OK);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(server.accepted(), 2);
}

}  // namespace
}  // namespace quenby
