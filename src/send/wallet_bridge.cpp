#include "send/wallet_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include "send/slatepack.h"
#include "send/utf8_lossy.h"
#include "unique_fd.h"

extern char** environ;

namespace quenby {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

struct WalletPipes {
  Pipe input;
  Pipe output;
  Pipe errors;
};

// Keeps fd clear of 0, 1 and 2, so that the child's dup2 steps onto those
// numbers can never overwrite a pipe end that a later step still needs (it
// could happen if the service ran with a standard stream closed).
// What a posix_spawn call's returned error number comes to.
Result<void> spawn_step(int returned) {
  if (returned != 0) return system_failure(returned);
  return {};
}

Result<void> lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return system_failure(errno);
  fd = UniqueFd(moved);
  return {};
}

Result<void> make_pipe(Pipe& pipe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return system_failure(errno);
  pipe.read = UniqueFd(ends[0]);
  pipe.write = UniqueFd(ends[1]);
  if (auto lifted = lift_above_stdio(pipe.read); !lifted) return lifted;
  return lift_above_stdio(pipe.write);
}

Result<void> open_pipes(WalletPipes& pipes) {
  for (Pipe* pipe : {&pipes.input, &pipes.output, &pipes.errors}) {
    if (auto made = make_pipe(*pipe); !made) return made;
  }
  // Writes go through poll, so a wallet that never reads cannot hold the run.
  if (::fcntl(pipes.input.write.get(), F_SETFL, O_NONBLOCK) != 0) return system_failure(errno);
  return {};
}

class SpawnFileActions {
 public:
  SpawnFileActions() : init_error_(::posix_spawn_file_actions_init(&actions_)) {}
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() {
    if (init_error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  int init_error() const { return init_error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int init_error_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() : init_error_(::posix_spawnattr_init(&attributes_)) {}
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (init_error_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }
  int init_error() const { return init_error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int init_error_;
};

// The service ignores SIGPIPE and may block signals in its threads; the wallet
// gets the default dispositions and an empty mask, and a process group of its
// own so that the time limit can end it together with anything it started.
Result<void> prepare_attributes(SpawnAttributes& attributes) {
  if (int error = attributes.init_error()) return system_failure(error);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  if (int error = ::posix_spawnattr_setsigdefault(attributes.get(), &all)) return system_failure(error);
  if (int error = ::posix_spawnattr_setsigmask(attributes.get(), &none)) return system_failure(error);
  if (int error = ::posix_spawnattr_setpgroup(attributes.get(), 0)) return system_failure(error);
  return spawn_step(::posix_spawnattr_setflags(attributes.get(),
                                               POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
}

Result<void> prepare_file_actions(SpawnFileActions& actions, const WalletPipes& pipes) {
  if (int error = actions.init_error()) return system_failure(error);
  // dup2 clears close-on-exec on the copies; every original closes at exec.
  const std::pair<int, int> onto[] = {
      {pipes.input.read.get(), 0}, {pipes.output.write.get(), 1}, {pipes.errors.write.get(), 2}};
  for (const auto& [fd, number] : onto) {
    if (int error = ::posix_spawn_file_actions_adddup2(actions.get(), fd, number)) return system_failure(error);
  }
  // A connection accepted on another thread may not be close-on-exec yet;
  // the wallet must hold no descriptor of the service but its three pipes.
  return spawn_step(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
}

// Starts `program send -d ADDRESS 1`, no shell. glibc reports a failed exec
// (ENOENT, EACCES, ...) through the return value.
Result<void> spawn_wallet(const std::string& program, std::string_view address, SpawnFileActions& actions,
                          SpawnAttributes& attributes, pid_t& pid) {
  std::string arg_program = program;
  std::string arg_send = "send";
  std::string arg_option = "-d";
  std::string arg_address(address);
  std::string arg_amount = "1";
  char* argv[] = {arg_program.data(), arg_send.data(), arg_option.data(), arg_address.data(), arg_amount.data(),
                  nullptr};
  return spawn_step(::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ));
}

// A write on the wallet's input that cannot raise SIGPIPE in this process,
// whatever the process-wide disposition: the signal, generated for this thread
// when the wallet has closed its end, is blocked around the write and taken
// back out if the write caused it.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &sigpipe, &old_mask);

  const ssize_t written = ::write(fd, data, size);
  const int write_error = errno;
  if (written < 0 && write_error == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&sigpipe, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = write_error;
  return written;
}

// The started wallet. Unless the run reaped it, the destructor kills its
// process group and reaps it, so no way out of a run leaves a process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill_group();
      static_cast<void>(reap());  // the run is over; nobody is left to tell
    }
  }

  pid_t pid() const { return pid_; }

  void kill_group() {
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  }

  // Whether the wallet has ended. It stays a zombie, so its pid, which is also
  // the id of its process group, cannot be reused before the run is over.
  Result<void> poll_exit(bool& exited) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        exited = info.si_pid == pid_;
        return {};
      }
      if (errno != EINTR) return forget(system_failure(errno));
    }
  }

