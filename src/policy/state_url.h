#pragma once

#include <string>
#include <string_view>

namespace quenby {

// A libpq connection string, URI ("postgresql://user:secret@host/db?password=x")
// or key=value ("host=db password='x y'"), with every password it holds
// replaced by "***": the form in which the string may be logged or reported.
std::string hide_password(std::string_view url);

}  // namespace quenby
