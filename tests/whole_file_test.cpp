/*
 * Runs both file readers over a temporary directory holding large, empty and binary files, plus a
 * missing path and the directory itself, then reads a live /proc entry.
 */
#include "whole_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/test_support.h"

namespace quenby {
namespace {

// Numbered lines make every stretch of the text differ, so a lost, repeated or swapped chunk
// breaks the comparison.
std::string many_chunks() {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i) + '\n';
  return text;
}

// The bytes of a file whatever its size, /proc's included, or the error.
TEST(WholeFile, ReadsEveryByteOrSaysWhy) {
  const std::string dir = test::make_temp_dir();
  const std::string big = many_chunks();
  test::write_file(dir + "/big", big);
  test::write_file(dir + "/empty", "");
  // The explicit length 5 keeps the bytes after the NUL; without it the string would be just "a".
  test::write_file(dir + "/binary", std::string("a\0\r\nb", 5));
  const struct {
    std::string path;
    std::string content;
    int error;
  } cases[] = {
      {dir + "/big", big, 0},
      {dir + "/empty", "", 0},
      {dir + "/binary", std::string("a\0\r\nb", 5), 0},
      {dir + "/missing", "", ENOENT},
      {dir, "", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Failures must give "" here, just like the empty file; only the result below tells them
    // apart.
    EXPECT_EQ(whole_file_or_empty(c.path), c.content);
    const auto read = read_whole_file(c.path);
    if (c.error != 0) {
      EXPECT_EQ(test::failure_text(read), std::system_category().message(c.error));
    } else {
      ASSERT_TRUE(read.ok()) << read.failure().text;
      EXPECT_EQ(read.value(), c.content);
    }
  }
  // A size of 0 on file, and yet a whole line.
  const auto status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status.ok());
  // The contents vary by process, so only the two ends are checked.
  EXPECT_TRUE(status.value().starts_with("Name:"));
  EXPECT_TRUE(status.value().ends_with("\n"));
}

}  // namespace
}  // namespace quenby
