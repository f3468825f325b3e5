#pragma once

#include <optional>
#include <string>

namespace quenby {

// What keeps the wallet program from ever being started, as a startup
// warning that says what to do; nothing when this process can run it.
// Every send would otherwise answer "Failed to execute command: ...".
std::optional<std::string> wallet_program_warning(const std::string& program);

}  // namespace quenby
