// One HTTP/1.1 connection fed the bytes a TLS stream would deliver, through
// Http1Connection as serve_http1 drives it: read, write what it says, run
// the send it hands out and give back the reply. The real endpoint answers,
// checked on the way. The control byte's mode bits say whether the peer
// closes after its last byte, and whether it then stays silent until the
// connection's own limit; its clock bits move time on with each read, so that
// the first request's limit, the body limit and the idle limit run out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "fuzz_check.h"
#include "fuzz_endpoint.h"
#include "http/net/http1_connection.h"

namespace {

using namespace quenby;
using namespace std::chrono_literals;
using Clock = Http1Connection::Clock;

// The service's endpoint, with each of its decisions checked as the core
// makes it.
class CheckedEndpoint final : public Endpoint {
 public:
  explicit CheckedEndpoint(const FaucetEndpoint& faucet) : faucet_(faucet) {}

  HeadOutcome on_head(const RequestHead& head) const override {
    HeadOutcome outcome = faucet_.on_head(head);
    if (const auto* refused = std::get_if<Reply>(&outcome)) fuzz::check_head_reply(head, *refused);
    return outcome;
  }
  BodyOutcome on_body(const AcceptedHead& verdict, std::string_view body) const override {
    FUZZ_CHECK(body.size() <= Http1Limits{}.max_body_bytes, "the parser keeps to the body limit");
    BodyOutcome outcome = faucet_.on_body(verdict, body);
    fuzz::check_body_outcome(outcome);
    return outcome;
  }
  std::optional<SendTicket> queue_send(PendingSend&&, const std::optional<SocketAddress>&,
                                       std::unique_ptr<SendWaiter>) const override {
    FUZZ_CHECK(false, "the core hands sends out, it never queues one");
    return std::nullopt;
  }
  void cancel_send(SendTicket) const override {}

 private:
  const FaucetEndpoint& faucet_;
};

// What the core writes is an interim 100 Continue or a whole framed reply.
void check_output(std::string_view out) {
  FUZZ_CHECK(out.starts_with("HTTP/1.1 "), "every reply has a status line");
  FUZZ_CHECK(out == "HTTP/1.1 100 Continue\r\n\r\n" || out.find("\r\ncontent-length: ") != std::string_view::npos,
             "every final reply is framed by its length");
  FUZZ_CHECK(out.find("\r\n\r\n") != std::string_view::npos, "every reply's head ends");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const fuzz::Control control = fuzz::take_control(input);
  const bool peer_closes = (control.mode & 1) != 0;
  const bool waits_out = (control.mode & 2) != 0;
  const FaucetEndpoint faucet = fuzz::make_faucet_endpoint();
  const CheckedEndpoint endpoint(faucet);

  Clock::time_point now = Clock::time_point() + 1000s;
  Metrics metrics;
  Http1Connection connection(endpoint, Http1Limits{}, metrics, now, now + 10s);
  for (int steps = 0; !connection.closed(); ++steps) {
    FUZZ_CHECK(steps < 1000000, "every step moves the connection on");
    connection.tick(now);
    if (connection.closed()) break;
    FUZZ_CHECK(connection.next_deadline() > now, "a deadline that has passed has ended the connection");
    if (const std::string_view out = connection.output(); !out.empty()) {
      check_output(out);
      connection.written();
    } else if (std::optional<PendingSend> send = connection.take_send()) {
      FUZZ_CHECK(connection.next_deadline() == Clock::time_point::max(), "a send lifts the deadline");
      connection.submit_reply(fuzz::run_send(faucet, std::move(*send)));
    } else if (connection.want_read() && !input.empty()) {
      const std::size_t taken = connection.receive(input.substr(0, control.read_size));
      FUZZ_CHECK(taken != 0, "a connection that wants bytes takes some");
      input.remove_prefix(taken);
      now += control.clock_step;
    } else if (connection.want_read() && peer_closes) {
      connection.receive_eof();
    } else if (connection.want_read() && waits_out) {
      // The peer stays silent: the connection's own limit ends it.
      now = connection.next_deadline();
    } else {
      FUZZ_CHECK(connection.want_read(), "a connection that is not closed waits only for the peer");
      break;
    }
  }
  return 0;
}
