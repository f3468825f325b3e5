// The service as main starts it, but with the time limits its arguments
// name shortened, so that a test sees a limit run out without waiting out the
// production value. Each argument is NAME=MILLISECONDS.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "service.h"

namespace {

using quenby::LimitDuration;
using quenby::Limits;

// Ties a command-line name to a function that returns a reference to the field. The fields lie in
// nested structs, which a single pointer to member of Limits cannot reach.
struct NamedLimit {
  std::string_view name;
  LimitDuration& (*field)(Limits&);
};

constexpr NamedLimit kNamed[] = {
    {"first_request", [](Limits& l) -> LimitDuration& { return l.connection.first_request_timeout; }},
    {"linger", [](Limits& l) -> LimitDuration& { return l.connection.linger_timeout; }},
    {"http1.idle", [](Limits& l) -> LimitDuration& { return l.http1.idle_timeout; }},
    {"http1.body", [](Limits& l) -> LimitDuration& { return l.http1.body_timeout; }},
    {"http2.head", [](Limits& l) -> LimitDuration& { return l.http2.head_timeout; }},
    {"http2.body", [](Limits& l) -> LimitDuration& { return l.http2.body_timeout; }},
    {"http2.idle", [](Limits& l) -> LimitDuration& { return l.http2.idle_timeout; }},
    {"metrics.request", [](Limits& l) -> LimitDuration& { return l.metrics.request_timeout; }},
    {"metrics.reply", [](Limits& l) -> LimitDuration& { return l.metrics.reply_timeout; }},
};

// Sets one limit, or returns false and leaves limits untouched. http1.idle=250 splits at the first
// equals sign into the name http1.idle and 250 milliseconds.
bool shorten(Limits& limits, std::string_view argument) {
  const auto equals = argument.find('=');
  if (equals == std::string_view::npos) return false;
  // Copied because strtol needs a terminating null, which a string_view does not promise.
  const std::string value(argument.substr(equals + 1));
  char* end = nullptr;
  const long milliseconds = std::strtol(value.c_str(), &end, 10);
  // strtol stops at the first character it cannot use, so 5s is refused, as are 0 and negative
  // numbers. An empty value leaves end at the terminator too.
  if (value.empty() || *end != '\0' || milliseconds <= 0) return false;
  for (const NamedLimit& named : kNamed) {
    if (named.name != argument.substr(0, equals)) continue;
    named.field(limits) = std::chrono::milliseconds(milliseconds);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv, char** started_with) {
  Limits limits;
  for (int i = 1; i < argc; ++i) {
    // One bad argument ends the program with 2 before the service starts; limits not named keep
    // their defaults.
    if (!shorten(limits, argv[i])) {
      std::cerr << "not a limit: " << argv[i] << " (NAME=MILLISECONDS)" << std::endl;
      return 2;
    }
  }
  quenby::run_service(started_with, limits);
}
