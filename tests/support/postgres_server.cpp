/*
 * Runs a private PostgreSQL cluster for a test. The constructor finds the binaries, makes a
 * directory, runs initdb to its end and calls start(), which forks the server and waits for its
 * pid file to report readiness; ok_ becomes true only if that start succeeds. SQL goes through the
 * psql program over the socket in dir_, either waited for in psql() or left running by
 * start_psql() until end_psql(). A positive pid_ means there is a server child still to be reaped,
 * and start() and stop() both go by it.
 */
#include "support/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/test_support.h"
#include "unique_fd.h"

namespace quenby::test {

namespace {

namespace fs = std::filesystem;

// The newest server Debian installed.
std::string find_bin_dir() {
  std::string best;
  std::error_code error;
  // With an error_code a missing directory gives an empty loop instead of an exception, and the
  // constructor reports the empty result.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string candidate = entry.path().string() + "/bin";
    if (fs::exists(candidate + "/initdb") && candidate > best) best = candidate;
  }
  return best;
}

// In a child about to exec: drop to nobody when root, so that initdb and the
// server accept to run, and die with the parent.
void become_owner(pid_t parent) {
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    // The order matters: after setuid the process may no longer change its groups.
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      std::_Exit(126);
    }
  }
  // Set after the credentials change, which clears it.
  ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
  // A parent that died before the prctl call would send no signal; the changed parent pid shows
  // that case.
  if (::getppid() != parent) std::_Exit(126);
}

// The pointers lead into argv's own strings, so argv must outlive the result and stay unchanged.
// The closing null is what execv and execve stop at.
std::vector<char*> argv_of(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// In a child: the program, as the owner, with its output and errors in log
// (opened with `mode`, O_TRUNC or O_APPEND). Never returns.
[[noreturn]] void exec_as_owner(pid_t parent, const std::vector<std::string>& argv, const std::string& log, int mode) {
  // Opened before the credentials drop, so with the rights of the test itself. O_CLOEXEC closes
  // this descriptor at the exec, while the copies on 1 and 2 stay open.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC, 0666);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  become_owner(parent);
  auto args = argv_of(argv);
  ::execv(args[0], args.data());
  // 127 tells a failed exec from the 126 of become_owner. _Exit skips the exit handlers and stdio
  // buffers that the fork copied from the test.
  std::_Exit(127);
}

}  // namespace

PostgresServer::PostgresServer(std::vector<std::string> extra) : extra_(std::move(extra)) {
  bin_dir_ = find_bin_dir();
  if (bin_dir_.empty()) {
    ADD_FAILURE() << "no PostgreSQL server under /usr/lib/postgresql (scripts/install-deps.sh installs it)";
    return;
  }
  char pattern[] = "/tmp/quenby-pg-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  // Set only once the directory exists: start() and the destructor take an empty dir_ to mean
  // there is nothing to run or remove.
  dir_ = pattern;
  // mkdtemp gives the directory mode 0700, so nobody could not even enter it while root owns it.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      ADD_FAILURE() << "cannot hand " << dir_ << " to nobody";
      return;
    }
  }
  const std::string password_file = dir_ + "/password";
  {
    // The block closes the stream, and so flushes the password, before initdb reads the file from
    // another process.
    std::ofstream out(password_file);
    out << kPassword << "\n";
  }
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::chown(password_file.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) ADD_FAILURE() << "chown";
  }
  const int status = run_as_owner({bin("initdb"), "-D", dir_ + "/data", "-U", "quenby", "--pwfile=" + password_file,
                                   "--auth=scram-sha-256", "--no-locale", "--encoding=UTF8", "--no-sync"},
                                  dir_ + "/initdb.log");
  if (status != 0) {
    ADD_FAILURE() << "initdb failed: " << read_file(dir_ + "/initdb.log");
    return;
  }
  ok_ = start();
}

