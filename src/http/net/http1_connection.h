#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/endpoint.h"
#include "http/net/limits.h"
#include "metrics/metrics.h"

namespace quenby {

// The server side of one HTTP/1.1 connection as a byte transformer, as
// Http2Connection is for HTTP/2: fed the bytes read from the peer and the
// time, it judges each request, calls the endpoint, and says what to write,
// when to close and when its next deadline is. Requests are served one at a
// time, in order: nothing more is read while a reply waits to be written or
// a send waits for its reply. Not thread safe; knows nothing of sockets, and
// of time only what tick() tells it.
class Http1Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // first_deadline bounds the first head: it counts from the accept, the
  // TLS handshake included. preread holds the bytes read before (those that
  // told the protocol). metrics counts the refusals made here rather than by
  // the endpoint.
  Http1Connection(const Endpoint& endpoint, const Http1Limits& limits, Metrics& metrics, Clock::time_point now,
                  Clock::time_point first_deadline, std::string_view preread = {});
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Tells the time, before the calls below. A deadline that has passed ends
  // the connection without a word: nobody is left to read one.
  void tick(Clock::time_point now);

  // Room for the next bytes from the peer; empty when nothing is to be read
  // now (want_read() is false). Then received() with how many came.
  boost::asio::mutable_buffer read_buffer();
  void received(std::size_t bytes);
  // The same through a copy: takes what read_buffer() has room for, and
  // returns how much that was; the rest waits, as in a socket.
  std::size_t receive(std::string_view bytes);
  // The peer closed its side, or reading failed otherwise.
  void receive_eof();
  void receive_failed(const boost::system::error_code& ec);

  // What to write now, all of it, before anything else happens; then
  // written(), or write_failed() when it could not go out.
  std::string_view output() const { return out_pending_ ? std::string_view(out_) : std::string_view(); }
  void written();
  void write_failed();

  // The send that passed the endpoint's body phase, handed out once; its
  // reply comes back through submit_reply.
  std::optional<PendingSend> take_send();
  void submit_reply(Reply reply);

  bool want_read() const;
  bool closed() const { return phase_ == Phase::Closed; }
  // The connection has ended while the peer may still be sending bytes
  // nobody read (a refused body, say). Closing on unread bytes resets the
  // connection and can destroy the reply, so the close should take what
  // still comes for a while.
  bool linger() const { return linger_; }
  // When tick() ends the connection; time_point::max() while a send waits
  // for the wallet, whose time is not the client's fault.
  Clock::time_point next_deadline() const { return deadline_; }
  // Between requests, with nothing of the next one read: the buffers can
  // go, since they are most of what an idle connection would hold.
  bool idle() const;
  void release_buffers();

 private:
  using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  enum class Phase {
    Head,     // reading a request head
    Body,     // reading a body for the endpoint
    Skip,     // reading and dropping the body of a request refused on its head
    Sending,  // a send handed out, waiting for its reply
    Writing,  // output waiting for written()
    Closed,
  };
  // What follows the output once written.
  enum class Then { Body, Skip, Next, Close, Linger };

  void advance();
  void start_request();
  // The parser fed what is buffered: nothing while it needs more bytes.
  std::optional<boost::system::error_code> feed(bool head_only);
  void on_head(boost::system::error_code ec);
  void on_body(const boost::system::error_code& ec);
  void on_skipped(const boost::system::error_code& ec);
  void answer_refused_head(const Reply& refused);
  void answer(const Reply& reply);
  void end_early(const std::optional<Reply>& reply, Then after);
  void refuse_too_large();
  void write(const Reply& reply, bool keep_alive, Then then, Then then_on_failure);
  void follow(Then then);
  void close(bool linger);

  const Endpoint& endpoint_;
  const Http1Limits limits_;
  Metrics& metrics_;
  Clock::time_point now_;
  Clock::time_point deadline_;
  Phase phase_ = Phase::Head;
  bool first_ = true;
  bool linger_ = false;
  // The peer's bytes not yet parsed. A request takes at most its head's and
  // its body's limits in bytes, and its unparsed bytes no more than that.
  boost::beast::flat_buffer buffer_;
  std::size_t budget_;
  // One request's state, made when it begins and gone when it ends, so that
  // an idle connection holds none of it.
  std::unique_ptr<RequestParser> parser_;
  std::size_t used_ = 0;  // bytes the parser took, against budget_
  bool keep_alive_ = false;
  bool awaits_continue_ = false;  // the client sends its body only once told to
  AcceptedHead verdict_;
  std::optional<PendingSend> send_;
  // How the last read ended, once it has: the peer's close or another error.
  bool eof_ = false;
  boost::system::error_code read_error_;
  std::string out_;  // the framed reply, or the interim 100 Continue
  bool out_pending_ = false;
  Then then_ = Then::Close;
  Then then_on_failure_ = Then::Close;
};

}  // namespace quenby
