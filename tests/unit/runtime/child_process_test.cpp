#include "runtime/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// True while `pid` names a process, a zombie included: a reaped child is
// gone.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

Result<ChildProcess> shell(const std::string& script) { return ChildProcess::spawn("/bin/sh", {"-c", script}); }

struct WaitStatusCase {
  int wait_status;
  const char* description;
};

void PrintTo(const WaitStatusCase& c, std::ostream* os) { *os << c.description; }

class ExitStatusWording : public ::testing::TestWithParam<WaitStatusCase> {};

TEST_P(ExitStatusWording, ReadsLikeTheProcessLibrary) {
  EXPECT_EQ(ExitStatus::from_wait_status(GetParam().wait_status).describe(), GetParam().description);
}

// Wait statuses as Linux encodes them: the code in the second byte, a
// signal in the low seven bits, 0x80 for a core dump.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ExitStatusWording,
    ::testing::Values(WaitStatusCase{0x0000, "exit status: 0"}, WaitStatusCase{0x0300, "exit status: 3"},
                      WaitStatusCase{0x4000, "exit status: 64"}, WaitStatusCase{0xFF00, "exit status: 255"},
                      WaitStatusCase{SIGKILL, "signal: 9 (SIGKILL)"}, WaitStatusCase{SIGSEGV, "signal: 11 (SIGSEGV)"},
                      WaitStatusCase{SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
                      WaitStatusCase{SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"}));

TEST(ExitStatus, TellsCodeFromSignal) {
  const auto exited = ExitStatus::from_wait_status(0x0300);
  EXPECT_FALSE(exited.success());
  EXPECT_EQ(exited.code(), 3);
  EXPECT_EQ(exited.signal(), std::nullopt);

  const auto killed = ExitStatus::from_wait_status(SIGKILL);
  EXPECT_FALSE(killed.success());
  EXPECT_EQ(killed.code(), std::nullopt);
  EXPECT_EQ(killed.signal(), SIGKILL);

  EXPECT_TRUE(ExitStatus::from_wait_status(0).success());
}

TEST(ChildProcess, ReportsTheExitCodeAndKeepsIt) {
  auto child = shell("exit 3");
  ASSERT_TRUE(child.ok()) << child.error().detail;
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code(), 3);
  // Reaped once; asking again answers the same without a second waitpid.
  auto again = child->wait_for(Millis(0));
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->code(), 3);
}

TEST(ChildProcess, PassesTheArgumentsUnchangedWithoutAShell) {
  // Spaces, quotes and a dollar sign reach the child as they are.
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "[ \"$1\" = 'a b' ] && [ \"$2\" = '$HOME \"x\"' ] && [ $# -eq 2 ]",
                                               "sh", "a b", "$HOME \"x\""});
  ASSERT_TRUE(child.ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success()) << status->describe();
}

// The child sees the null device on its three standard streams and none of
// the parent's other descriptors, even one opened without close-on-exec.
TEST(ChildProcess, StartsWithNullStreamsAndNoInheritedDescriptor) {
  const int leaked = ::dup2(STDERR_FILENO, 57);
  ASSERT_EQ(leaked, 57);
  auto child = shell(
      "[ -e /proc/$$/fd/57 ] && exit 1;"
      "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 2; done;"
      "exit 0");
  ::close(leaked);
  ASSERT_TRUE(child.ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code(), 0) << status->describe();
}

TEST(ChildProcess, ReportsTheSignalThatEndedIt) {
  auto child = shell("kill -SEGV $$");
  ASSERT_TRUE(child.ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal(), SIGSEGV);
  EXPECT_EQ(status->describe().rfind("signal: 11 (SIGSEGV)", 0), 0u) << status->describe();
}

TEST(ChildProcess, WaitEndsEmptyAtTheDeadlineAndKillEndsTheChild) {
  auto child = shell("exec sleep 600");
  ASSERT_TRUE(child.ok());
  auto waited = child->wait_for(Millis(50));
  ASSERT_TRUE(waited.ok()) << waited.error().detail;
  EXPECT_FALSE(waited->has_value());

  ASSERT_TRUE(child->kill().ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
  // Killing a reaped child touches nothing.
  EXPECT_TRUE(child->kill().ok());
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = shell("exec sleep 600");
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    ASSERT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST(ChildProcess, AMoveHandsOverTheChild) {
  auto started = shell("exec sleep 600");
  ASSERT_TRUE(started.ok());
  const pid_t pid = started->pid();
  ChildProcess owner = std::move(*started);
  {
    ChildProcess moved_from = std::move(owner);
    owner = std::move(moved_from);
  }
  // Neither moved-from object took the child with it.
  ASSERT_TRUE(process_exists(pid));
  EXPECT_EQ(owner.pid(), pid);
  ASSERT_TRUE(owner.kill().ok());
  auto status = owner.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal(), SIGKILL);
}

// With SIGCHLD ignored the kernel reaps children itself; the wait has
// nothing left to collect and says so instead of hanging. The child ends
// only once this process holds its pidfd (its fdinfo names the child), or
// the kernel could reap it before spawn() got that far.
TEST(ChildProcess, AChildReapedElsewhereIsAWaitFailure) {
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  auto child = shell(
      "n=0; until grep -qs \"^Pid:[[:space:]]*$$\\$\" /proc/$PPID/fdinfo/*; do"
      " n=$((n+1)); [ $n -gt 5000 ] && exit 1; done; exit 0");
  Result<std::optional<ExitStatus>> waited = Error::io("not waited");
  if (child.ok()) waited = child->wait_for(Millis(20'000));
  ::sigaction(SIGCHLD, &old, nullptr);

  ASSERT_TRUE(child.ok()) << child.error().detail;
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().detail, "No child processes");
}

TEST(ChildProcess, AMissingOrNonExecutableProgramDoesNotStart) {
  test::Sandbox sandbox;
  auto missing = ChildProcess::spawn(sandbox.path() / "missing", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().detail, "No such file or directory");

  const fs::path plain = sandbox.file("plain", "#!/bin/sh\nexit 0\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  auto refused = ChildProcess::spawn(plain, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().detail, "Permission denied");
}

TEST(CurrentExecutable, IsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error().detail;
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "tessaro_unit_tests");
  EXPECT_TRUE(fs::is_regular_file(*exe));
}

}  // namespace
}  // namespace tessaro
