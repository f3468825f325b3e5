#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

struct PlainReply {
  long status = 0;  // 0: no reply
  std::string content_type;
  std::string body;
};

std::size_t append_to(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One plain-HTTP GET, as a scraper or a health check makes it.
PlainReply get(const std::string& url) {
  PlainReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) reply.content_type = type;
  }
  curl_easy_cleanup(curl);
  return reply;
}

std::string metrics_url(const Service& service, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(service.metrics_port()) + path;
}

std::string temporary_directory() {
  std::string dir = (std::filesystem::temp_directory_path() / "quenby-prometheus-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  return dir;
}

// The port in Prometheus's `msg="Listening on" address=127.0.0.1:PORT` line,
// once the whole line is in the log; 0 before.
int listening_port(const std::string& log) {
  const std::string mark = "msg=\"Listening on\" address=";
  const auto at = log.find(mark);
  if (at == std::string::npos) return 0;
  const auto end = log.find_first_of(" \n", at + mark.size());
  if (end == std::string::npos) return 0;
  const auto colon = log.rfind(':', end);
  return colon > at ? std::atoi(log.c_str() + colon + 1) : 0;
}

// Debian's Prometheus server on a loopback port the kernel picks at bind (so
// no other program can take it between a pick and the bind), scraping one
// target every second as the job "quenby"; killed with the test program,
// else at the end.
class Prometheus {
 public:
  explicit Prometheus(int target_port) : dir_(temporary_directory()) {
    std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                            << "scrape_configs:\n  - job_name: quenby\n    static_configs:\n"
                                            << "      - targets: ['127.0.0.1:" << target_port << "']\n";
    const std::vector<std::string> args = {"prometheus",
                                           "--config.file=" + dir_ + "/prometheus.yml",
                                           "--storage.tsdb.path=" + dir_ + "/data",
                                           "--web.listen-address=127.0.0.1:0"};
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string log = dir_ + "/log";
    const pid_t parent = ::getpid();
    // Watched from before the start, so that no line can come unnoticed.
    log_watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(log_watch_, dir_.c_str(), IN_CREATE | IN_MODIFY);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      ::execvp("prometheus", argv.data());
      ::_exit(127);
    }
    exit_watch_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Prometheus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {log_watch_, exit_watch_}) {
      if (fd >= 0) ::close(fd);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  // Waits for the line that names the port it bound, then for it to answer
  // ready; false if it ended first or at the limit.
  bool ready_within(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + limit;
    const auto left = [&] {
      return std::max(std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now()), 0ms);
    };
    while ((port_ = listening_port(log())) == 0) {
      pollfd p[2] = {{log_watch_, POLLIN, 0}, {exit_watch_, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left().count())) <= 0 || p[1].revents != 0) return false;
      char events[4096];
      while (::read(log_watch_, events, sizeof events) > 0) {
      }
    }
    return holds_within([&] { return get(url("/-/ready")).status == 200; }, left());
  }

  // The value of a query whose result is one sample; nothing otherwise.
  std::optional<double> query(const std::string& expression) const {
    CURL* curl = curl_easy_init();
    char* escaped = curl_easy_escape(curl, expression.c_str(), static_cast<int>(expression.size()));
    const std::string path = std::string("/api/v1/query?query=") + escaped;
    curl_free(escaped);
    curl_easy_cleanup(curl);
    const PlainReply reply = get(url(path));
    // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[T,"V"]}]}}
    const auto value = reply.body.find("\"value\":[");
    if (reply.status != 200 || value == std::string::npos) return std::nullopt;
    const auto open = reply.body.find(",\"", value);
    if (open == std::string::npos) return std::nullopt;
    return std::stod(reply.body.substr(open + 2));
  }

  std::string log() const { return read_file(dir_ + "/log"); }

 private:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::string dir_;
  int port_ = 0;  // known once its log names it
  pid_t pid_ = -1;
  int log_watch_ = -1;   // inotify on dir_, where its log is written
  int exit_watch_ = -1;  // pidfd: readable once it has ended
};

