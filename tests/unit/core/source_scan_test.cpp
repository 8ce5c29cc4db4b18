/*
 * Checks the scan that looks for booking programs among the running processes: when it runs, when
 * its result is published, and what the sources get to see. A fake lister serves as the process
 * table and counts its calls, a fake clock moves by hand, and a headless shell records the events.
 * Most tests change the table or the clock, call refresh, and then compare the number of listings,
 * the number of events and the source statuses kept in the core. A scan has two passes: one lists
 * names and start times, the next reads the command lines of those processes whose name a source
 * asks for. The tests at the end take the conversion and the name check by themselves.
 */
#include "core/source_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/snapshot.hpp"
#include "headless/headless_shell.hpp"
#include "pipeline/booking_program/myjack_source.hpp"
#include "runtime/clock.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// A process table under the test's control. Runs on the blocking pool
// while the test thread waits for the scan, so no lock is needed.
class FakeLister final : public ProcessLister {
 public:
  struct Process {
    pid_t pid;
    std::string name;
    std::uint64_t start_time;
    std::vector<std::string> arguments;
  };

  std::vector<Process> processes;
  bool fail = false;              // the listing throws, as a crashing scan would
  std::function<void()> on_list;  // runs inside the first pass
  int lists = 0;
  // Every pid asked for, in order, whether or not it is in the table.
  std::vector<pid_t> argument_reads;

 protected:
  // Counts before it can throw, so a failing listing shows up in `lists` too. The rows go out
  // without arguments, so a test sees a command line only if the second pass fetched it.
  std::vector<ListedProcess> list_impl() override {
    ++lists;
    if (on_list) on_list();
    if (fail) throw std::runtime_error("process table unreadable");
    std::vector<ListedProcess> table;
    for (const auto& p : processes) table.push_back(ListedProcess{p.pid, p.name, p.start_time, {}});
    return table;
  }

  // A pid missing from the table gives nullopt, as for a process that ended between the two
  // passes.
  std::optional<ProcessArguments> arguments_impl(pid_t pid) override {
    argument_reads.push_back(pid);
    for (const auto& p : processes) {
      if (p.pid == pid) return ProcessArguments{p.start_time, p.arguments};
    }
    return std::nullopt;
  }
};

