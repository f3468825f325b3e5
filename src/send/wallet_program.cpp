/*
 * Tests the configured path with stat and then access, and words the first obstacle found as a
 * warning with its remedy.
 */
#include "send/wallet_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quenby {

std::optional<std::string> wallet_program_warning(const std::string& program) {
  const std::string setting = "setting QUENBY_WALLET_PROGRAM: \"" + program + "\" ";
  const std::string outcome = ", so every send fails with \"Failed to execute command\"; ";
  struct stat status{};
  if (::stat(program.c_str(), &status) != 0) {
    // Kept before the message is built, since the string work may change errno.
    const int error = errno;
    return setting + "cannot be found (" + std::system_category().message(error) + ")" + outcome +
           "install grin-wallet there or point the setting at it";
  }
  // stat follows symbolic links, so a link to the program passes. A directory must be caught here,
  // as its search bit would satisfy X_OK below.
  if (!S_ISREG(status.st_mode)) {
    return setting + "is not a file" + outcome + "point the setting at the grin-wallet program itself";
  }
  // As the process that will start it: the service's own user.
  if (::access(program.c_str(), X_OK) != 0) {
    const int error = errno;
    return setting + "cannot be run by this user (" + std::system_category().message(error) + ")" + outcome +
           "make it executable (chmod 0755) and its directories searchable";
  }
  return std::nullopt;
}

}  // namespace quenby
