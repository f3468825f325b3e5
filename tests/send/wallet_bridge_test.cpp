/*
 * Runs run_wallet_send against small shell scripts that play the wallet, and compares the whole
 * WalletRun it returns. A test writes a script into its own temporary directory with wallet(),
 * starts it with run(), and reads back any files the script left there, such as its arguments or
 * the pid of a child. The cases cover how output is classified, what the wallet is given, how
 * floods of output are bounded, and what is left of processes and descriptors afterwards. Some
 * tests change signal handling, stream flags or the environment of the test program itself and
 * must put them back.
 */
#include "send/wallet_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <ostream>
#include <string>

#include "support/test_support.h"

namespace quenby {

// Readable failure messages (gtest prints the variants, these their contents).
void PrintTo(const WalletError& e, std::ostream* os) { *os << "WalletError" << testing::PrintToString(e.error_text); }
// These overloads stand in quenby itself, outside the unnamed namespace, where argument-dependent
// lookup finds them for gtest.
void PrintTo(const SlatepackIssued& s, std::ostream* os) {
  *os << "SlatepackIssued" << testing::PrintToString(s.slatepack);
}
void PrintTo(const SentViaTor&, std::ostream* os) { *os << "SentViaTor"; }
void PrintTo(const WalletStartFailure& f, std::ostream* os) { *os << "WalletStartFailure " << f.why.text; }
void PrintTo(const WalletTimedOut& t, std::ostream* os) { *os << "WalletTimedOut " << t.limit.count() << "s"; }

namespace {

using namespace std::chrono_literals;

// Wraps the result of a wallet that ran to its end. Time-outs and start failures are alternatives
// of WalletRun itself, so the tests build those without this helper.
WalletRun outcome(WalletFinished o) { return WalletRun{std::move(o)}; }

class WalletBridgeTest : public testing::Test {
 protected:
  // A fake wallet: a shell script with the given body.
  std::string wallet(const std::string& body, const std::string& name = "grin-wallet") {
    // A second call with the same name replaces the first script, so a test that needs several at
    // once must give each its own name.
    const std::string path = dir_ + "/" + name;
    test::write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  // The 20 seconds are only a bound for a test gone wrong; tests about the time limit pass a short
  // one.
  WalletRun run(const std::string& program, std::chrono::milliseconds limit = 20s,
                const std::string& passphrase = "pass phrase 14") {
    return run_wallet_send(WalletSettings{program, passphrase, limit}, "grin1recipient");
  }

  const std::string dir_ = test::make_temp_dir();
};

struct ScriptCase {
  const char* name;
  const char* body;
  WalletRun expected;
};

TEST_F(WalletBridgeTest, ClassifiesWhatTheWalletWrote) {
  // The order of the checks shows here: anything on the error stream makes a WalletError,
  // otherwise a complete Slatepack is issued, and otherwise the run counts as SentViaTor. Neither
  // the exit status nor death by a signal changes the result. Output is decoded before it is
  // returned, so the octal bytes 377 and 300 come back as two U+FFFD.
  const ScriptCase cases[] = {
      {"slatepack between other lines",
       R"(printf 'Sending 1 grin\nBEGINSLATEPACK. abc\ndef. ENDSLATEPACK.\nDone\n')",
       outcome(SlatepackIssued{"BEGINSLATEPACK. abc\ndef. ENDSLATEPACK."})},
      {"two slatepacks give the first",
       R"(printf 'BEGINSLATEPACK. 1 ENDSLATEPACK.\nBEGINSLATEPACK. 2 ENDSLATEPACK.\n')",
       outcome(SlatepackIssued{"BEGINSLATEPACK. 1 ENDSLATEPACK."})},
      {"error stream wins over a slatepack",
       R"(printf 'BEGINSLATEPACK. abc ENDSLATEPACK.\n'; printf 'Wallet command failed\n\n' >&2)",
       outcome(WalletError{"Wallet command failed\n\n"})},
      {"byte 255 on the error stream", R"(printf '\377' >&2)", outcome(WalletError{"\xEF\xBF\xBD"})},
      {"ill-formed output inside a slatepack", R"(printf 'BEGINSLATEPACK. \377\300 ENDSLATEPACK.')",
       outcome(SlatepackIssued{"BEGINSLATEPACK. \xEF\xBF\xBD\xEF\xBF\xBD ENDSLATEPACK."})},
      {"begin without end", R"(printf 'BEGINSLATEPACK. abc\n')", outcome(SentViaTor{})},
      {"begin in other case", R"(printf 'beginslatepack. abc ENDSLATEPACK.\n')", outcome(SentViaTor{})},
      {"end before begin", R"(printf 'ENDSLATEPACK. BEGINSLATEPACK. abc\n')", outcome(SentViaTor{})},
      {"failing status, quiet error stream", R"(echo 'Tx sent'; exit 3)", outcome(SentViaTor{})},
      {"failing status with a slatepack", R"(printf 'BEGINSLATEPACK. x ENDSLATEPACK.'; exit 1)",
       outcome(SlatepackIssued{"BEGINSLATEPACK. x ENDSLATEPACK."})},
      {"killed by a signal", R"(printf 'BEGINSLATEPACK. x ENDSLATEPACK.'; kill -9 $$)",
       outcome(SlatepackIssued{"BEGINSLATEPACK. x ENDSLATEPACK."})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(wallet(c.body)), c.expected) << c.name;
  }
}

TEST_F(WalletBridgeTest, WalletGetsExactArgumentsInputEnvironmentAndDirectory) {
  ASSERT_EQ(::setenv("QUENBY_WALLET_TEST_VAR", "inherited value", 1), 0);
  // The script's cat reads until end of file, so the bridge has to close its end of the input pipe
  // after the pass phrase; otherwise the script would wait there until the time limit.
  const std::string program = wallet("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dir_ +
                                     "/args'\n"
                                     "cat > '" + dir_ + "/stdin'\n"
                                     "printf '%s' \"$QUENBY_WALLET_TEST_VAR\" > '" + dir_ + "/env'\n"
                                     "pwd -P > '" + dir_ + "/cwd'\n");
  // No shell sees the address: its spaces and metacharacters arrive as one word.
  const std::string address = "grin1 $(touch pwned) * `id`;";
  const WalletRun result = run_wallet_send(WalletSettings{program, "pass phrase 14", 20s}, address);
  ::unsetenv("QUENBY_WALLET_TEST_VAR");

  EXPECT_EQ(result, outcome(SentViaTor{}));
  // One argument per line: an address split at its spaces would show up as extra lines.
  EXPECT_EQ(test::read_file(dir_ + "/args"), "send\n-d\n" + address + "\n1\n");
  // The pass phrase travels on standard input followed by a line feed, and does not appear among
  // the arguments above.
  EXPECT_EQ(test::read_file(dir_ + "/stdin"), "pass phrase 14\n");
  EXPECT_EQ(test::read_file(dir_ + "/env"), "inherited value");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The wallet runs in the caller's directory. Both sides give the path without symbolic links,
  // pwd because of its -P option, so they can be compared as text.
  EXPECT_EQ(test::read_file(dir_ + "/cwd"), std::string(cwd) + "\n");
  // A relative path, looked up in the directory the wallet shared: a shell that had expanded the
  // address would have created the file here.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// The service's own standard streams may be non-blocking (the terminal sink
// makes them so where it cannot open them anew); the wallet's are pipes of
// the service, blocking as a program expects them.
TEST_F(WalletBridgeTest, WalletGetsBlockingStandardStreamsWhateverTheServiceHas) {
  int saved_flags[3];
  for (int fd = 0; fd < 3; ++fd) {
    // The result is negative for a stream that is closed, and such a stream is skipped both here
    // and when the flags are put back.
    saved_flags[fd] = ::fcntl(fd, F_GETFL);
    if (saved_flags[fd] >= 0) ::fcntl(fd, F_SETFL, saved_flags[fd] | O_NONBLOCK);
  }
  const WalletRun result =
      run(wallet("for n in 0 1 2; do grep '^flags' /proc/$$/fdinfo/$n; done > '" + dir_ + "/flags'"));
  // The flags are restored before the first check, so that gtest's own output does not go to a
  // non-blocking stream.
  for (int fd = 0; fd < 3; ++fd) {
    if (saved_flags[fd] >= 0) ::fcntl(fd, F_SETFL, saved_flags[fd]);
  }
  EXPECT_EQ(result, outcome(SentViaTor{}));
  const std::string flags = test::read_file(dir_ + "/flags");
  int streams = 0;
  for (std::size_t at = flags.find("flags:"); at != std::string::npos; at = flags.find("flags:", at + 1)) {
    // The kernel writes these flags in octal, hence base 8. The 6 skips the word "flags:", and
    // strtol skips the white space after it.
    const long value = std::strtol(flags.c_str() + at + 6, nullptr, 8);
    EXPECT_EQ(value & O_NONBLOCK, 0) << flags;
    ++streams;
  }
  // Without this count a script that printed nothing would pass, as the loop above would check
  // nothing.
  EXPECT_EQ(streams, 3) << flags;
}

// SIGPIPE is left at its default here, so a pass phrase write that raised it
// would end the test program.
TEST_F(WalletBridgeTest, WalletThatRefusesInputDoesNotBreakTheRun) {
  // One MiB is more than a pipe holds by default, so the write cannot finish before the wallet has
  // closed its input or exited.
  const std::string large_passphrase(1 << 20, 'p');
  // The first script closes its input and lives on for a moment; the second never reads and simply
  // exits. In both cases the output must still be collected after the write has failed.
  const char* bodies[] = {
      "exec 0<&-; sleep 0.1; printf 'BEGINSLATEPACK. x ENDSLATEPACK.'",
      "printf 'BEGINSLATEPACK. x ENDSLATEPACK.'",
  };
  for (const char* body : bodies) {
    EXPECT_EQ(run(wallet(body), 20s, large_passphrase), outcome(SlatepackIssued{"BEGINSLATEPACK. x ENDSLATEPACK."}))
        << body;
  }
}

TEST_F(WalletBridgeTest, WalletStartsWithDefaultSignalHandling) {
  // As in the service: SIGPIPE ignored, and blocked in the calling thread too.
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, and a blocked one stays blocked, so the bridge
  // has to undo both for the wallet. Setting both here makes the test fail if either is left in
  // place.
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  sigset_t sigpipe, old_mask;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &sigpipe, &old_mask), 0);

