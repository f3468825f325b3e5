#pragma once

#include "http/net/limits.h"

namespace quenby {

// The service's startup in its fixed order, then serving for the life of the
// process, every connection held to limits. Any failure to start ends the
// process with status 101 and its report on standard error.
// `started_with` is the environment block the process began with: the one the
// kernel shows in /proc/PID/environ, which setenv and unsetenv never change.
[[noreturn]] void run_service(char** started_with, const Limits& limits);

}  // namespace quenby