bool have_program(const char* name) { return run_command(std::string("command -v ") + name).first == 0; }

HttpRequest send_from(const std::string& source_ip, const std::string& address = kValidAddress) {
  HttpRequest request;
  request.body = address_body(address);
  request.source_ip = source_ip;
  return request;
}

// A request the faucet's port refuses before the handler, with 404.
HttpRequest not_found() {
  HttpRequest request;
  request.path = "/nowhere";
  request.body = "{}";
  return request;
}

TEST(MetricsListener, ServesTheExpositionAndHealthAndNothingElse) {
  Service service({{}, {}, true, true});
  ASSERT_NE(service.metrics_port(), 0) << service.app_log();
  const struct {
    const char* path;
    long status;
    std::string content_type;
  } cases[] = {
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"/healthz", 200, "text/plain; charset=utf-8"},
      {"/send", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const PlainReply reply = get(metrics_url(service, c.path));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, c.content_type);
  }
  EXPECT_EQ(get(metrics_url(service, "/healthz")).body, "ok");
}

// promtool lints a real scrape of the binary, after some traffic.
TEST(MetricsListener, ARealScrapePassesPromtool) {
  if (!have_program("promtool")) GTEST_SKIP() << "promtool is not installed (scripts/packages/metrics.list)";
  Service service({{}, {}, true, true});
  ASSERT_NE(service.metrics_port(), 0);
  EXPECT_EQ(http(service.port(), send_from("127.0.0.1")).status, 200);
  EXPECT_EQ(http(service.port(), not_found()).status, 404);
  const PlainReply scrape = get(metrics_url(service, "/metrics"));
  ASSERT_EQ(scrape.status, 200);
  const std::string file = service.dir() + "/scrape.txt";
  std::ofstream(file) << scrape.body;
  const auto [status, output] = run_command("promtool check metrics < '" + file + "' 2>&1");
  EXPECT_EQ(status, 0) << output;
}