  Result<void> reap() {
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) return forget({});
      if (errno != EINTR) return forget(system_failure(errno));
    }
  }

 private:
  // After a failed wait the pid may no longer be ours to signal.
  Result<void> forget(Result<void> waited) {
    pid_ = -1;
    return waited;
  }

  pid_t pid_;
};

// The children of this process, whichever of its threads they belong to.
std::vector<pid_t> list_children() {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t pid; list >> pid;) children.push_back(pid);
  }
  ::closedir(tasks);
  return children;
}

// What a wallet left behind: descendants that outlived their parents came
// back to this process, a child subreaper, among them any that called
// setsid() and so escaped the process-group kill. Runs never overlap, so
// once the wallet is reaped every child is such a one. Killing one hands its
// own children to this process, hence the rounds. A run that left nothing
// costs one waitid.
class Leftovers {
 public:
  Leftovers() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;  // ECHILD: no child left
      const std::vector<pid_t> children = list_children();
      if (children.empty()) return;
      // Unreaped, a child's pid cannot be reused, so each signal reaches it.
      for (const pid_t pid : children) ::kill(pid, SIGKILL);
      for (const pid_t pid : children) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
  }
};

// A descriptor that becomes readable when the process ends; -1 where the
// kernel has no pidfd (before 5.3). Called directly because glibc 2.36's
// <sys/pidfd.h> lacks C linkage for C++. Always close-on-exec.
int open_exit_watch(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

WalletStartFailure failure(Result<void> step) { return WalletStartFailure{std::move(step).failure()}; }

// Reads what one pipe has at once (64 KiB at most) and hands it on; false
// once the stream has ended (or broke).
template <class Take>
bool drain_once(int fd, Take&& take) {
  char chunk[65536];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    take(std::string_view(chunk, static_cast<std::size_t>(n)));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// The start of a stream and how long it was in all; the rest is read and
// dropped, so a wallet that floods it neither fills the memory nor stalls.
struct StreamHead {
  std::string kept;
  std::uint64_t total = 0;

  void take(std::string_view bytes) {
    total += bytes.size();
    if (kept.size() < kWalletStreamLimit) kept.append(bytes.substr(0, kWalletStreamLimit - kept.size()));
  }
};

int poll_timeout_ms(Clock::time_point now, Clock::time_point deadline) {
  // Rounded up, so the loop never spins on a sub-millisecond remainder.
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<decltype(remaining)>(remaining, 0, INT_MAX));
}

WalletFinished classify(const SlatepackScanner& output, const StreamHead& errors) {
  // Whether the error stream was empty is judged by all it carried.
  if (errors.total > 0) return WalletError{wallet_error_text(errors.kept, errors.total)};
  switch (output.result()) {
    case SlatepackScanner::Result::Found: {
      std::string slatepack = decode_utf8_lossy(output.slatepack());
      // Replacement characters make ill-formed bytes longer.
      if (slatepack.size() > kSlatepackLimit) return WalletError{std::string(kSlatepackTooLongText)};
      return SlatepackIssued{std::move(slatepack)};
    }
    case SlatepackScanner::Result::TooLong: return WalletError{std::string(kSlatepackTooLongText)};
    case SlatepackScanner::Result::None: break;
  }
  return SentViaTor{};
}

// The service's ends of the wallet's pipes and what went through them. An
// end is closed once done with: the input when the pass phrase and its line
// feed are in (or the wallet refused them), an output stream when it ended.
struct WalletStreams {
  UniqueFd input;
  UniqueFd output;
  UniqueFd errors;
  std::string stdin_text;
  std::size_t stdin_written = 0;
  SlatepackScanner output_scan;
  StreamHead error_head;
};

void feed_input(WalletStreams& streams) {
  const ssize_t n = write_without_sigpipe(streams.input.get(), streams.stdin_text.data() + streams.stdin_written,
                                          streams.stdin_text.size() - streams.stdin_written);
  if (n >= 0) {
    streams.stdin_written += static_cast<std::size_t>(n);
    if (streams.stdin_written == streams.stdin_text.size()) streams.input.reset();
  } else if (errno != EAGAIN && errno != EINTR) {
    // Most likely EPIPE: the wallet does not want the pass phrase.
    streams.input.reset();
  }
}

// Feeds the input and drains both outputs until the wallet has exited and
// both its output streams have ended, or the deadline passed.
WalletRun await_wallet(Child& child, WalletStreams& streams, Clock::time_point deadline,
                       std::chrono::milliseconds time_limit) {
  // Tells when the wallet ends after its output streams did; without it the
  // loop looks every tick instead.
  UniqueFd exit_watch(open_exit_watch(child.pid()));
  constexpr int fallback_tick_ms = 10;
  bool exited = false;

  for (;;) {
    // Finished: both streams ended and the wallet exited.
    if (!streams.output && !streams.errors) {
      if (!exited) {
        if (auto polled = child.poll_exit(exited); !polled) return failure(std::move(polled));
      }
      if (exited) break;
    }
    // Out of time: the whole group goes, and what it wrote with it.
    const auto now = Clock::now();
    if (now >= deadline) {
      child.kill_group();
      static_cast<void>(child.reap());  // the answer is the time-out either way
      return WalletTimedOut{std::chrono::ceil<std::chrono::seconds>(time_limit)};
    }

    // Wait for an open end or the exit.
    pollfd fds[4];
    nfds_t count = 0;
    const auto watch = [&](const UniqueFd& fd, short events) -> pollfd* {
      if (!fd) return nullptr;
      fds[count] = pollfd{fd.get(), events, 0};
      return &fds[count++];
    };
    pollfd* in_poll = watch(streams.input, POLLOUT);
    pollfd* out_poll = watch(streams.output, POLLIN);
    pollfd* err_poll = watch(streams.errors, POLLIN);
    pollfd* exit_poll = exited ? nullptr : watch(exit_watch, POLLIN);

    int timeout = poll_timeout_ms(now, deadline);
    if (!exit_watch && !streams.output && !streams.errors) timeout = std::min(timeout, fallback_tick_ms);
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return WalletStartFailure{system_failure(errno)};
    }

    // Serve each end that is ready.
    if (in_poll && in_poll->revents != 0) feed_input(streams);
    if (out_poll && out_poll->revents != 0 &&
        !drain_once(streams.output.get(), [&](std::string_view bytes) { streams.output_scan.feed(bytes); })) {
      streams.output.reset();
    }
    if (err_poll && err_poll->revents != 0 &&
        !drain_once(streams.errors.get(), [&](std::string_view bytes) { streams.error_head.take(bytes); })) {
      streams.errors.reset();
    }
    if (exit_poll && exit_poll->revents != 0) {
      if (auto polled = child.poll_exit(exited); !polled) return failure(std::move(polled));
    }
  }

  if (auto reaped = child.reap(); !reaped) return failure(std::move(reaped));
  return classify(streams.output_scan, streams.error_head);
}

}  // namespace

