/*
 * Limits repeated log lines with a token bucket for each kind. admit() first refills the bucket
 * for the time gone by, then either spends a token or counts the line as suppressed; the next
 * admitted line carries that count away, and WarnThrottles turns it into text. Each bucket has its
 * own mutex, so kinds do not wait for each other.
 */
#include "logging/warn_throttle.h"

#include <utility>

namespace quenby {

std::string_view warn_kind_text(WarnKind kind) {
  switch (kind) {
    case WarnKind::TlsIllegalSni: return "Illegal SNI hostname received";
    case WarnKind::TlsAlertSent: return "Sending warning alert";
    case WarnKind::TlsAlertReceived: return "TLS alert warning received";
    case WarnKind::HttpContentLength: return "content-length bigger than maximum";
    case WarnKind::Http2Connect: return "HTTP/2 CONNECT request with a non-zero body is not supported";
    case WarnKind::Http2PeerResets: return "HTTP/2 stream resets by the peer reached the limit";
    case WarnKind::Http2ErrorResets: return "HTTP/2 streams reset for the peer's protocol errors reached the limit";
    case WarnKind::Http2PingAck: return "recv PING ack that we never sent";
    case WarnKind::ProxyHeaderUntrusted: return "PROXY protocol header from a peer not in QUENBY_TRUSTED_PROXIES";
    case WarnKind::StateRecordFailure: return "Failed to record the request";
    case WarnKind::ConnectionTaskFailure: return "Error in connection task";
  }
  return "warning";
}

WarnThrottle::WarnThrottle(Limit limit) : limit_(limit), tokens_(limit.burst) {}

WarnThrottle::Decision WarnThrottle::admit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!started_) {
    started_ = true;
    refilled_ = now;
  }
  // Callers read the clock before taking the lock, so now may lie behind refilled_; such a call
  // adds nothing. The second test prevents a division by zero.
  if (now > refilled_ && limit_.interval > Clock::duration::zero()) {
    const auto intervals = (now - refilled_) / limit_.interval;
    // Comparing with the room left, before any narrowing, keeps a long pause from overflowing
    // tokens_. Time beyond a full bucket is discarded, so idling saves up no more than one burst.
    if (intervals >= static_cast<Clock::rep>(limit_.burst - tokens_)) {
      tokens_ = limit_.burst;
      refilled_ = now;
    } else {
      tokens_ += static_cast<std::uint32_t>(intervals);
      // Moves on by whole intervals only: after 500 ms at 200 ms each, two tokens are added and
      // the last 100 ms still count towards the third.
      refilled_ += intervals * limit_.interval;
    }
  }
  if (tokens_ == 0) {
    ++suppressed_;
    return {};
  }
  --tokens_;
  return {true, std::exchange(suppressed_, 0)};
}

std::string suppression_text(WarnKind kind, std::uint64_t count) {
  return "suppressed " + std::to_string(count) + " similar lines: " + std::string(warn_kind_text(kind));
}

WarnThrottles::Lines WarnThrottles::admit(WarnKind kind, WarnThrottle::Clock::time_point now) {
  // The kind is the array index, so the enumerators must run from zero without gaps, and
  // kWarnKinds must be derived from the last one.
  const auto decision = throttles_[static_cast<std::size_t>(kind)].admit(now);
  Lines lines{decision.write, std::nullopt};
  if (decision.suppressed_before > 0) lines.suppressed = suppression_text(kind, decision.suppressed_before);
  return lines;
}

}  // namespace quenby
