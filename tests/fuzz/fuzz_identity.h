#pragma once

#include <string>
#include <string_view>

namespace quenby::fuzz {

// A directory of this process's own under TMPDIR holding a fresh
// self-signed P-256 certificate for "localhost" and its key, removed when
// the process exits normally. Made on first use.
struct ScratchIdentity {
  std::string dir;
  std::string certificate;
  std::string key;
};
const ScratchIdentity& scratch_identity();

// Writes content to path whole, or aborts the run.
void write_whole_file(const std::string& path, std::string_view content);

}  // namespace quenby::fuzz
