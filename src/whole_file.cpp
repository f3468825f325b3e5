/*
 * Reads a file through one descriptor until read reports its end, retrying interrupted reads.
 */
#include "whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <utility>

#include "unique_fd.h"

namespace quenby {

Result<std::string> read_whole_file(const std::string& path) {
  const auto system_error = [] { return Failure{std::system_category().message(errno)}; };
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The message is built from errno before file's destructor can call close and change it.
  if (!file) return system_error();
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return system_error();
    }
  }
}

// Callers cannot tell an empty file from an unreadable one; read_whole_file keeps them apart.
std::string whole_file_or_empty(const std::string& path) {
  auto read = read_whole_file(path);
  return read ? std::move(read).value() : std::string();
}

}  // namespace quenby