TEST(MetricsListener, ABadOrTakenAddressIsAStartupFailureNamingTheSetting) {
  const HeldPort held;
  const std::string taken = held.address();

  const struct {
    const char* name;
    std::string value;
    std::string report;
  } cases[] = {
      {"malformed", "localhost:9464",
       "error in setting QUENBY_METRICS_ADDR: not an address and port such as 127.0.0.1:9464 or [::1]:9464\n"},
      {"taken", taken,
       "error in setting QUENBY_METRICS_ADDR: error binding to " + taken + ": Address already in use\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service({{{"QUENBY_METRICS_ADDR", c.value}}, {}, false});
    EXPECT_EQ(service.wait_for_exit(), 101);
    EXPECT_EQ(service.err(), c.report);
  }
}

// The value of one sample, written as the exposition writes it, in a scrape.
std::optional<double> sample(const std::string& scrape, const std::string& series) {
  const std::string line_start = series + " ";
  for (std::size_t at = 0; at < scrape.size();) {
    const auto end = scrape.find('\n', at);
    const std::string_view line(scrape.data() + at, (end == std::string::npos ? scrape.size() : end) - at);
    if (line.starts_with(line_start)) return std::stod(std::string(line.substr(line_start.size())));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::map<int, double> refusals(const Service& service) {
  const std::string scrape = get(metrics_url(service, "/metrics")).body;
  std::map<int, double> counts;
  for (int status : {400, 403, 404, 405, 413, 414, 415, 431}) {
    const std::string series = "quenby_http_refusals_total{status=\"" + std::to_string(status) + "\"}";
    counts[status] = sample(scrape, series).value_or(-1);
  }
  return counts;
}

// The refusals the transports make themselves, before the endpoint, count
// once under their status as the endpoint's do; connections and handshakes
// are counted as they come and go.
TEST(MetricsListener, EveryRefusalCountsOnceUnderItsStatusOnBothProtocols) {
  Service service({{}, {}, true, true});
  ASSERT_NE(service.metrics_port(), 0);
  const std::string json = "Content-Type: application/json\r\n";
  const struct {
    const char* name;
    std::string http1;        // raw bytes over TLS, or
    HttpRequest http2;        // a curl request over HTTP/2 when http1 is empty
    int status;
  } cases[] = {
      {"malformed head", "GET /send HTTP/1.1\r\nHost x\r\n\r\n", {}, 400},
      {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", {}, 414},
      {"large head", "POST /send HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n", {}, 431},
      {"large body", "POST /send HTTP/1.1\r\nHost: x\r\n" + json + "Content-Length: 70000\r\n\r\n", {}, 413},
      {"other path", "POST /other HTTP/1.1\r\nHost: x\r\n" + json + "Content-Length: 2\r\n\r\n{}", {}, 404},
      {"h2 large head", "",
       {"POST", "/send", {"Content-Type: application/json", "X-Pad: " + std::string(20000, 'a')}, "{}", true, ""},
       431},
      {"h2 large body", "", {"POST", "/send", {"Content-Type: application/json"}, std::string(70000, 'a'), true, ""}, 413},
      {"h2 other method", "", {"PUT", "/send", {"Content-Type: application/json"}, "{}", true, ""}, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<int, double> before = refusals(service);
    if (!c.http1.empty()) {
      TlsClient client(service.port(), "http/1.1");
      ASSERT_TRUE(client.connected());
      client.send(c.http1);
      const std::string reply = client.read_until_close();
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply.substr(0, 60);
    } else {
      EXPECT_EQ(http(service.port(), c.http2).status, c.status);
    }
    std::map<int, double> expected = before;
    ++expected[c.status];
    EXPECT_EQ(refusals(service), expected);
  }
  // Every connection above was a new TLS 1.3 session, and all have gone.
  const auto closed = [&] {
    const std::string scrape = get(metrics_url(service, "/metrics")).body;
    return sample(scrape, "quenby_connections_open{protocol=\"http1\"}") == 0 &&
           sample(scrape, "quenby_connections_open{protocol=\"http2\"}") == 0;
  };
  EXPECT_TRUE(holds_within(closed, 10s));
  const std::string scrape = get(metrics_url(service, "/metrics")).body;
  EXPECT_EQ(sample(scrape, "quenby_tls_handshakes_total{version=\"TLSv1.3\",resumed=\"false\"}"),
            static_cast<double>(std::size(cases)));
  EXPECT_EQ(sample(scrape, "quenby_tls_handshake_failures_total"), 0);
}

// The kill and the reap come after the limit, so the run ends a little past
// it; it must still land in a finite bucket, the one above the limit.
TEST(MetricsListener, ARunKilledAtTheLimitLandsInTheBucketAboveIt) {
  Service service({{{"QUENBY_WALLET_TIMEOUT_SECS", "1"}}, {}, true, true});
  ASSERT_NE(service.metrics_port(), 0);
  service.set_wallet("exec", "exec sleep 30");
  EXPECT_EQ(http(service.port(), send_from("127.0.0.1")).body,
            "{\"message\":\"Error: wallet did not finish within 1 seconds\"}");
  const std::string scrape = get(metrics_url(service, "/metrics")).body;
  const std::string bucket = "quenby_wallet_run_duration_seconds_bucket";
  EXPECT_EQ(sample(scrape, bucket + "{le=\"1\"}"), 0) << scrape;
  EXPECT_EQ(sample(scrape, bucket + "{le=\"2\"}"), 1) << scrape;
  EXPECT_EQ(sample(scrape, bucket + "{le=\"+Inf\"}"), 1) << scrape;
  EXPECT_GE(sample(scrape, "quenby_wallet_run_duration_seconds_sum").value_or(0), 1.0);
}

// A loopback connection to port, its receive buffer as small as the kernel allows.
int connect_small(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // before the handshake sets the window
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Sends as much of text, as many times, as the connection takes without waiting.
void send_without_waiting(int fd, const std::string& text, int times) {
  for (int i = 0; i < times; ++i) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) return;
  }
}

// The peer closed or reset the connection, with nothing read here.
bool cut_off_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A scraper that sends a head past the limit is cut off, and one that never
// reads its replies is too; the faucet's own port answers throughout.
TEST(MetricsListener, HostileScrapersAreCutOffAndTheFaucetKeepsAnswering) {
  Service::Options options;
  options.metrics = true;
  options.short_limits = {"metrics.request=2000", "metrics.reply=2000"};
  Service service(options);
  ASSERT_NE(service.metrics_port(), 0);
  const struct {
    const char* name;
    std::string bytes;
    int times;
  } cases[] = {
      {"huge head", "GET /metrics HTTP/1.1\r\nX: " + std::string(1 << 20, 'a'), 1},
      {"never reads", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_small(service.metrics_port());
    ASSERT_GE(fd, 0);
    send_without_waiting(fd, c.bytes, c.times);
    EXPECT_EQ(http(service.port(), not_found()).status, 404);
    // Within the listener's read and write limits (shortened to 2 s each).
    EXPECT_TRUE(cut_off_within(fd, 10s));
    ::close(fd);
  }
  EXPECT_EQ(http(service.port(), not_found()).status, 404);
  EXPECT_EQ(get(metrics_url(service, "/healthz")).body, "ok");
}

// A real Prometheus scraping the binary sees the counters of a known mix of requests.
TEST(MetricsWithPrometheus, CountersEqualTheRequestsMade) {
  if (!have_program("prometheus")) GTEST_SKIP() << "prometheus is not installed (scripts/packages/metrics.list)";
  Service service({{{"QUENBY_WALLET_TIMEOUT_SECS", "1"}}, {}, true, true});
  ASSERT_NE(service.metrics_port(), 0);
  Prometheus prometheus(service.metrics_port());
  ASSERT_TRUE(prometheus.ready_within(60s)) << prometheus.log();

  const auto body_of = [&](const HttpRequest& request) { return http(service.port(), request).body; };
  EXPECT_EQ(body_of(send_from("127.0.0.1")), "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}");
  EXPECT_EQ(body_of(send_from("127.0.0.1")), "{\"message\":\"You can only request 1\xe3\x83\x84 every 24 hours\"}");
  EXPECT_EQ(http(service.port(), send_from("127.0.0.1", "grin1x")).status, 200);
  EXPECT_EQ(http(service.port(), not_found()).status, 404);
  service.set_wallet("exec", "echo 'wallet locked' >&2; exit 1");
  EXPECT_EQ(body_of(send_from("127.0.0.2")), "{\"message\":\"Error: wallet locked\\n\"}");
  service.set_wallet("exec", "exec sleep 30");
  EXPECT_EQ(body_of(send_from("127.0.0.3")), "{\"message\":\"Error: wallet did not finish within 1 seconds\"}");

  const std::map<std::string, double> expected = {
      {"up{job=\"quenby\"}", 1},
      {"quenby_send_requests_total{outcome=\"sent\"}", 1},
      {"quenby_send_requests_total{outcome=\"rate_limited\"}", 1},
      {"quenby_send_requests_total{outcome=\"invalid_address\"}", 1},
      {"quenby_send_requests_total{outcome=\"wallet_error\"}", 1},
      {"quenby_send_requests_total{outcome=\"wallet_timeout\"}", 1},
      {"quenby_send_requests_total{outcome=\"slatepack\"}", 0},
      {"quenby_http_refusals_total{status=\"404\"}", 1},
      {"quenby_wallet_run_duration_seconds_count", 3},
      {"quenby_rate_limit_entries", 3},
      {"quenby_wallet_queue_depth", 0},
  };
  std::map<std::string, std::optional<double>> seen;
  const bool scraped = holds_within(
      [&] {
        for (const auto& [expression, value] : expected) seen[expression] = prometheus.query(expression);
        for (const auto& [expression, value] : expected) {
          if (seen[expression] != value) return false;
        }
        return true;
      },
      60s);
  for (const auto& [expression, value] : expected) {
    EXPECT_EQ(seen[expression], value) << expression;
  }
  EXPECT_TRUE(scraped) << prometheus.log();
  EXPECT_GT(prometheus.query("quenby_wallet_last_success_timestamp_seconds").value_or(0), 0);
}

}  // namespace
}  // namespace quenby::test