PostgresServer::~PostgresServer() {
  // The server has to end first, or it could still be writing into the tree while it is removed.
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

std::string PostgresServer::bin(const char* tool) const { return bin_dir_ + "/" + tool; }

int PostgresServer::run_as_owner(const std::vector<std::string>& argv, const std::string& log) const {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) exec_as_owner(parent, argv, log, O_TRUNC);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit status and gives -1, as a failed fork does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PostgresServer::start() {
  // With a server already running this forks nothing and returns true; without a directory it
  // returns false.
  if (pid_ > 0 || dir_.empty()) return pid_ > 0;
  const std::string data = dir_ + "/data";
  const std::string pid_file = data + "/postmaster.pid";
  // The server writes "ready" into its pid file once it accepts connections.
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ::inotify_add_watch(watch.get(), data.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE);
  // Small: many test programs may each run a server at once.
  std::vector<std::string> argv{bin("postgres"), "-D", data, "-k", dir_, "-c", "listen_addresses=", "-c",
                                "fsync=off", "-c", "shared_buffers=16MB", "-c", "max_connections=20"};
  // PostgreSQL takes the last of repeated settings, so an extra max_connections=50 replaces the 20
  // above.
  for (const auto& setting : extra_) {
    argv.push_back("-c");
    argv.push_back(setting);
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  // Appended, so that after stop() and another start() server_log() still holds the earlier run.
  if (pid_ == 0) exec_as_owner(parent, argv, dir_ + "/server.log", O_APPEND);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ready = false;
  // The watch exists since before the fork and the file is read before each wait, so a change made
  // between the two still wakes the poll.
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(pid_file);
    // The newline ties the match to the beginning of a line, so a path containing the word does
    // not count.
    if (text.find("\nready") != std::string::npos) {
      ready = true;
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, and the kernel may reuse its number, so stop() must not
      // signal it.
      pid_ = -1;
      break;
    }
    pollfd fd{watch.get(), POLLIN, 0};
    // A server that dies need not touch the directory, so the wait ends after 100 ms to reach
    // waitpid again.
    if (::poll(&fd, 1, 100) > 0) {
      char events[4096];
      // Drained until the non-blocking read fails; events left in the queue would make the next
      // poll return at once.
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
  if (!ready) {
    ADD_FAILURE() << "the PostgreSQL server did not start: " << server_log();
    // After a timeout the child still runs and is ended here; if it was reaped above, pid_ is -1
    // and this does nothing.
    stop();
  }
  return ready;
}

void PostgresServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);  // fast shutdown: clients are disconnected
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string PostgresServer::create_database() {
  // Counts up even when the statement fails, so the names t1, t2 and so on never repeat within one
  // object.
  const std::string name = "t" + std::to_string(++databases_);
  const auto [status, output] = psql("postgres", "CREATE DATABASE " + name);
  if (status != 0) ADD_FAILURE() << "CREATE DATABASE failed: " << output;
  return name;
}

std::string PostgresServer::url(const std::string& database, bool with_password) const {
  std::string url = "host=" + dir_ + " user=quenby dbname=" + database;
  if (with_password) url += std::string(" password=") + kPassword;
  return url;
}

namespace {

std::vector<std::string> psql_argv(const std::string& bin, const std::string& dir, const std::string& database,
                                   const std::string& sql) {
  // -X skips the psqlrc files, and -q, -A and -t leave bare rows: SELECT 1 prints just 1.
  return {bin, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", dir, "-U", "quenby", "-d", database, "-c", sql};
}

extern "C" char** environ;

// Starts argv with the role's password in its environment, so psql need not ask for it. Output and
// errors go to out, or to /dev/null when out is negative. The caller must reap the child.
pid_t spawn(const std::vector<std::string>& argv, int out) {
  // Made before the fork: the child of a threaded test may only exec.
  std::vector<std::string> environment{std::string("PGPASSWORD=") + PostgresServer::kPassword};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited entry is dropped, as with two of the same name it would be unclear which one
    // psql reads.
    if (std::string_view(*entry).starts_with("PGPASSWORD=")) continue;
    environment.emplace_back(*entry);
  }
  auto envp = argv_of(environment);
  auto args = argv_of(argv);
  const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const pid_t child = ::fork();
  if (child == 0) {
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    } else {
      ::dup2(null.get(), 1);
      ::dup2(null.get(), 2);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execve(args[0], args.data(), envp.data());
    std::_Exit(127);
  }
  return child;
}

}  // namespace

std::pair<int, std::string> PostgresServer::psql(const std::string& database, const std::string& sql) const {
  int pipe_fds[2];
  // Close-on-exec keeps the ends out of programs started by other threads, whose copy of the write
  // end would hold off the end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  const pid_t child = spawn(psql_argv(bin("psql"), dir_, database, sql), write_end.get());
  // While the test holds its own write end, the read loop below would never see the end of file.
  write_end.reset();
  std::string output;
  char buffer[4096];
  // Read to the end before waitpid: psql blocks once the pipe is full, and waiting first could
  // then hang both.
  ssize_t n;
  while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  read_end.reset();
  int status = 0;
  ::waitpid(child, &status, 0);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

pid_t PostgresServer::start_psql(const std::string& database, const std::string& sql) const {
  return spawn(psql_argv(bin("psql"), dir_, database, sql), -1);
}

void PostgresServer::end_psql(pid_t pid) {
  // kill takes 0 as the caller's process group and -1 as every process it may signal, so neither
  // may get past here.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::string PostgresServer::server_log() const { return read_file(dir_ + "/server.log"); }

}  // namespace quenby::test
