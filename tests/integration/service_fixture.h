#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace quenby::test {

inline constexpr const char* kAllowedOrigin = "https://faucet.example";
inline constexpr const char* kPassphrase = "correct horse";  // 13 printable characters
inline const std::string kValidAddress = "grin1" + std::string(57, 'x');

// A self-signed P-256 certificate for localhost, made once per test program.
struct TestCertificate {
  std::string certificate_path;
  std::string key_path;
  static const TestCertificate& get();
};

// One run of the real quenby binary in a temporary working directory. It
// listens on a port the kernel picks, and is killed when the test program
// (strictly: the thread that constructed it) ends; construct it on the main
// thread.
struct HttpRequest;

class Service {
 public:
  struct Options {
    std::map<std::string, std::string> environment;  // added to or replacing the defaults
    std::vector<std::string> remove;                  // default variables to leave out
    bool wait_until_listening = true;
    // Sets QUENBY_METRICS_ADDR to a loopback port the kernel picks.
    bool metrics = false;
    // Standard output and error go to one pipe that nothing reads until the
    // test calls read_terminal(); out() and err() are then empty.
    bool unread_terminal = false;
    // app.log is a link to /dev/full, where every write fails as on a full
    // disk; the start is then seen on standard output.
    bool log_file_full = false;
    // Pins the service to that many CPUs of the test's own (all it has, if
    // fewer; 0: not pinned): it then runs as many I/O threads. One is what a
    // small host has.
    int cpus = 0;
    // Time limits shortened, each "NAME=MILLISECONDS" ("http1.idle=1500"; the
    // names are in tests/support/short_limits_service.cpp): the service is
    // then its test build, the same startup with those limits.
    std::vector<std::string> short_limits = {};
  };
  explicit Service(Options options);
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ends it with SIGKILL, as a crash would, and reaps it.
  void crash() { stop(); }
  // Sends `send`, and crashes the service while the wallet run it started is
  // under way; the wallet, which would outlive it, is killed too. False if
  // no run started.
  bool crash_during_a_wallet_run(const HttpRequest& send);
  // Waits for the process to end (for startup failures) and returns its status.
  int wait_for_exit(std::chrono::seconds limit = std::chrono::seconds(10));
  // The port it listens on; 0 unless the constructor waited for listening.
  int port() const { return port_; }
  // The metrics listener's port, with Options::metrics; else 0.
  int metrics_port() const { return metrics_port_; }
  const std::string& dir() const { return dir_; }
  std::string wallet_dir() const { return dir_ + "/wallet"; }
  std::string app_log() const;
  std::string out() const;
  std::string err() const;
  // With Options::unread_terminal: what the pipe holds now, read without waiting.
  std::string read_terminal() const;
  int wallet_runs() const;
  // Waits until app.log holds text at least `times` times; false at the limit.
  bool app_log_shows(const std::string& text, int times = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until the wallet has been run at least n times; false at the limit.
  bool wallet_runs_reach(int n, std::chrono::milliseconds limit) const;
  pid_t pid() const { return pid_; }
  // Of the running service, from /proc.
  int open_descriptors() const;
  long resident_kib() const;
  // A file in the fake wallet's directory sets how it behaves.
  void set_wallet(const std::string& name, const std::string& content) const;

 private:
  void stop();  // kills and reaps the process, if still ours

  std::string dir_;
  int port_ = 0;
  int metrics_port_ = 0;
  pid_t pid_ = -1;
  UniqueFd exit_watch_;
  UniqueFd terminal_;  // the unread pipe's read end
};

int free_port();

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names lower case, in order
  std::string body;
  long http_version = 0;  // CURL_HTTP_VERSION_*
  std::optional<std::string> field(const std::string& name) const;
  std::vector<std::string> field_names() const;
};

struct HttpRequest {
  std::string method = "POST";
  std::string path = "/send";
  std::vector<std::string> headers = {"Content-Type: application/json"};
  std::optional<std::string> body;
  bool http2 = false;
  std::string source_ip;  // bind the client to this loopback address
};

HttpReply http(int port, const HttpRequest& request);
// The same, connecting to connect_ip ("::1", say) in place of localhost's address.
HttpReply http_to(const std::string& connect_ip, int port, const HttpRequest& request);
std::string address_body(const std::string& address = kValidAddress);
// The CORS preflight a browser sends before a POST from the allowed origin;
// answered with 200 at once, whatever the wallet is doing.
HttpRequest preflight();

// Waits until pid names no running process (gone, or a zombie); false if it
// still runs when the limit has passed.
bool process_ends_within(pid_t pid, std::chrono::milliseconds limit);

// For a state no descriptor signals (a count under /proc, the resident
// size): looks again every 10 ms until holds() or the limit; false at the limit.
bool holds_within(const std::function<bool()>& holds, std::chrono::milliseconds limit);

// The fingerprint a requester's text should have, worked out apart from the
// service's own code: SHA-256 as lowercase hex.
std::string sha256_hex(const std::string& text);

// A loopback port that a listening socket of the test holds, so that a
// service asked to bind it fails; released with the object.
class HeldPort {
 public:
  HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"

 private:
  UniqueFd fd_;
  std::string address_;
};

// Runs a command line through /bin/sh; returns exit status and output.
std::pair<int, std::string> run_command(const std::string& command);

}  // namespace quenby::test
