#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "result.h"
#include "send/slatepack.h"

namespace quenby {

// The wallet wrote to its error stream (the text is wallet_error_text's), or
// its Slatepack was too long to be one (kSlatepackTooLongText).
struct WalletError {
  std::string error_text;
  bool operator==(const WalletError&) const = default;
};

// The error stream was empty and the output held a Slatepack.
struct SlatepackIssued {
  std::string slatepack;
  bool operator==(const SlatepackIssued&) const = default;
};

// The error stream was empty and the output held no Slatepack: the wallet
// completed the send itself over TOR.
struct SentViaTor {
  bool operator==(const SentViaTor&) const = default;
};

// The wallet ran to its end: what its output streams said.
using WalletFinished = std::variant<WalletError, SlatepackIssued, SentViaTor>;

// The program could not be started, or waiting for it failed: the system's
// description of why.
struct WalletStartFailure {
  Failure why;
  bool operator==(const WalletStartFailure&) const = default;
};

// The run was still going when the limit passed; the wallet's process group
// was killed and reaped, and its output thrown away.
struct WalletTimedOut {
  std::chrono::seconds limit;  // the limit, rounded up to whole seconds
  bool operator==(const WalletTimedOut&) const = default;
};

using WalletRun = std::variant<WalletFinished, WalletStartFailure, WalletTimedOut>;

struct WalletSettings {
  std::string program = "/usr/local/bin/grin-wallet";
  std::string passphrase;
  std::chrono::milliseconds time_limit = std::chrono::seconds(120);
};

// Of each of the wallet's output streams at most this much is held; the rest
// is read and dropped, so that the wallet never waits on a full pipe. The
// Slatepack is looked for in the whole output all the same (SlatepackScanner).
inline constexpr std::size_t kWalletStreamLimit = 65536;

// A wallet error's text, as the reply and the log line carry it, is at most
// this long, then the marker: "...[cut: the wallet wrote N bytes]", N being
// all the bytes of its error stream.
inline constexpr std::size_t kWalletErrorTextLimit = 4096;
inline constexpr std::string_view kWalletCutMarkerStart = "...[cut: the wallet wrote ";
inline constexpr std::string_view kWalletCutMarkerEnd = " bytes]";

// The error of a Slatepack longer than kSlatepackLimit.
inline constexpr std::string_view kSlatepackTooLongText = "the wallet's Slatepack is longer than 65536 bytes";
static_assert(kSlatepackLimit == 65536, "kSlatepackTooLongText names the limit");

// The error text of an error stream whose first bytes were `kept`, of
// `total` in all: decoded as UTF-8 and, when longer than
// kWalletErrorTextLimit or not whole, cut between two characters and marked.
std::string wallet_error_text(std::string_view kept, std::uint64_t total);

// Runs `program send -d ADDRESS 1` without a shell, feeds it the pass phrase
// and a line feed on standard input, and classifies what it wrote.
// Blocks until the wallet has exited and both its output streams have ended
// (or the limit passed). Makes this process a child subreaper, so that what
// the wallet leaves behind (a descendant in a session of its own, say) comes
// back to it and is killed and reaped before the call returns; calls must
// not overlap. Logs nothing; the pass phrase goes nowhere but the wallet's
// standard input.
WalletRun run_wallet_send(const WalletSettings& settings, std::string_view address);

}  // namespace quenby