std::string wallet_error_text(std::string_view kept, std::uint64_t total) {
  std::string text = decode_utf8_lossy(kept);
  if (text.size() <= kWalletErrorTextLimit && total == kept.size()) return text;
  text.resize(utf8_prefix_length(text, kWalletErrorTextLimit));
  text += kWalletCutMarkerStart;
  text += std::to_string(total);
  text += kWalletCutMarkerEnd;
  return text;
}

WalletRun run_wallet_send(const WalletSettings& settings, std::string_view address) {
  // Far beyond any real run, and small enough that the deadline cannot overflow.
  const auto limit = std::min<std::chrono::milliseconds>(settings.time_limit, std::chrono::hours(24 * 365 * 10));
  const auto deadline = Clock::now() + limit;

  // Everything the spawn needs, made before anything starts.
  WalletPipes pipes;
  if (auto opened = open_pipes(pipes); !opened) return failure(std::move(opened));
  SpawnFileActions actions;
  if (auto prepared = prepare_file_actions(actions, pipes); !prepared) return failure(std::move(prepared));
  SpawnAttributes attributes;
  if (auto prepared = prepare_attributes(attributes); !prepared) return failure(std::move(prepared));

  // Both declared before the child, so they are done with only after the
  // child is reaped: the service's pipe ends close last, after the leftovers.
  WalletStreams streams;
  Leftovers leftovers;
  pid_t pid = -1;
  if (auto spawned = spawn_wallet(settings.program, address, actions, attributes, pid); !spawned) {
    return failure(std::move(spawned));
  }
  Child child(pid);

  // The wallet's ends are its own now; the service keeps the other three.
  pipes.input.read.reset();
  pipes.output.write.reset();
  pipes.errors.write.reset();
  streams.input = std::move(pipes.input.write);
  streams.output = std::move(pipes.output.read);
  streams.errors = std::move(pipes.errors.read);
  streams.stdin_text = settings.passphrase + '\n';
  return await_wallet(child, streams, deadline, settings.time_limit);
}

}  // namespace quenby
