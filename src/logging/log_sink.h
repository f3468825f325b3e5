#pragma once

#include <string_view>

#include "logging/log_level.h"

namespace quenby {

class Counter;

// A destination for finished log records. write() never fails towards the
// caller: a sink that cannot write loses the line.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view message) = 0;
  // From now on, lines the sink drops because its destination would not
  // take them add to `dropped` (with those dropped before). The counter
  // must outlive the sink. Sinks that never drop ignore it.
  virtual void count_drops_in(Counter& /*dropped*/) {}
};

// Writes all of data to fd, retrying short writes and EINTR; false once a
// write fails, which callers ignore on purpose.
bool write_all(int fd, std::string_view data);

}  // namespace quenby