// One process whose name no source asks about, and one that is asked about for its name "java" but
// has a command line that belongs to another program.
const FakeLister::Process kShell{10, "bash", 1'767'000'000, {"-bash"}};
const FakeLister::Process kOtherJava{11, "java", 1'767'000'100, {"/usr/bin/java", "-jar", "/opt/other/app.jar"}};
// The name is the same as kOtherJava's, so the command line has to make the difference. The start
// time is left to the test, to play a restart.
FakeLister::Process booking_program(std::uint64_t start_time) {
  return {20, "java", start_time, {"/usr/bin/java", "-cp", "/opt/ULC/JackPlus/client.jar", "Main"}};
}

// A core with the myJACK source, its home folder an empty sandbox folder so
// that no installation is found.
class SourceScanTest : public ::testing::Test {
 protected:
  // By the time this body runs home_ has already set HOME, so the core and its source are created
  // with the sandbox folder as home.
  SourceScanTest() {
    std::filesystem::create_directories(sandbox_.path() / "home");
    std::vector<std::unique_ptr<Source>> sources;
    sources.push_back(std::make_unique<MyjackSource>());
    core_ = create_core(shell_, clock_, sandbox_.path() / "data", std::move(sources));
  }

  void refresh(bool force) { refresh_sources(*core_, force, lister_); }
  [[nodiscard]] std::size_t published() const { return shell_.events_named("state-changed").size(); }
  // Needs at least one event, so the tests assert published() before they call it.
  [[nodiscard]] std::string last_state() const { return shell_.events_named("state-changed").back().payload; }

  test::Sandbox sandbox_;
  // Built from sandbox_.path(), so it must stay declared after sandbox_: members are initialised
  // in the order of their declaration.
  test::ScopedEnv home_{"HOME", (sandbox_.path() / "home").string()};
  HeadlessShell shell_;
  FakeClock clock_;
  FakeLister lister_;
  // Declared last and so released first, while the shell and the clock it was created with still
  // exist.
  std::shared_ptr<Core> core_;
};

TEST_F(SourceScanTest, AnUnchangedResultPublishesNothing) {
  lister_.processes = {kShell, kOtherJava};
  refresh(false);  // never scanned: runs although not forced
  refresh(true);
  EXPECT_EQ(lister_.lists, 2);
  // Nothing found equals the initial "not installed, not running".
  EXPECT_EQ(published(), 0u);
  ASSERT_EQ(source_statuses(*core_).size(), 1u);
  EXPECT_FALSE(source_statuses(*core_)[0].installed);
}

TEST_F(SourceScanTest, AnUnforcedCallWaitsSixtyWholeSeconds) {
  refresh(false);
  clock_.advance(59'900ms);  // 59 whole seconds
  refresh(false);
  EXPECT_EQ(lister_.lists, 1);
  // Now exactly 60 seconds have passed, and that is enough: the limit itself counts as old.
  clock_.advance(100ms);
  refresh(false);
  EXPECT_EQ(lister_.lists, 2);
}

TEST_F(SourceScanTest, AForcedCallRunsWhateverTheAge) {
  refresh(false);
  clock_.advance(30s);
  refresh(false);
  EXPECT_EQ(lister_.lists, 1);
  refresh(true);
  EXPECT_EQ(lister_.lists, 2);
  // The forced scan restarts the minute.
  clock_.advance(30s);
  // The first scan is 60 seconds old by now, the forced one only 30, and the younger one decides.
  refresh(false);
  EXPECT_EQ(lister_.lists, 2);
}

TEST_F(SourceScanTest, TheMinuteCountsFromTheEndOfTheScan) {
  lister_.on_list = [this] { clock_.advance(10s); };  // a slow listing
  refresh(false);
  // Without this the second scan would move the clock as well.
  lister_.on_list = nullptr;
  clock_.advance(55s);  // 65 s after the start, 55 s after the end
  refresh(false);
  EXPECT_EQ(lister_.lists, 1);
  clock_.advance(5s);
  refresh(false);
  EXPECT_EQ(lister_.lists, 2);
}

TEST_F(SourceScanTest, TheProgramStartingBetweenScansPublishes) {
  lister_.processes = {kShell, kOtherJava};
  refresh(true);
  ASSERT_EQ(published(), 0u);

  // The other two rows stay as they were, so the new process alone must account for the event.
  lister_.processes.push_back(booking_program(1'767'225'000));
  refresh(true);
  ASSERT_EQ(published(), 1u);
  EXPECT_NE(last_state().find(R"("sources":[{"id":"myjack","label":"myJACK","installed":true,"running":true}])"),
            std::string::npos)
      << last_state();
  EXPECT_EQ(source_statuses(*core_)[0].started_at, 1'767'225'000u);
}

TEST_F(SourceScanTest, AChangeOfTheStartTimeAlonePublishes) {
  lister_.processes = {booking_program(1'767'225'000)};
  refresh(true);
  ASSERT_EQ(published(), 1u);

  lister_.processes = {booking_program(1'767'228'600)};  // restarted between the scans
  // Installed and running are the same as before; only the start time is 3600 seconds later. It is
  // not among the keys written for a source, so the comparison has to look at the status itself,
  // not at its JSON.
  refresh(true);
  EXPECT_EQ(published(), 2u);
  EXPECT_EQ(source_statuses(*core_)[0].started_at, 1'767'228'600u);

  // The same table once more: the new start time was stored, so nothing differs and no event
  // follows.
  refresh(true);
  EXPECT_EQ(published(), 2u);
}

TEST_F(SourceScanTest, AFailingScanAfterAFoundProgramPublishesNoSources) {
  lister_.processes = {booking_program(1'767'225'000)};
  refresh(true);
  ASSERT_EQ(published(), 1u);

  lister_.fail = true;
  // The exception from the listing must not come out of this call. The scan counts as one with no
  // sources at all, which differs from the stored result and is therefore published.
  refresh(true);
  ASSERT_EQ(published(), 2u);
  EXPECT_NE(last_state().find(R"("sources":[])"), std::string::npos) << last_state();
  EXPECT_TRUE(source_statuses(*core_).empty());

  // A failed scan is still a scan: the minute starts again.
  refresh(false);
  EXPECT_EQ(lister_.lists, 2);

  lister_.fail = false;
  // From no sources back to one is a change again, hence the third event.
  refresh(true);
  EXPECT_EQ(published(), 3u);
  ASSERT_EQ(source_statuses(*core_).size(), 1u);
  EXPECT_TRUE(source_statuses(*core_)[0].running);
}

TEST_F(SourceScanTest, CommandLinesAreReadForTheJavaProcessesOnly) {
  // Names are compared whole and without regard to case: "JAVAW.EXE" is asked about, while "javac"
  // and "myjack2" are not, although they begin like names that fit. Of the two command lines read,
  // only that of pid 12 fits, so its start time is the one reported.
  lister_.processes = {
      {1, "systemd", 1'767'000'000, {"/sbin/init"}},
      kOtherJava,
      {12, "JAVAW.EXE", 1'767'000'200, {"javaw.exe", "ULC\\JACKPLUS\\client.jar"}},
      {13, "myjack2", 1'767'000'300, {"myjack2"}},
      {14, "javac", 1'767'000'400, {"javac", "Main.java"}},
  };
  refresh(true);
  EXPECT_EQ(lister_.argument_reads, (std::vector<pid_t>{11, 12}));
  EXPECT_TRUE(source_statuses(*core_)[0].running);
  EXPECT_EQ(source_statuses(*core_)[0].started_at, 1'767'000'200u);
}

TEST_F(SourceScanTest, NoJavaProcessNoSecondPass) {
  lister_.processes = {kShell, {13, "myjack", 1'767'000'300, {"myjack"}}};
  refresh(true);
  EXPECT_TRUE(lister_.argument_reads.empty());
  // The program's own name is enough without its command line.
  EXPECT_TRUE(source_statuses(*core_)[0].running);
}

// Sees what the sources are handed and asks for the command lines of
// "python".
class RecordingSource final : public Source {
 public:
  explicit RecordingSource(std::vector<ProcessInfo>& seen) : seen_(seen) {}
  [[nodiscard]] std::string_view id() const override { return "recording"; }
  [[nodiscard]] std::string_view label() const override { return "Recording"; }
  [[nodiscard]] std::vector<FolderCandidate> folders() const override { return {}; }
  [[nodiscard]] bool matches_process(std::string_view lower_name) const override { return lower_name == "python"; }
  // Const, yet able to record: seen_ is a reference, and assigning through it changes the caller's
  // vector, not this object. The answer is the same whatever the processes are, so the test can
  // recognise it by its path.
  [[nodiscard]] SourceDetection detect(const std::vector<ProcessInfo>& processes) const override {
    seen_ = processes;
    return SourceDetection{std::nullopt, std::string("/opt/recording"), true, false};
  }

 private:
  // Belongs to the test and must still exist whenever detect runs.
  std::vector<ProcessInfo>& seen_;
};

TEST_F(SourceScanTest, EverySourceSeesEveryProcessAndAnswersInItsPlace) {
  std::vector<ProcessInfo> seen;
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::make_unique<MyjackSource>());
  sources.push_back(std::make_unique<RecordingSource>(seen));
  core_->set_sources(std::move(sources));
  lister_.processes = {kShell, {30, "Python", 0, {"python3", "Tool.PY"}}, booking_program(1'767'225'000)};

  // Calls the scan directly, since the test needs its results in order and not the age rule or the
  // events of refresh_sources.
  const auto results = scan_processes(*core_, lister_);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].running);  // myJACK first, as listed in the core
  EXPECT_EQ(results[1].install_path, "/opt/recording");

  // All three processes arrive, also those this source did not ask about. The last one even has
  // its command line, because the other source wanted it.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "bash");
  EXPECT_EQ(seen[0].command_line, "");  // nobody asked for it
  EXPECT_EQ(seen[0].start_time, 1'767'000'000u);
  EXPECT_EQ(seen[1].name, "python");
  EXPECT_EQ(seen[1].command_line, "python3 tool.py");
  EXPECT_EQ(seen[2].command_line, "/usr/bin/java -cp /opt/ulc/jackplus/client.jar main");
}

// `what` only names the case in a failure message.
struct InfoCase {
  const char* what;
  std::string name;
  std::vector<std::string> arguments;
  std::string expected_name;
  std::string expected_command_line;
};

TEST(ProcessInfo, ConvertsAndLowerCasesNameAndEachArgument) {
  // The arguments are joined by one blank each, so an empty one leaves two blanks in a row, and a
  // blank inside "A B.jar" looks like any other. A byte that is not valid UTF-8 becomes the
  // replacement character while its neighbours stay. Lower case can be longer than the original:
  // "İ" turns into "i" and a combining dot.
  const InfoCase cases[] = {
      {"no arguments", "MyJACK", {}, "myjack", ""},
      {"joined by single blanks", "java", {"JAVA", "-cp", "A B.jar"}, "java", "java -cp a b.jar"},
      {"an empty argument keeps its place", "java", {"java", "", "X"}, "java", "java  x"},
      {"invalid bytes replaced", "my\xFFJACK", {"\xC3(ULC"}, "my\xEF\xBF\xBDjack", "\xEF\xBF\xBD(ulc"},
      {"full Unicode lower case", "REISEBÜRO", {"İ", "STRASSE"}, "reisebüro", "i\xCC\x87 strasse"},
  };
  for (const auto& c : cases) {
    const auto info = process_info(ListedProcess{7, c.name, 1'767'225'600, c.arguments});
    EXPECT_EQ(info.name, c.expected_name) << c.what;
    EXPECT_EQ(info.command_line, c.expected_command_line) << c.what;
    EXPECT_EQ(info.start_time, 1'767'225'600u) << c.what;
  }
}

TEST(MatchesAnySource, LowerCasesTheNameFirst) {
  std::vector<std::unique_ptr<Source>> sources;
  // With no sources there is nobody to ask, so even "java" does not match.
  EXPECT_FALSE(matches_any_source(sources, "java"));
  sources.push_back(std::make_unique<MyjackSource>());
  EXPECT_TRUE(matches_any_source(sources, "java"));
  EXPECT_TRUE(matches_any_source(sources, "JavaW.exe"));
  // The question is whose command line is needed. The program's own name is proof enough without
  // one, so it does not match here.
  EXPECT_FALSE(matches_any_source(sources, "myjack"));
  EXPECT_FALSE(matches_any_source(sources, "javac"));
}

}  // namespace
}  // namespace tessaro
