/*
 * Drives an Http1Connection with no socket and no real clock: bytes go in through receive(),
 * replies are read with output() and acknowledged with written(), and time is whatever tick() was
 * last given. TableEndpoint supplies fixed answers, so the expected output can be written out byte
 * for byte once without_dates has masked the date. Driven wraps the loop that the owner of a
 * socket would run, and the large table test feeds it both whole inputs and single bytes. Tests
 * that check the state between two steps call the connection directly, because Driven's loop would
 * run past that state.
 */
#include "http/net/http1_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quenby {
namespace {

using Clock = Http1Connection::Clock;
using namespace std::chrono_literals;

// /echo answers from the head; /body reads the body and answers with its
// size; /send hands the body on as a send; anything else is 404.
class TableEndpoint final : public Endpoint {
 public:
  HeadOutcome on_head(const RequestHead& head) const override {
    if (head.path == "/echo") return Reply{200, {{"x-method", std::string(head.method)}}, "echo"};
    // on_body is given no path, so the path travels in the verdict: it fills the field that
    // on_body reads back as allow_origin.
    if (head.path == "/body" || head.path == "/send") return AcceptedHead{std::string(head.path)};
    return Reply{404, {}, {}};
  }
  BodyOutcome on_body(const AcceptedHead& verdict, std::string_view body) const override {
    // The body becomes the send's address, so a test can tell from Driven::sends that the right
    // bytes arrived: "grin" in, "grin" in the list.
    if (verdict.allow_origin == "/send") return PendingSend(SendRequest{std::string(body)}, std::nullopt);
    return Reply{200, {}, "got " + std::to_string(body.size())};
  }
  std::optional<SendTicket> queue_send(PendingSend&&, const std::optional<SocketAddress>&,
                                       std::unique_ptr<SendWaiter>) const override {
    return std::nullopt;  // the core hands sends out; it never queues one itself
  }
  void cancel_send(SendTicket) const override {}
};

const Clock::time_point kStart = Clock::time_point() + 1000s;
constexpr Http1Limits kLimits{};

// The date changes with the clock; everything else must match byte for byte.
std::string without_dates(std::string text) {
  for (std::size_t at = 0; (at = text.find("date: ", at)) != std::string::npos;) {
    const std::size_t end = text.find("\r\n", at);
    text.replace(at, end - at, "date: D");
    // Steps over the 7 characters just written. "date: D" itself contains "date: ", so a search
    // from the same position would find it again without end.
    at += 7;
  }
  return text;
}

// A connection driven as the socket driver drives it: everything written
// out at once, each send answered as soon as it is handed out.
struct Driven {
  // Declared before connection because members are initialised in declaration order and the
  // connection's constructor is given metrics.
  Metrics metrics;
  Http1Connection connection;
  std::string written;
  std::vector<std::string> sends;  // the addresses of the sends handed out

  explicit Driven(const Endpoint& endpoint, Clock::time_point first_deadline = kStart + 10s)
      : connection(endpoint, kLimits, metrics, kStart, first_deadline) {}

