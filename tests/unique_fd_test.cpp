/*
 * Checks UniqueFd by asking the kernel: each case gets both ends of a new pipe, acts on them
 * through its owners, and the loop then compares which ends are still open with what the case
 * expects.
 */
#include "unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace quenby {
namespace {

// F_GETFD changes nothing and fails on a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Holds bare numbers and has no destructor, so an end found closed was closed by the case itself.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read = ends[0];
    write = ends[1];
  }
};

// Each way an owner can end or hand on its descriptor, and which of the two
// ends of a pipe (the first owned, the second given in) are open after it.
TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(int first, int second)> act;
    bool first_open;
    bool second_open;
  } cases[] = {
      {"goes", [](int first, int) { UniqueFd owner(first); }, false, true},
      {"reset to another",
       [](int first, int second) {
         UniqueFd owner(first);
         owner.reset(second);
         EXPECT_EQ(owner.get(), second);
         // Without the release the owner's destructor would close the second end, and the case
         // expects it open.
         static_cast<void>(owner.release());
       },
       false, true},
      {"moved from",
       [](int first, int) {
         UniqueFd owner(first);
         UniqueFd taker(std::move(owner));
         EXPECT_FALSE(owner);
         EXPECT_EQ(taker.get(), first);
         static_cast<void>(taker.release());
       },
       true, true},
      {"assigned over",
       [](int first, int second) {
         UniqueFd owner(first);
         UniqueFd other(second);
         // Must close first, and leave other empty so that its destructor does not close second.
         owner = std::move(other);
         EXPECT_EQ(owner.get(), second);
         static_cast<void>(owner.release());
       },
       false, true},
      {"released", [](int first, int) { EXPECT_EQ(UniqueFd(first).release(), first); }, true, true},
      {"empty", [](int, int) { UniqueFd none; EXPECT_FALSE(none); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pipe pipe;
    c.act(pipe.read, pipe.write);
    EXPECT_EQ(is_open(pipe.read), c.first_open);
    EXPECT_EQ(is_open(pipe.write), c.second_open);
    for (int fd : {pipe.read, pipe.write}) {
      // Closes what the case left open, so no descriptor leaks into the next one.
      if (is_open(fd)) ::close(fd);
    }
  }
}

}  // namespace
}  // namespace quenby
