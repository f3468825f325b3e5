#include "integration/service_fixture.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

extern char** environ;

namespace quenby::test {

std::pair<int, std::string> run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

const TestCertificate& TestCertificate::get() {
  static const TestCertificate certificate = [] {
    const std::string dir = make_temp_dir();
    TestCertificate made{dir + "/cert.pem", dir + "/cert.key"};
    const auto [status, output] = run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 90 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        made.key_path + " -out " + made.certificate_path);
    if (status != 0) throw std::runtime_error("openssl req failed: " + output);
    return made;
  }();
  return certificate;
}

int free_port() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

namespace {

constexpr const char* kListeningLine = "listening on https://";

constexpr const char* kMetricsLine = "metrics on http://";

// The port of the service's "listening on https://IP:PORT" line (or of
// another such line), once the whole line is in the log; 0 before.
int listening_port(const std::string& log, const char* line = kListeningLine) {
  const auto at = log.find(line);
  if (at == std::string::npos) return 0;
  const auto end = log.find('\n', at);
  if (end == std::string::npos) return 0;
  const auto colon = log.rfind(':', end);
  if (colon == std::string::npos || colon < at) return 0;
  return std::atoi(log.c_str() + colon + 1);
}

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process ends (or is a zombie),
// so that waits for the service to start or stop return as soon as it has gone.
UniqueFd open_exit_watch(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

int milliseconds_left(Clock::time_point give_up) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until `exit_watch` is readable (it may be -1 for none); false at the limit.
bool ends_before(int exit_watch, Clock::time_point give_up) {
  pollfd p{exit_watch, POLLIN, 0};
  return ::poll(&p, 1, milliseconds_left(give_up)) == 1;
}

// Files written in one directory, as the events that a wait looks again on.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (!fd_ || ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0) {
      throw std::runtime_error("cannot watch " + dir);
    }
  }

  // Waits until holds(), looking again after each change in the directory;
  // false at the limit or once `exit_watch` (-1 for none) is readable.
  bool until(const std::function<bool()>& holds, Clock::time_point give_up, int exit_watch = -1) {
    for (;;) {
      if (holds()) return true;
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {exit_watch, POLLIN, 0}};
      if (::poll(p, 2, milliseconds_left(give_up)) <= 0 || p[1].revents != 0) return holds();
      char events[4096];
      while (::read(fd_.get(), events, sizeof events) > 0) {
      }
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

Service::Service() : Service(Options{}) {}

Service::Service(Options options) {
  dir_ = make_temp_dir();
  std::filesystem::create_directory(wallet_dir());
  const auto& certificate = TestCertificate::get();
  // Port 0: the kernel picks a free port at bind, which no other test can take
  // between a pick and the bind; the log line tells which.
  std::map<std::string, std::string> env{
      {"QUENBY_ALLOWED_ORIGIN", kAllowedOrigin},
      {"QUENBY_WALLET_PASSPHRASE", kPassphrase},
      {"QUENBY_LISTEN_ADDR", "127.0.0.1:0"},
      {"QUENBY_TLS_CERT", certificate.certificate_path},
      {"QUENBY_TLS_KEY", certificate.key_path},
      {"QUENBY_WALLET_PROGRAM", QUENBY_FAKE_WALLET},
      {"FAKE_WALLET_DIR", wallet_dir()},
  };
  if (options.metrics) env["QUENBY_METRICS_ADDR"] = "127.0.0.1:0";
  for (auto& [name, value] : options.environment) env[name] = value;
  for (auto& name : options.remove) env.erase(name);
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("QUENBY_")) entries.push_back(entry);
  }
  for (auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = options.short_limits.empty() ? QUENBY_BINARY : QUENBY_SHORT_LIMITS_BINARY;
  std::vector<std::string> arguments = options.short_limits;
  if (arguments.empty()) arguments.push_back("--ignored-argument");
  std::vector<char*> argv{program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string out_path = dir_ + "/stdout";
  const std::string err_path = dir_ + "/stderr";

  // The service is killed when the thread that started it ends, however the
  // test program ends (a ctest time-out kills it outright). Tests start
  // services on the main thread, which lasts as long as the program.
  const pid_t parent = ::getpid();
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (options.cpus > 0) {
    cpu_set_t ours;
    if (::sched_getaffinity(0, sizeof ours, &ours) != 0) throw std::runtime_error("cannot read the CPU mask");
    int taken = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < options.cpus; --cpu) {
      if (CPU_ISSET(cpu, &ours)) {
        CPU_SET(cpu, &cpus);
        ++taken;
      }
    }
  }
  if (options.log_file_full) std::filesystem::create_symlink("/dev/full", dir_ + "/app.log");
  UniqueFd terminal_write;
  if (options.unread_terminal) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the terminal pipe");
    terminal_.reset(ends[0]);
    terminal_write.reset(ends[1]);
  }
  // Watched from before the start, so that no line can come unnoticed.
  DirectoryWatch log_watch(dir_);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before prctl
    ::signal(SIGPIPE, SIG_DFL);               // the test program ignores it
    if (options.cpus > 0 && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(127);
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    int out = terminal_write.get();
    int err = terminal_write.get();
    if (!terminal_write) {
      out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  exit_watch_ = open_exit_watch(pid_);
  terminal_write.reset();

  if (options.wait_until_listening) {
    const auto start_log = [&] { return options.log_file_full ? out() : app_log(); };
    const auto listening = [&] { return (port_ = listening_port(start_log())) != 0; };
    if (!log_watch.until(listening, Clock::now() + std::chrono::seconds(30), exit_watch_.get())) {
      const std::string report = err();
      stop();
      throw std::runtime_error("quenby did not start: " + report);
    }
    // Logged before the listening line.
    if (options.metrics) metrics_port_ = listening_port(start_log(), kMetricsLine);
  }
}

void Service::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  exit_watch_.reset();
}