  // Feeds input as the peer sends it, in pieces of piece bytes, then the
  // peer's close when eof; runs until the connection wants bytes it has not got.
  void run(std::string_view input, bool eof, std::size_t piece = 1 << 20) {
    // One action per turn, and then the state is asked again, since each action can change what
    // the connection wants. Output comes first and input last, so a reply is out before further
    // bytes are offered.
    for (;;) {
      if (const std::string_view out = connection.output(); !out.empty()) {
        written.append(out);
        // The text was copied out above; out is only a view, and written() lets the connection go
        // on to its next output.
        connection.written();
      } else if (std::optional<PendingSend> send = connection.take_send()) {
        EXPECT_EQ(connection.next_deadline(), Clock::time_point::max()) << "the wallet's time is not the client's";
        sends.push_back(send->request.address);
        connection.submit_reply(Reply{200, {{"content-type", "application/json"}}, "{}"});
      } else if (connection.want_read() && !input.empty()) {
        // receive() may take fewer bytes than offered, so only the count it returns is dropped
        // from input; the rest is offered again on a later turn.
        input.remove_prefix(connection.receive(input.substr(0, piece)));
      } else if (connection.want_read() && eof) {
        // Reached only when all input has been taken. The loop ends after this only because
        // want_read() then turns false.
        connection.receive_eof();
      } else {
        return;
      }
    }
  }
};

constexpr std::string_view kEchoReply = "HTTP/1.1 200 OK\r\nx-method: GET\r\ncontent-length: 4\r\ndate: D\r\n\r\necho";

struct Case {
  const char* name;
  std::string input;
  std::string written;  // dates as "date: D"
  // closed and linger are what the connection must report once run() has returned. In the table
  // linger is true only in rows where closed is too.
  bool closed;
  bool linger;
  std::vector<std::string> sends{};
  std::string later{};  // sent once the connection has taken input and wants more
  // Also a byte at a time. Not where the outcome depends on what came in
  // one read: a whole head over the limit names its cause (431, not 414)
  // only when it came in one piece.
  bool split = true;
};

TEST(Http1Connection, AnswersEachRequestAsTheSocketDriverWrites) {
  // The value alone is as long as the head limit, so together with its name and the rest of the
  // head it is over.
  const std::string head_limit_fields = "X-Filler: " + std::string(kLimits.max_head_bytes, 'a') + "\r\n";
  const std::string long_target = "/" + std::string(kLimits.max_target_bytes, 'a');
  // The 51 is a fixed number while the limit comes from kLimits: 40 characters before the number,
  // 5 digits and 6 for " bytes". A limit with another count of digits needs another content-length
  // here.
  const std::string too_large =
      "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 51\r\n"
      "connection: close\r\ndate: D\r\n\r\nRequest body is too large: the limit is " +
      std::to_string(kLimits.max_body_bytes) + " bytes";
  const std::string bare_400 = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\ndate: D\r\n\r\n";
  // Some rows rest on their numbers. The chunked body is 2 + 1 bytes, hence "got 3". The refused
  // head cut short declares 9 bytes and sends 3, so part of the body is still owed when the peer
  // closes. The chunk of ffffff bytes is 16777215 long but only the limit plus one byte is sent,
  // so the refusal cannot wait for the chunk to end. In the refused-head row "abc" is followed at
  // once by GET, which checks that exactly 3 bytes are dropped.
  const Case cases[] = {
      // Framing and keep-alive.
      {"one request, then the peer's close", "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", std::string(kEchoReply), true,
       false},
      {"open while the peer stays", "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", std::string(kEchoReply), false, false},
      {"pipelined requests in order",
       "GET /echo HTTP/1.1\r\nHost: a\r\n\r\nPOST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
       std::string(kEchoReply) + "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: D\r\n\r\ngot 3", true, false},
      {"chunked body", "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: D\r\n\r\ngot 3", true, false},
      {"connection: close ends after the reply", "GET /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nx-method: GET\r\ncontent-length: 4\r\nconnection: close\r\ndate: D\r\n\r\necho", true,
       false},
      {"bytes after a closing request make the close linger",
       "GET /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET /echo HTTP/1.1\r\n",
       "HTTP/1.1 200 OK\r\nx-method: GET\r\ncontent-length: 4\r\nconnection: close\r\ndate: D\r\n\r\necho", true,
       true, {}, {}, false},
      {"HTTP/1.0 closes unless asked, and may leave Host out", "GET /echo HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nx-method: GET\r\ncontent-length: 4\r\nconnection: close\r\ndate: D\r\n\r\necho", true,
       false},
      {"a head cut short by the peer's close is malformed", "GET /echo HTTP/1.1\r\nHo", bare_400, true, true},
      {"a close between requests ends without a word", "", "", true, false},
      // HEAD: the fields and length of GET, never the body.
      {"HEAD", "HEAD /echo HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nx-method: HEAD\r\ncontent-length: 4\r\ndate: D\r\n\r\n", true, false},
      {"HEAD refused by the HTTP layer", "HEAD /echo HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\ndate: D\r\n\r\n", true, true},
      // A reply from the head alone.
      {"refused head: the body is dropped and the next request follows",
       "POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcGET /echo HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: D\r\n\r\n" + std::string(kEchoReply), true, false},
      {"refused head of a client waiting for 100 Continue: closed, lingering",
       "POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\ndate: D\r\n\r\n", true, true},
      {"refused head whose body is cut short lingers",
       "POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nabc",
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: D\r\n\r\n", true, true},
      // 100 Continue.
      {"100 Continue before the body", "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: D\r\n\r\ngot 3", true, false, {},
       "abc"},
      {"no 100 Continue for a body that came with the head",
       "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: D\r\n\r\ngot 0", true, false},
      // The send that passed goes out and its reply comes back.
      {"send", "POST /send HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\ngrin",
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\ndate: D\r\n\r\n{}", true, false,
       {"grin"}},
      // The Host rule.
      {"no Host", "GET /echo HTTP/1.1\r\n\r\n", bare_400, true, true},
      {"two Hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", bare_400, true, true},
      {"a Host that names no host", "GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", bare_400, true, true},
      // What the HTTP layer refuses by itself.
      {"malformed request line", "GET\r\n\r\n", bare_400, true, true},
      {"a body whose end is unknown", "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", bare_400,
       true, true},
      {"a bad chunk after the head: the reason is told", "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 34\r\n"
       "connection: close\r\ndate: D\r\n\r\nRequest body read error: bad chunk",
       true, true, {}, "zz\r\n"},
      {"a bad chunk with the head: the head is malformed",
       "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", bare_400, true, true, {}, {},
       false},
      {"declared length over the limit", "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\n\r\n",
       too_large, true, true},
      {"chunked body over the limit",
       "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("ffffff\r\n") + std::string(kLimits.max_body_bytes + 1, 'a'),
       too_large, true, true},
      {"target over its limit", "GET " + long_target + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 414 URI Too Long\r\ncontent-length: 0\r\nconnection: close\r\ndate: D\r\n\r\n", true, true},
      {"request line over the head limit", "GET /" + std::string(kLimits.max_head_bytes, 'a'),
       "HTTP/1.1 414 URI Too Long\r\ncontent-length: 0\r\nconnection: close\r\ndate: D\r\n\r\n", true, true},
      {"fields over the head limit", "GET /echo HTTP/1.1\r\nHost: a\r\n" + head_limit_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\ndate: D\r\n\r\n",
       true, true, {}, {}, false},
  };
  const TableEndpoint endpoint;
  for (const Case& c : cases) {
    // Whole, and a byte at a time: the pieces do not change the outcome.
    for (const std::size_t piece : {std::size_t(1) << 20, std::size_t(1)}) {
      // A row with split false runs whole only. Fed singly, the bytes after a closing request, for
      // one, would still be waiting in run() when the reply goes out, and the connection would not
      // have seen them.
      if (piece == 1 && !c.split) continue;
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", byte by byte" : ""));
      // The peer's close is chosen by the row's name, so renaming that row changes what it tests.
      // string_view makes this a comparison of characters, not of pointers.
      const bool eof = std::string_view(c.name) != "open while the peer stays";
      Driven driven(endpoint);
      // With later set, the first run must not send the close, or the connection would end before
      // the second part arrives.
      if (!c.later.empty()) driven.run(c.input, false, piece);
      driven.run(c.later.empty() ? c.input : c.later, eof, piece);
      EXPECT_EQ(without_dates(driven.written), c.written);
      EXPECT_EQ(driven.connection.closed(), c.closed);
      EXPECT_EQ(driven.connection.linger(), c.linger);
      EXPECT_EQ(driven.sends, c.sends);
    }
  }
}

TEST(Http1Connection, WritesTheInterimReplyBeforeReadingTheBody) {
  const TableEndpoint endpoint;
  Driven driven(endpoint);
  // The client holds its body back, so this run() stops with the connection waiting for it. The
  // interim reply has to be out by then, or both sides would wait for each other.
  driven.run("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", false);
  EXPECT_EQ(driven.written, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(driven.connection.want_read());
  driven.run("abc", false);
  EXPECT_EQ(without_dates(driven.written),
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: D\r\n\r\ngot 3");
}

TEST(Http1Connection, ReadsNothingWhileAReplyWaitsToBeWritten) {
  const TableEndpoint endpoint;
  Metrics metrics;
  Http1Connection connection(endpoint, kLimits, metrics, kStart, kStart + 10s);
  const std::string two = "GET /echo HTTP/1.1\r\nHost: a\r\n\r\nGET /echo HTTP/1.1\r\nHost: a\r\n\r\n";
  // Both requests are taken in one call, but only the first is answered; the second stays in the
  // connection's buffer.
  EXPECT_EQ(connection.receive(two), two.size());
  EXPECT_FALSE(connection.want_read());
  EXPECT_EQ(connection.receive("more"), 0u) << "bytes wait in the socket while the reply is out";
  // Reading output() does not consume it; written() does, and the second reply then appears with
  // no further receive().
  EXPECT_EQ(without_dates(std::string(connection.output())), kEchoReply);
  connection.written();
  EXPECT_EQ(without_dates(std::string(connection.output())), kEchoReply) << "the pipelined request, from the buffer";
  connection.written();
  EXPECT_TRUE(connection.want_read());
  EXPECT_TRUE(connection.idle());
}

// receive(), written() and submit_reply() are given no time of their own: what they start counts
// from the last tick(). Every block builds a new connection, so its deadlines start afresh.
TEST(Http1Connection, DeadlinesFollowTheRequest) {
  const TableEndpoint endpoint;
  Metrics metrics;
  {
    // The first head counts from the accept; past it, the connection ends without a word.
    Http1Connection connection(endpoint, kLimits, metrics, kStart, kStart + 10s);
    EXPECT_EQ(connection.next_deadline(), kStart + 10s);
    connection.receive("GET /echo HTTP/1.1\r\n");
    // The partial head did not move the deadline, and a tick exactly on it already ends the
    // connection.
    connection.tick(kStart + 10s);
    EXPECT_TRUE(connection.closed());
    EXPECT_FALSE(connection.linger());
    EXPECT_TRUE(connection.output().empty());
  }
  {
    Http1Connection connection(endpoint, kLimits, metrics, kStart, kStart + 10s);
    connection.tick(kStart + 1s);
    connection.receive("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(connection.next_deadline(), kStart + 1s + kLimits.body_timeout) << "the body has its own time";
    connection.tick(kStart + 2s);
    // The body completes at 2s but the reply is written at 3s, and the idle time counts from the
    // write.
    connection.receive("abc");
    connection.tick(kStart + 3s);
    connection.written();
    EXPECT_EQ(connection.next_deadline(), kStart + 3s + kLimits.idle_timeout) << "then the idle time";
    // A later request whose body came with its head keeps the idle deadline.
    connection.tick(kStart + 4s);
    // The new request arrives at 4s, yet the deadline remains the one set at 3s. Its reply is left
    // unwritten, so the tick below closes a connection that still has output.
    connection.receive("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(connection.next_deadline(), kStart + 3s + kLimits.idle_timeout);
    connection.tick(kStart + 3s + kLimits.idle_timeout);
    EXPECT_TRUE(connection.closed());
  }
  {
    // A send lifts the deadline; its reply's write is bounded by the idle time.
    Http1Connection connection(endpoint, kLimits, metrics, kStart, kStart + 10s);
    connection.receive("POST /send HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\ngrin");
    ASSERT_TRUE(connection.take_send());
    EXPECT_EQ(connection.next_deadline(), Clock::time_point::max());
    // Far past the 10s deadline the connection began with, which must no longer apply while the
    // send is out.
    connection.tick(kStart + 500s);
    EXPECT_FALSE(connection.closed());
    connection.submit_reply(Reply{200, {}, "{}"});
    EXPECT_EQ(connection.next_deadline(), kStart + 500s + kLimits.idle_timeout);
    EXPECT_FALSE(connection.output().empty());
  }
}

TEST(Http1Connection, TakesEveryByteReadBeforeIt) {
  // What was read to tell the protocol may be more than one read's room.
  const TableEndpoint endpoint;
  Metrics metrics;
  const std::string preread = "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a');
  // The bytes are given to the constructor and no receive() follows, so the whole request, head
  // and 1000 body bytes, must have been taken from there.
  Http1Connection connection(endpoint, kLimits, metrics, kStart, kStart + 10s, preread);
  EXPECT_EQ(without_dates(std::string(connection.output())),
            "HTTP/1.1 200 OK\r\ncontent-length: 8\r\ndate: D\r\n\r\ngot 1000");
}

TEST(Http1Connection, AFailedWriteEndsTheConnection) {
  const TableEndpoint endpoint;
  Metrics metrics;
  Http1Connection connection(endpoint, kLimits, metrics, kStart, kStart + 10s);
  connection.receive("GET /echo HTTP/1.1\r\nHost: a\r\n\r\nGET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
  // The second request is already buffered; after a failed write it must not be answered, so no
  // output may follow.
  connection.write_failed();
  EXPECT_TRUE(connection.closed());
  EXPECT_FALSE(connection.linger());
  EXPECT_TRUE(connection.output().empty());
}

}  // namespace
}  // namespace quenby
