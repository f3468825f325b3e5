#pragma once

#include <string>

namespace quenby::test {

// A fresh, empty directory for one test; removed by nobody (it lives under the build tree).
std::string make_temp_dir();

// Whole file as bytes; empty if missing.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, int mode = 0644);

}  // namespace quenby::test