std::string Service::read_terminal() const {
  std::string text;
  if (!terminal_) return text;
  char buffer[65536];
  for (;;) {
    pollfd p{terminal_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return text;
    const ssize_t n = ::read(terminal_.get(), buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

Service::~Service() {
  if (pid_ > 0) {
    // Whatever a test did, the service must still be running and clean.
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ADD_FAILURE() << "quenby ended during the test (status " << status << "): " << err();
      pid_ = -1;
    }
  }
  stop();
  const std::string errors = err() + read_terminal();
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    if (errors.find(report) != std::string::npos) ADD_FAILURE() << "quenby reported: " << errors;
  }
}

int Service::wait_for_exit(std::chrono::seconds limit) {
  const auto give_up = Clock::now() + limit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (!ends_before(exit_watch_.get(), give_up)) return -1;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Service::app_log() const { return read_file(dir_ + "/app.log"); }
std::string Service::out() const { return read_file(dir_ + "/stdout"); }
std::string Service::err() const { return read_file(dir_ + "/stderr"); }
int Service::wallet_runs() const {
  const std::string runs = read_file(wallet_dir() + "/runs");
  return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
}
bool Service::app_log_shows(const std::string& text, int times, std::chrono::milliseconds limit) const {
  const auto count = [&] {
    const std::string log = app_log();
    int seen = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++seen;
    return seen >= times;
  };
  DirectoryWatch watch(dir_);
  return watch.until(count, Clock::now() + limit, exit_watch_.get());
}

bool Service::wallet_runs_reach(int n, std::chrono::milliseconds limit) const {
  DirectoryWatch watch(wallet_dir());
  return watch.until([&] { return wallet_runs() >= n; }, Clock::now() + limit);
}

int Service::open_descriptors() const {
  int count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
    ++count;
  }
  return count;
}

long Service::resident_kib() const {
  const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

void Service::set_wallet(const std::string& name, const std::string& content) const {
  write_file(wallet_dir() + "/" + name, content);
}

std::optional<std::string> HttpReply::field(const std::string& name) const {
  for (auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::field_names() const {
  std::vector<std::string> names;
  for (auto& [n, v] : fields) names.push_back(n);
  return names;
}

namespace {

size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t collect_field(char* data, size_t size, size_t count, void* out) {
  auto* reply = static_cast<HttpReply*>(out);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    reply->fields.clear();  // a 100 Continue head came first
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply->fields.emplace_back(name, value);
  }
  return size * count;
}

}  // namespace

HttpReply http(int port, const HttpRequest& request) { return http_to("", port, request); }

HttpReply http_to(const std::string& connect_ip, int port, const HttpRequest& request) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
  (void)initialised;
  HttpReply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "https://localhost:" + std::to_string(port) + request.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, TestCertificate::get().certificate_path.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, request.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  }
  curl_slist* headers = nullptr;
  for (auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  if (!request.body) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // "host!": an address, never an interface name.
  const std::string source = "host!" + request.source_ip;
  if (!request.source_ip.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
  curl_slist* resolve = nullptr;
  if (!connect_ip.empty()) {
    const bool v6 = connect_ip.find(':') != std::string::npos;
    const std::string entry = "localhost:" + std::to_string(port) + ":" + (v6 ? "[" + connect_ip + "]" : connect_ip);
    resolve = curl_slist_append(resolve, entry.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_field);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  const CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &reply.http_version);
  } else {
    reply.status = -static_cast<long>(result);
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return reply;
}

bool process_ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const UniqueFd watch = open_exit_watch(pid);
  if (!watch) return errno == ESRCH;  // gone already
  return ends_before(watch.get(), Clock::now() + limit);
}

bool holds_within(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (!holds()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string address_body(const std::string& address) { return "{\"address\":\"" + address + "\"}"; }

HttpRequest preflight() {
  HttpRequest request;
  request.method = "OPTIONS";
  request.headers = {std::string("Origin: ") + kAllowedOrigin, "Access-Control-Request-Method: POST"};
  return request;
}

HeldPort::HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int one = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_.get(), 1) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("holding a loopback port: ") + std::strerror(errno));
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

bool Service::crash_during_a_wallet_run(const HttpRequest& send) {
  set_wallet("exec", "echo $$ > \"$FAKE_WALLET_DIR/pid\"\nexec sleep 600\n");
  auto reply = std::async(std::launch::async, [port = port(), send] { return http(port, send); });
  if (!wallet_runs_reach(1, std::chrono::seconds(20))) return false;
  crash();
  reply.wait();
  // The wallet may not have written its pid yet.
  const std::string pid_file = wallet_dir() + "/pid";
  if (!holds_within([&] { return read_file(pid_file).find('\n') != std::string::npos; }, std::chrono::seconds(10))) {
    return false;
  }
  ::kill(std::stoi(read_file(pid_file)), SIGKILL);
  return true;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  return hex;
}

}  // namespace quenby::test
