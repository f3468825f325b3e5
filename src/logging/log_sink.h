#pragma once

#include <string_view>

#include "logging/log_level.h"

namespace quenby {

// A destination for finished log records. write() never fails towards the
// caller: a sink that cannot write loses the line.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view message) = 0;
};

// Writes all of data to fd, retrying short writes and EINTR; false once a
// write fails, which callers ignore on purpose.
bool write_all(int fd, std::string_view data);

}  // namespace quenby