  // With SIGPIPE ignored or blocked, yes fails with "Broken pipe" on stderr.
  const WalletRun result = run(wallet("yes | head -c 1 > /dev/null"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &saved, nullptr);
  // A yes that SIGPIPE kills writes no message, so the error stream stays empty and the run counts
  // as SentViaTor; a message would have made it a WalletError.
  EXPECT_EQ(result, outcome(SentViaTor{}));
}

TEST_F(WalletBridgeTest, ReadsMegabytesOnBothStreamsAtOnce) {
  // Reading one stream to its end before the other would stall either way round.
  const WalletRun result = run(wallet(
      "head -c 5000000 /dev/zero | tr '\\0' e >&2; head -c 5000000 /dev/zero | tr '\\0' o"));
  // The text is cut at the limit, but the number in the note is that of all bytes written, so the
  // bridge must go on reading and counting after it stops keeping.
  EXPECT_EQ(result, outcome(WalletError{std::string(kWalletErrorTextLimit, 'e') +
                                        "...[cut: the wallet wrote 5000000 bytes]"}));
}

// What a flood leaves of each stream: the error text cut, the Slatepack looked
// for in all of the output, and one too long for a real one refused.
TEST_F(WalletBridgeTest, FloodedStreamsAreCutOrRefused) {
  // The markers with their inner spaces take 16 and 14 bytes, so this is exactly kSlatepackLimit
  // long, and the filler of too_long makes that one byte more.
  const std::string slatepack = "BEGINSLATEPACK. " + std::string(kSlatepackLimit - 30, 'x') + " ENDSLATEPACK.";
  test::write_file(dir_ + "/slatepack", slatepack);
  const std::string too_long = "BEGINSLATEPACK. " + std::string(kSlatepackLimit - 29, 'x') + " ENDSLATEPACK.";
  test::write_file(dir_ + "/too_long", too_long);
  // A Slatepack over the limit is reported as a WalletError with a fixed text, even though the
  // error stream is empty. A begin marker that never meets an end is no Slatepack at all, so 30 MB
  // behind it still give SentViaTor.
  const struct {
    const char* name;
    std::string body;
    WalletRun expected;
  } cases[] = {
      {"NUL bytes on the error stream", "head -c 40000000 /dev/zero >&2",
       outcome(WalletError{std::string(kWalletErrorTextLimit, '\0') + "...[cut: the wallet wrote 40000000 bytes]"})},
      {"a Slatepack behind megabytes of output",
       "head -c 30000000 /dev/zero | tr '\\0' y; cat '" + dir_ + "/slatepack'; head -c 3000000 /dev/zero",
       outcome(SlatepackIssued{slatepack})},
      {"the longest Slatepack", "cat '" + dir_ + "/slatepack'", outcome(SlatepackIssued{slatepack})},
      {"one byte longer", "cat '" + dir_ + "/too_long'",
       outcome(WalletError{std::string(kSlatepackTooLongText)})},
      {"a Slatepack of 30 MB",
       "printf 'BEGINSLATEPACK. '; head -c 30000000 /dev/zero | tr '\\0' x; printf ' ENDSLATEPACK.'",
       outcome(WalletError{std::string(kSlatepackTooLongText)})},
      {"a begin marker and 30 MB without an end", "printf 'BEGINSLATEPACK. '; head -c 30000000 /dev/zero",
       outcome(SentViaTor{})},
      {"a flood of output alone", "head -c 200000000 /dev/zero", outcome(SentViaTor{})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(wallet(c.body)), c.expected) << c.name;
  }
}

TEST(WalletErrorText, CutsLongTextBetweenCharactersAndSaysHowMuchThereWas) {
  constexpr std::size_t kLimit = kWalletErrorTextLimit;
  const std::string tsu = "\xE3\x83\x84";  // three bytes
  // kept is the part of the error stream that was held and total the number of bytes written. The
  // note appears when text is cut or when total is larger than what was kept: "abc" with a total
  // of 1000000 gets it although nothing is cut here. In the split case 4095 letters and a
  // three-byte character make 4098 bytes; only one byte of the character would fit, so the cut
  // falls at 4095.
  const struct {
    const char* name;
    std::string kept;
    std::uint64_t total;
    std::string expected;
  } cases[] = {
      {"short and whole", "Wallet command failed\n\n", 23, "Wallet command failed\n\n"},
      {"exactly the limit", std::string(kLimit, 'e'), kLimit, std::string(kLimit, 'e')},
      {"one byte over", std::string(kLimit + 1, 'e'), kLimit + 1,
       std::string(kLimit, 'e') + "...[cut: the wallet wrote 4097 bytes]"},
      {"short, but not all was kept", "abc", 1000000, "abc...[cut: the wallet wrote 1000000 bytes]"},
      {"a character across the limit goes whole", "e" + tsu + std::string(kLimit, 'e'), kLimit + 4,
       "e" + tsu + std::string(kLimit - 4, 'e') + "...[cut: the wallet wrote 4100 bytes]"},
      {"a character that ends at the limit stays", std::string(kLimit - 3, 'e') + tsu + "e", kLimit + 1,
       std::string(kLimit - 3, 'e') + tsu + "...[cut: the wallet wrote 4097 bytes]"},
      {"split just after its first byte", std::string(kLimit - 1, 'e') + tsu, kLimit + 2,
       std::string(kLimit - 1, 'e') + "...[cut: the wallet wrote 4098 bytes]"},
      // Each byte 255 becomes a three-byte U+FFFD, so 2000 bytes outgrow the limit.
      {"replacement characters count as decoded", std::string(2000, '\xFF'), 2000,
       [&] {
         // 2000 replacements would take 6000 bytes. The limit of 4096 holds 1365 whole ones, 4095
         // bytes, while the note still gives the 2000 bytes as written.
         std::string out;
         for (std::size_t i = 0; i < kLimit / 3; ++i) out += "\xEF\xBF\xBD";
         return out + "...[cut: the wallet wrote 2000 bytes]";
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wallet_error_text(c.kept, c.total), c.expected) << c.name;
  }
}

// Killed and reparented, it may linger as a zombie of init for a moment:
// waits (up to 5 s) for its pidfd, which is readable from then on.
bool process_gone(pid_t pid) {
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means that the pid is already free, which counts as gone. Any other error leaves the
  // question open and is reported as not gone, so the test fails.
  if (watch < 0) return errno == ESRCH;
  pollfd p{watch, POLLIN, 0};
  // poll gives 0 if the process is still alive after five seconds.
  const bool ended = ::poll(&p, 1, 5000) == 1;
  ::close(watch);
  return ended;
}

TEST_F(WalletBridgeTest, TimeLimitEndsTheWholeProcessGroup) {
  const std::string pid_file = dir_ + "/pid";
  // The limit has to hold whether the wallet is still running, has closed its output, or has
  // exited while a child keeps the pipes from reaching end of file.
  const std::string cases[] = {
      "sleep 30",
      // Closes its output and lives on.
      "exec >&- 2>&-; sleep 30",
      // Exits, but leaves a child that holds both output streams open.
      "sleep 30 & echo $! > '" + pid_file + "'",
  };
  for (const auto& body : cases) {
    // Removes the pid of an earlier case. Only the last script writes one, so the check below is
    // skipped for the others.
    std::filesystem::remove(pid_file);
    EXPECT_EQ(run(wallet(body), 300ms), WalletRun{WalletTimedOut{1s}}) << body;
    const std::string pid_text = test::read_file(pid_file);
    if (!pid_text.empty()) {
      EXPECT_TRUE(process_gone(std::stoi(pid_text))) << body;
    }
  }
  // The reported limit is rounded up to whole seconds: 300 ms is shown as 1 s above, and 1001 ms
  // as 2 s.
  EXPECT_EQ(run(wallet("sleep 30"), 1001ms), WalletRun{WalletTimedOut{2s}});
}

// A descendant that called setsid() is out of reach of the process-group
// kill; it must end with the run all the same.
TEST_F(WalletBridgeTest, DescendantsInASessionOfTheirOwnEndWithTheRun) {
  const std::string pid_file = dir_ + "/pid";
  // The single quotes leave $$ to the inner shell, which writes its own pid; exec then turns that
  // same process into sleep, so the pid in the file remains the right one. Its output is closed,
  // so it does not hold the wallet's pipes open.
  const std::string detach = "setsid sh -c 'echo $$ > \"" + pid_file + "\"; exec >&- 2>&-; exec sleep 30' & ";
  // In wallet_ends the script waits until the pid file has content, so the descendant surely
  // exists when the wallet exits; the run then ends normally and the descendant must still die. In
  // grandchild the escaped dollar signs pass the middle shell unexpanded, so the innermost one
  // writes its own pid.
  const struct {
    const char* name;
    std::string body;
    WalletRun expected;
  } cases[] = {
      {"wallet_hangs", detach + "exec sleep 30", WalletTimedOut{1s}},
      {"holds_the_output", "setsid sh -c 'echo $$ > \"" + pid_file + "\"; exec sleep 30' & exit 0", WalletTimedOut{1s}},
      {"wallet_ends", detach + "while [ ! -s \"" + pid_file + "\" ]; do :; done; exit 0", outcome(SentViaTor{})},
      {"grandchild", "setsid sh -c 'sh -c \"echo \\$\\$ > " + pid_file + "; exec sleep 30\" & exec sleep 30' & "
                     "exec sleep 30", WalletTimedOut{1s}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    EXPECT_EQ(run(wallet(c.body), 1s), c.expected) << c.name;
    const std::string pid_text = test::read_file(pid_file);
    ASSERT_FALSE(pid_text.empty()) << c.name << ": the descendant did not start";
    EXPECT_TRUE(process_gone(std::stoi(pid_text))) << c.name;
  }
}

TEST_F(WalletBridgeTest, ProgramThatCannotStartIsAStartFailure) {
  test::write_file(dir_ + "/not-executable", "#!/bin/sh\necho hi\n", 0644);
  // The error of the failed exec arises in the new process and has to reach the caller unchanged.
  // A directory gives EACCES, just like a file without an execute bit.
  const struct {
    std::string program;
    int error;
  } cases[] = {
      {dir_ + "/missing", ENOENT},
      {dir_ + "/not-executable", EACCES},
      {dir_, EACCES},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.program), WalletRun{WalletStartFailure{system_failure(c.error)}})
        << c.program;
  }
}

// The count includes the descriptor that the iteration itself opens, so it is only good for
// comparing with another count taken the same way.
int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(WalletBridgeTest, RunsLeaveNoDescriptorOrChildBehind) {
  const std::string slatepack = wallet("printf 'BEGINSLATEPACK. x ENDSLATEPACK.'", "slatepack");
  const std::string error = wallet("echo oops >&2; exit 1", "error");
  const std::string hanging = wallet("sleep 30 & exit 0", "hanging");
  // Taken before the first run, so a descriptor that a run opened once and kept would count as
  // left behind too.
  const int before = open_descriptor_count();
  for (int i = 0; i < 3; ++i) {
    run(slatepack);
    run(error);
    run(hanging, 200ms);
    run(dir_ + "/missing");
  }
  EXPECT_EQ(open_descriptor_count(), before);
  errno = 0;
  // Only -1 with ECHILD proves that there is no child at all: a living one would give 0, and an
  // unreaped one its pid.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quenby
