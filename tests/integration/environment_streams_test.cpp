#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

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

// The value of a sample without labels in a scrape; -1 if it is missing.
long long sample(const std::string& scrape, const std::string& name) {
  const std::regex line("(^|\n)" + name + " ([0-9]+)\n");
  std::smatch match;
  return std::regex_search(scrape, match, line) ? std::stoll(match[2]) : -1;
}

// Sends from new requesters, each answered with a wallet error of 2 KB, one
// after another; how many got their answer. Each run logs the error line on
// standard error and the fingerprint on standard output.
int answered_sends(const Service& service, int first, int count) {
  int answered = 0;
  for (int i = first; i < first + count; ++i) {
    const HttpReply reply = http(service.port(), send_from("127.0.5." + std::to_string(i)));
    if (reply.status == 200 && reply.body.starts_with("{\"message\":\"Error: eeee")) ++answered;
  }
  return answered;
}

// A terminal that nobody reads (a stalled journal, a paused pager) must not
// hold the requests: the log lines it does not take are dropped and counted,
// and said to be missing once it takes lines again.
TEST(UnreadTerminal, SendsAreAnsweredWhenNothingReadsTheTerminal) {
  Service::Options options;
  options.unread_terminal = true;
  options.metrics = true;
  Service service(options);
  service.set_wallet("stderr", std::string(2000, 'e') + "\n");

  // 60 error lines of 2 KB are twice what the pipe holds. A write that
  // waited would hold the table's lock, and every send after it, for good.
  constexpr int kSends = 60;
  std::packaged_task<int()> sends([&] { return answered_sends(service, 1, kSends); });
  std::future<int> answered = sends.get_future();
  std::thread client(std::move(sends));
  const bool in_time = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!in_time) service.crash();  // ends the client's waiting request
  client.join();
  ASSERT_TRUE(in_time) << "sends stopped being answered";
  EXPECT_EQ(answered.get(), kSends);
  // app.log has every line all the same.
  const std::string log = service.app_log();
  int error_lines = 0;
  for (auto at = log.find("[ERROR] Error sending funds"); at != std::string::npos;
       at = log.find("[ERROR] Error sending funds", at + 1)) {
    ++error_lines;
  }
  EXPECT_EQ(error_lines, kSends);

  // Once the terminal is read, the next line on each stream says how many
  // went missing (a short line may have fitted, and said so, during the flood).
  const std::string flooded = service.read_terminal();
  EXPECT_LE(flooded.size(), 65536u);
  EXPECT_EQ(answered_sends(service, kSends + 1, 1), 1);
  const std::string after = service.read_terminal();
  const std::regex report(
      "\\[(WARN|ERROR)\\] \x1b\\[0mdropped ([0-9]+) lines? that standard (output|error) did not take\n");
  std::uint64_t reported = 0;
  const std::string terminal = flooded + after;
  for (auto it = std::sregex_iterator(terminal.begin(), terminal.end(), report); it != std::sregex_iterator(); ++it) {
    reported += std::stoull((*it)[2]);
  }
  EXPECT_NE(after.find("lines that standard error did not take\n"), std::string::npos) << after;
  const auto [status, scrape] =
      run_command("curl -sS http://127.0.0.1:" + std::to_string(service.metrics_port()) + "/metrics");
  ASSERT_EQ(status, 0) << scrape;
  EXPECT_EQ(sample(scrape, "quenby_log_lines_dropped_total"), static_cast<long long>(reported));
}

// A full disk under app.log costs the log file its lines and nothing else.
TEST(FullLogFile, SendsAreAnsweredWhenNoLineFitsInAppLog) {
  Service::Options options;
  options.log_file_full = true;
  Service service(options);
  for (int i = 1; i <= 3; ++i) {
    const HttpReply reply = http(service.port(), send_from("127.0.6." + std::to_string(i)));
    EXPECT_EQ(reply.body, "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}");
  }
  EXPECT_NE(service.out().find("Grin sent successfully to address"), std::string::npos);
}

}  // namespace
}  // namespace quenby::test
