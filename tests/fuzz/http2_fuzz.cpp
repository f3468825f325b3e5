// One HTTP/2 connection fed the bytes a TLS stream would deliver after the
// client preface, through Http2Connection as Http2Session drives it: read,
// hand body requests to the endpoint, write. The control byte's two mode
// bits let the body phases answer one read late and let the writer fall
// behind until the end, as a peer that does not read makes it; its clock
// bits move time on with each read, and at the end time runs on to the
// connection's next deadline, so that stream limits and the idle close run.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_endpoint.h"
#include "http/net/http2_connection.h"
#include "http/request_refusal.h"

namespace {

using namespace quenby;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kWriteChunk = 64 * 1024;
// The connection runs with these, as in the service.
constexpr Http2Limits kDefaults{};

// Writes out all the connection has to say; false once it has failed.
bool drain(Http2Connection& connection) {
  std::string out;
  for (;;) {
    out.clear();
    if (!connection.produce_output(out, kWriteChunk)) return false;
    if (out.empty()) return true;
  }
}

void answer(const FaucetEndpoint& endpoint, Http2Connection& connection, std::vector<Http2BodyRequest>& requests) {
  for (Http2BodyRequest& request : requests) {
    connection.submit_reply(request.stream_id, fuzz::answer_body(endpoint, request.verdict, request.body));
  }
  requests.clear();
}

void serve(const FaucetEndpoint& endpoint, Http2Connection& connection, std::string_view bytes,
           const fuzz::Control& control, Http2Connection::Clock::time_point now) {
  const bool answers_late = (control.mode & 1) != 0;
  const bool writer_lags = (control.mode & 2) != 0;
  std::vector<Http2BodyRequest> late;
  while (!bytes.empty() && connection.want_read()) {
    const std::string_view chunk = bytes.substr(0, control.read_size);
    bytes.remove_prefix(chunk.size());
    connection.tick(now);
    if (!connection.receive(chunk)) return;
    now += control.clock_step;
    connection.tick(now);
    answer(endpoint, connection, late);
    std::vector<Http2BodyRequest> ready = connection.take_body_requests();
    for (const Http2BodyRequest& request : ready) {
      FUZZ_CHECK(request.body.size() <= kDefaults.max_body_bytes, "a body handed out keeps to the limit");
    }
    if (answers_late) {
      late = std::move(ready);
    } else {
      answer(endpoint, connection, ready);
    }
    FUZZ_CHECK(connection.open_streams() <= kDefaults.max_concurrent_streams, "open streams keep to the limit");
    FUZZ_CHECK(connection.buffered_body_bytes() <= kDefaults.max_buffered_body_bytes, "held bodies keep to the window");
    if (!writer_lags && !drain(connection)) return;
  }
  answer(endpoint, connection, late);
  if (!drain(connection)) return;
  // What the session's clock does once the peer stops.
  if (control.clock_step.count() != 0 && connection.next_deadline() != Http2Connection::Clock::time_point::max()) {
    connection.tick(std::max(now, connection.next_deadline()));
    if (!drain(connection)) return;
  }
  // What the idle timer does to a connection left without streams.
  if (connection.open_streams() == 0) {
    connection.close_idle();
    drain(connection);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const fuzz::Control control = fuzz::take_control(input);
  // The session hands over only bytes that begin with the preface.
  const std::string bytes = std::string(kPreface) + std::string(input);
  const FaucetEndpoint endpoint = fuzz::make_faucet_endpoint();
  Metrics metrics;
  Http2Connection connection(endpoint, {}, metrics);
  const auto start = Http2Connection::Clock::time_point() + std::chrono::seconds(1000);
  connection.tick(start);
  serve(endpoint, connection, bytes, control, start);
  return 0;
}
