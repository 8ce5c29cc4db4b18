#include "platform/process_list.hpp"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace tessaro {
namespace {

// The second pass as every lister does it, over a table the test writes.
class TableLister final : public ProcessLister {
 public:
  std::vector<ListedProcess> first_pass;
  std::map<pid_t, ProcessArguments> now;  // what a pid holds at the second pass; missing: gone
  std::vector<pid_t> asked;

 protected:
  std::vector<ListedProcess> list_impl() override { return first_pass; }
  std::optional<ProcessArguments> arguments_impl(pid_t pid) override {
    asked.push_back(pid);
    auto it = now.find(pid);
    if (it == now.end()) return std::nullopt;
    return it->second;
  }
};

std::vector<pid_t> pids_of(const std::vector<ListedProcess>& table) {
  std::vector<pid_t> pids;
  for (const auto& p : table) pids.push_back(p.pid);
  return pids;
}

TEST(ProcessListerSecondPass, FillsTheChosenAndDropsTheVanished) {
  TableLister lister;
  lister.first_pass = {
      {1, "init", 100, {}}, {2, "java", 200, {}}, {3, "java", 300, {}},  // gone before the second pass
      {4, "java", 400, {}},                                              // its pid now belongs to a newer process
      {5, "java", 0, {}},                                                // start time unknown at the first pass
      {6, "java", 600, {}},                                              // unknown at the second
      {7, "bash", 700, {}},
  };
  lister.now = {
      {1, {100, {"/sbin/init"}}},       {2, {200, {"java", "-jar", "a.jar"}}},
      {4, {999, {"java", "stranger"}}}, {5, {500, {"java", "five"}}},
      {6, {0, {"java", "six"}}},        {7, {700, {"bash"}}},
  };
  auto table = lister.list();
  lister.read_arguments(table, {6, 2, 3, 4, 5, 42});  // 42: not in the table

  EXPECT_EQ(pids_of(table), (std::vector<pid_t>{1, 2, 5, 6, 7}));
  EXPECT_TRUE(table[0].arguments.empty());  // not chosen: not read
  EXPECT_EQ(table[1].arguments, (std::vector<std::string>{"java", "-jar", "a.jar"}));
  EXPECT_EQ(table[2].arguments, (std::vector<std::string>{"java", "five"}));
  EXPECT_EQ(table[3].arguments, (std::vector<std::string>{"java", "six"}));
  EXPECT_TRUE(table[4].arguments.empty());
  std::sort(lister.asked.begin(), lister.asked.end());
  EXPECT_EQ(lister.asked, (std::vector<pid_t>{2, 3, 4, 5, 6}));
}

// Sets the calling thread's name (for the main thread: the process's) for
// the scope.
class ScopedProcessName {
 public:
  explicit ScopedProcessName(const char* name) {
    ::prctl(PR_GET_NAME, old_.data());
    ::prctl(PR_SET_NAME, name);
  }
  ~ScopedProcessName() { ::prctl(PR_SET_NAME, old_.data()); }
  ScopedProcessName(const ScopedProcessName&) = delete;
  ScopedProcessName& operator=(const ScopedProcessName&) = delete;

 private:
  std::array<char, 17> old_{};
};

// A child "sleep" for the scope; killed and reaped at the end.
class SleepingChild {
 public:
  SleepingChild() {
    char arg0[] = "sleep";
    char arg1[] = "1000";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~SleepingChild() { stop(); }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

const ListedProcess* find(const std::vector<ListedProcess>& table, pid_t pid) {
  auto it = std::find_if(table.begin(), table.end(), [&](const ListedProcess& p) { return p.pid == pid; });
  return it == table.end() ? nullptr : &*it;
}

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

TEST(ProcProcessLister, FindsThisProcessByItsNameEvenWithParenthesesInIt) {
  // The name sits in parentheses in /proc's stat line; one of its own must
  // not cut it short or shift the fields behind it.
  const ScopedProcessName name("t) st (x) 1 2");
  auto table = system_process_lister().list();
  const ListedProcess* self = find(table, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->name, "t) st (x) 1 2");
  EXPECT_TRUE(self->arguments.empty());
  EXPECT_GT(self->start_time, 1'600'000'000u);
  EXPECT_LE(self->start_time, now_seconds());
}

TEST(ProcProcessLister, ReadsItsOwnCommandLineInTheSecondPass) {
  auto& lister = system_process_lister();
  auto table = lister.list();
  const std::size_t before = table.size();
  lister.read_arguments(table, {::getpid()});
  ASSERT_EQ(table.size(), before);
  const ListedProcess* self = find(table, ::getpid());
  ASSERT_NE(self, nullptr);
  ASSERT_FALSE(self->arguments.empty());
  EXPECT_EQ(self->arguments[0], program_invocation_name);
}

TEST(ProcProcessLister, AChildHasItsStartTimeNameAndArguments) {
  const std::uint64_t before = now_seconds();
  const SleepingChild child;
  const std::uint64_t after = now_seconds();
  ASSERT_GT(child.pid(), 0);

  auto& lister = system_process_lister();
  auto table = lister.list();
  lister.read_arguments(table, {child.pid()});
  const ListedProcess* found = find(table, child.pid());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "sleep");
  EXPECT_EQ(found->arguments, (std::vector<std::string>{"sleep", "1000"}));
  // Whole seconds on both sides (boot time and ticks are each cut), so the
  // value may lie up to two seconds before the spawn.
  EXPECT_GE(found->start_time + 2, before);
  EXPECT_LE(found->start_time, after);
}

TEST(ProcProcessLister, AProcessThatEndsBetweenThePassesIsLeftOut) {
  SleepingChild child;
  const pid_t pid = child.pid();
  ASSERT_GT(pid, 0);
  auto& lister = system_process_lister();
  auto table = lister.list();
  ASSERT_NE(find(table, pid), nullptr);
  const std::size_t before = table.size();

  child.stop();  // killed and reaped: its /proc folder is gone
  lister.read_arguments(table, {pid});
  EXPECT_EQ(find(table, pid), nullptr);
  EXPECT_EQ(table.size(), before - 1);
}

}  // namespace
}  // namespace tessaro
