#include "http/net/connection_deadline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quenby {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// One end of a connected pair as the connection's socket; the other end stays
// open and silent, so that a read waits.
class ConnectionDeadlineTest : public ::testing::Test {
 protected:
  void open_pair() {
    close_peer();
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    peer_ = ends[1];
    socket_ = std::make_unique<TcpSocket>(io_);
    error_code ec;
    socket_->assign(asio::ip::tcp::v4(), ends[0], ec);
    ASSERT_FALSE(ec);
  }
  void close_peer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }
  void TearDown() override { close_peer(); }

  // Runs the context until done holds or the limit passes.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < until) io_.run_one_for(10ms);
    return done();
  }

  asio::io_context io_{1};
  std::unique_ptr<TcpSocket> socket_;
  int peer_ = -1;
};

// Each sequence ends in an expiry that is due at once: whatever came before
// it, the pending read fails and the deadline says it expired.
TEST_F(ConnectionDeadlineTest, TheLastArmingDecidesAndItsExpiryFailsThePendingRead) {
  using Arming = std::function<void(ConnectionDeadline&)>;
  const Arming due_now = [](ConnectionDeadline& d) { d.expire_after(0s); };
  const Arming far_off = [](ConnectionDeadline& d) { d.expire_after(1h); };
  const Arming disarm = [](ConnectionDeadline& d) { d.disarm(); };
  struct Case {
    const char* name;
    std::vector<Arming> steps;
  } cases[] = {
      {"due_now", {due_now}},
      {"far_off_then_due_now", {far_off, due_now}},
      {"disarmed_then_due_now", {far_off, disarm, due_now}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_pair());
    ConnectionDeadline deadline(*socket_);
    EXPECT_FALSE(deadline.expired());
    std::optional<error_code> read;
    char byte;
    socket_->async_receive(asio::buffer(&byte, 1), [&](error_code ec, std::size_t) { read = ec; });
    for (const Arming& step : c.steps) step(deadline);
    ASSERT_TRUE(run_until([&] { return read.has_value(); }));
    EXPECT_TRUE(*read) << "the read failed";
    EXPECT_TRUE(deadline.expired());
    EXPECT_FALSE(socket_->is_open());
  }
}

// The deadlines of one context share one watch: each closes its own socket
// and only that one, when it falls due, however the others moved.
TEST_F(ConnectionDeadlineTest, DeadlinesOnOneContextEachCloseOnlyTheirOwnSocketWhenDue) {
  struct Connection {
    int peer = -1;
    std::unique_ptr<TcpSocket> socket;
    std::unique_ptr<ConnectionDeadline> deadline;
    std::optional<error_code> read;
    char byte = 0;
  };
  std::vector<Connection> connections(3);
  for (Connection& c : connections) {
    ASSERT_NO_FATAL_FAILURE(open_pair());
    c.peer = std::exchange(peer_, -1);
    c.socket = std::move(socket_);
    c.deadline = std::make_unique<ConnectionDeadline>(*c.socket);
    c.socket->async_receive(asio::buffer(&c.byte, 1), [&c](error_code ec, std::size_t) { c.read = ec; });
  }
  Connection& early = connections[0];
  Connection& late = connections[1];
  Connection& moved = connections[2];
  // The timer first waits for the earliest, which then moves away: it must
  // still wake for the next one, and never for the one that moved.
  moved.deadline->expire_after(20ms);
  early.deadline->expire_after(50ms);
  late.deadline->expire_after(1h);
  moved.deadline->expire_after(1h);
  ASSERT_TRUE(run_until([&] { return early.read.has_value(); }));
  EXPECT_TRUE(early.deadline->expired());
  EXPECT_FALSE(late.read || late.deadline->expired() || moved.read || moved.deadline->expired());
  // Moved earlier than the timer waits for, it closes at once.
  late.deadline->expire_after(0s);
  ASSERT_TRUE(run_until([&] { return late.read.has_value(); }));
  EXPECT_TRUE(late.deadline->expired());
  EXPECT_FALSE(moved.read || moved.deadline->expired());
  EXPECT_TRUE(moved.socket->is_open());
  for (Connection& c : connections) {
    c.deadline.reset();
    c.socket.reset();
    ::close(c.peer);
  }
}

// A connection's scope may be left any way at all (an exception, say): its
// deadline goes with it, and a wait that was still pending must not close a
// descriptor that by now belongs to someone else, nor keep the context busy.
TEST_F(ConnectionDeadlineTest, AGoneDeadlineNeverClosesTheNextOwnerOfItsDescriptor) {
  for (const auto armed : {std::chrono::steady_clock::duration(1ms), std::chrono::steady_clock::duration(1h)}) {
    SCOPED_TRACE(armed.count());
    ASSERT_NO_FATAL_FAILURE(open_pair());
    const int number = socket_->native_handle();
    {
      ConnectionDeadline deadline(*socket_);
      deadline.expire_after(armed);
    }
    socket_.reset();  // its number is free now
    TcpSocket next(io_);
    next.open(asio::ip::tcp::v4());
    ASSERT_EQ(next.native_handle(), number) << "the next descriptor takes the lowest free number";

    // Whatever was pending completes now; nothing else is left to run.
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < until) io_.run_for(10ms);
    ASSERT_TRUE(io_.stopped()) << "the pending wait never completed";
    EXPECT_TRUE(next.is_open());
    EXPECT_NE(::fcntl(number, F_GETFD), -1) << "the descriptor was closed under its new owner";
  }
}

}  // namespace
}  // namespace quenby
