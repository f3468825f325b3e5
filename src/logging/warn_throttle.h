#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quenby {

// Warnings a peer can cause at will, one kind per line text. Each kind has
// its own allowance, so a flood of one kind hides no line of another.
enum class WarnKind {
  TlsIllegalSni,
  TlsAlertSent,
  TlsAlertReceived,
  HttpContentLength,
  Http2Connect,
  Http2PeerResets,
  Http2ErrorResets,
  Http2PingAck,
  ProxyHeaderUntrusted,
  // An Error, not a warning: while the state store is unreachable, every
  // requester that reaches the limit test would write one.
  StateRecordFailure,
  // An Error too: a fault of the service that one peer may meet on every
  // connection it opens.
  ConnectionTaskFailure,
};
inline constexpr std::size_t kWarnKinds = static_cast<std::size_t>(WarnKind::ConnectionTaskFailure) + 1;

// The fixed start of the kind's lines, which names it in a suppression line.
std::string_view warn_kind_text(WarnKind kind);

// A token bucket: a burst of lines at once, then one line per interval; the
// rest are counted, and the count is handed out with the next line let through.
class WarnThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limit {
    std::uint32_t burst = 5;
    Clock::duration interval = std::chrono::milliseconds(200);  // 5 lines a second
  };

  struct Decision {
    bool write = false;
    std::uint64_t suppressed_before = 0;  // lines dropped since the last one written
  };

  WarnThrottle() : WarnThrottle(Limit{}) {}
  explicit WarnThrottle(Limit limit);

  Decision admit(Clock::time_point now);

 private:
  Limit limit_;
  std::mutex mutex_;
  std::uint32_t tokens_;
  Clock::time_point refilled_{};  // the instant up to which tokens are counted
  bool started_ = false;
  std::uint64_t suppressed_ = 0;
};

// "suppressed 1234 similar lines: Illegal SNI hostname received"
std::string suppression_text(WarnKind kind, std::uint64_t count);

// One throttle for each kind. admit() says whether the warning is written
// and, when lines of its kind were dropped before it, the line to write first.
class WarnThrottles {
 public:
  struct Lines {
    bool write = false;
    std::optional<std::string> suppressed;
  };
  Lines admit(WarnKind kind, WarnThrottle::Clock::time_point now);

 private:
  std::array<WarnThrottle, kWarnKinds> throttles_{};
};

}  // namespace quenby
