#pragma once

#include <string>

#include "result.h"

namespace quenby {

// The whole content of the file at path, or the system's description of the
// open or read that failed. Reads in one pass with no size taken beforehand,
// so files under /proc, which report a size of 0, come whole too.
Result<std::string> read_whole_file(const std::string& path);

// The same, with nothing at all for a file that cannot be read.
std::string whole_file_or_empty(const std::string& path);

}  // namespace quenby
