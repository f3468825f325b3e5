#pragma once

#include <string>

namespace quenby {

// The decoded request body: the address exactly as the JSON decoder produced it.
struct SendRequest {
  std::string address;
};

}  // namespace quenby
