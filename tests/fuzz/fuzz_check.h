#pragma once

#include <cstdio>
#include <cstdlib>

// A property that must hold for every input. Aborting hands the input to
// libFuzzer, which saves it as a crash.
#define FUZZ_CHECK(condition, what)                                                       \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, (what));  \
      std::abort();                                                                       \
    }                                                                                     \
  } while (false)
