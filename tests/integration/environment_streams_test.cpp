#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "integration/service_fixture.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

// The service's peak resident size since the last reset_peak, from /proc.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
long peak_resident_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

HttpRequest send_from(const std::string& source_ip) {
  HttpRequest request;
  request.body = address_body();
  request.source_ip = source_ip;
  return request;
}

// A wallet that floods a stream costs the service a fixed amount, and the
// reply and the log line stay short. Each case is its own requester.
TEST(WalletFlood, FloodedStreamsCostLittleMemoryAndGiveShortRepliesAndLogLines) {
  Service service;
  const struct {
    const char* name;
    const char* script;
    std::string reply_start;
    std::string reply_end;
  } cases[] = {
      {"500 MB on standard output", "head -c 500000000 /dev/zero", "{\"message\":\"Grin sent via TOR", "\"}"},
      {"40 MB of NUL bytes on standard error", "head -c 40000000 /dev/zero >&2",
       "{\"message\":\"Error: \\u0000\\u0000", "\\u0000...[cut: the wallet wrote 40000000 bytes]\"}"},
      {"a Slatepack of 30 MB",
       "printf 'BEGINSLATEPACK. '; head -c 30000000 /dev/zero | tr '\\0' x; printf ' ENDSLATEPACK.'",
       "{\"message\":\"Error: the wallet's Slatepack is longer than 65536 bytes\"}", ""},
  };
  int requester = 1;
  for (const auto& c : cases) {
    service.set_wallet("exec", c.script);
    reset_peak(service.pid());
    const long peak_before = peak_resident_kib(service.pid());
    const std::size_t log_before = service.app_log().size();
    const HttpReply reply = http(service.port(), send_from("127.0.3." + std::to_string(requester++)));
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_TRUE(reply.body.starts_with(c.reply_start)) << c.name << ": " << reply.body.substr(0, 200);
    EXPECT_TRUE(reply.body.ends_with(c.reply_end)) << c.name;
    // 4096 NUL bytes, each escaped as six characters, and the marker.
    EXPECT_LE(reply.body.size(), 25'000u) << c.name;
    EXPECT_LE(service.app_log().size() - log_before, 5'000u) << c.name;
    EXPECT_LE(peak_resident_kib(service.pid()) - peak_before, 16 * 1024) << c.name;
  }
  EXPECT_EQ(service.wallet_runs(), 3);
}

}  // namespace
}  // namespace quenby::test
