#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/line_format.h"
#include "logging/log_sink.h"
#include "unique_fd.h"

namespace quenby {

// One of the two streams the terminal sink writes to.
struct TerminalStream {
  int fd = -1;
  UniqueFd owned;       // fd, when it is a descriptor of the sink's own: closed with it
  bool socket = false;  // written with send(MSG_DONTWAIT)
  std::string_view name = "standard output";  // as the "dropped" line names it
};

// A standard stream (1 or 2) set up so that no write to it ever waits:
// - a pipe or a terminal is opened anew through /proc/self/fd, non-blocking:
//   a file description of the sink's own, so that the mode reaches no other
//   process sharing the stream (the shell's terminal, say);
// - a socket (the journal's) is written with MSG_DONTWAIT, which changes
//   nothing on the descriptor;
// - where opening anew fails, the descriptor itself is made non-blocking;
// - a file, or /dev/null, is written as it is: it never waits for a reader.
// Close-on-exec, like every descriptor of the service, so a wallet run gets
// none of them; its own standard streams are pipes of the service.
TerminalStream open_terminal_stream(int fd, std::string_view name);

// Error lines to the error stream, the rest to the output stream, always with
// colour around the level field (also on a pipe or file). One lock for both.
//
// A write never waits: a line that a stream does not take at once is
// dropped and counted, and the next line that stream takes comes after
// "dropped N lines that standard output did not take" (at Warn on the output
// stream, at Error on the error stream). A line the stream took only in part
// is finished before anything else goes to it, so no line is ever torn.
class TerminalSink final : public LogSink {
 public:
  // Writes to the descriptors as they are; for tests.
  explicit TerminalSink(WallClock clock, int out_fd = 1, int err_fd = 2);
  TerminalSink(WallClock clock, TerminalStream out, TerminalStream err);
  // Standard output and standard error, through open_terminal_stream.
  static std::unique_ptr<TerminalSink> on_standard_streams(WallClock clock);
  TerminalSink(const TerminalSink&) = delete;
  TerminalSink& operator=(const TerminalSink&) = delete;

  void write(LogLevel level, std::string_view message) override;
  void count_drops_in(Counter& dropped) override;

 private:
  struct Stream {
    TerminalStream target;
    LogLevel report_level;
    std::string unsent;         // the rest of a line the stream took in part
    std::uint64_t dropped = 0;  // since the last "dropped" line
  };

  // Whether the stream took the line, wholly or the start of it (the rest
  // then waits in unsent); false if it took none of it.
  bool put(Stream& stream, std::string_view line);
  // Whether all of unsent went.
  bool flush_unsent(Stream& stream);
  void drop(Stream& stream);

  WallClock clock_;
  std::mutex mutex_;
  Stream out_;
  Stream err_;
  std::string buffer_;  // reused per line, written once at the line end
  Counter* dropped_counter_ = nullptr;
  std::uint64_t dropped_uncounted_ = 0;  // before a counter was given
};

}  // namespace quenby
