// The caller's side of the text worker, driven by stand-in workers: small
// shell scripts that get the worker's three arguments and behave badly in
// one way each.
#include "pipeline/intake/extract_text.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <regex>
#include <string>

#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

class ExtractText : public ::testing::Test {
 protected:
  ExtractText() {
    fs::create_directory(work_dir_);
    pdf_ = sandbox_.file("work/document.pdf", "%PDF-1.4 stand-in");
  }

  // A stand-in worker: $1 is the flag, $2 the PDF, $3 the output path.
  [[nodiscard]] ExtractOptions worker(const std::string& body, Millis deadline = Millis(20'000)) {
    const fs::path script = sandbox_.file("worker-" + std::to_string(++scripts_) + ".sh", "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return ExtractOptions{script, deadline};
  }

  // What the call left in the work folder besides the PDF.
  [[nodiscard]] std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_dir_)) {
      if (e.path() != pdf_) names.push_back(e.path().filename().string());
    }
    return names;
  }

  test::Sandbox sandbox_;
  fs::path work_dir_ = sandbox_.path() / "work";
  fs::path pdf_;
  int scripts_ = 0;
};

struct StandIn {
  const char* name;
  const char* script;
  bool ok;
  const char* result;  // the text, or the failure text
  Millis deadline = Millis(20'000);
};

void PrintTo(const StandIn& c, std::ostream* os) { *os << c.name; }

class ExtractTextOutcome : public ExtractText, public ::testing::WithParamInterface<StandIn> {};

TEST_P(ExtractTextOutcome, GivesTheTextOrWhyNotAndLeavesNothingBehind) {
  const StandIn& c = GetParam();
  const ExtractOutcome outcome = extract_text_in_child(pdf_, work_dir_, worker(c.script, c.deadline));
  EXPECT_EQ(outcome.ok, c.ok);
  EXPECT_EQ(c.ok ? outcome.text : outcome.failure, c.result);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

const StandIn kStandIns[] = {
    {"Text", "printf 'Grüße aus Köln' > \"$3\"", true, "Grüße aus Köln"},
    {"EmptyTextIsNoFailure", ": > \"$3\"", true, ""},
    {"InvalidUtf8BecomesReplacementCharacters", "printf 'a\\377b\\342\\202c' > \"$3\"", true,
     "a\xEF\xBF\xBD"
     "b\xEF\xBF\xBD"
     "c"},
    {"ExitZeroWithoutOutput", "exit 0", false, "No such file or directory"},
    {"ExitZeroWithAFolderForOutput", "mkdir \"$3\"", false, "Is a directory"},
    {"NonZeroExit", "printf 'half' > \"$3\"; exit 3", false, "reader exited with exit status: 3"},
    {"WorkerUsageStatus", "exit 64", false, "reader exited with exit status: 64"},
    {"KilledBySignal", "printf 'half' > \"$3\"; kill -9 $$", false, "reader exited with signal: 9 (SIGKILL)"},
    {"Hangs", "exec sleep 600", false, "reader timed out", Millis(300)},
    {"HangsAfterWriting", "printf 'half' > \"$3\"; exec sleep 600", false, "reader timed out", Millis(300)},
};

INSTANTIATE_TEST_SUITE_P(StandIns, ExtractTextOutcome, ::testing::ValuesIn(kStandIns),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The core-dumped suffix depends on the system's core limit.
TEST_F(ExtractText, ACrashNamesTheSignal) {
  const ExtractOutcome outcome = extract_text_in_child(pdf_, work_dir_, worker("kill -SEGV $$"));
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.failure.rfind("reader exited with signal: 11 (SIGSEGV)", 0), 0u) << outcome.failure;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ExtractText, PassesExactlyTheFlagThePdfAndAFreshOutputInTheWorkFolder) {
  const ExtractOutcome outcome = extract_text_in_child(pdf_, work_dir_, worker("printf '%s|' \"$#\" \"$@\" > \"$3\""));
  ASSERT_TRUE(outcome.ok) << outcome.failure;
  const std::regex expected("3\\|--extract-text\\|" + pdf_.string() + "\\|" + work_dir_.string() +
                            "/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.txt\\|");
  EXPECT_TRUE(std::regex_match(outcome.text, expected)) << outcome.text;
}

TEST_F(ExtractText, TwoCallsAtOnceInOneFolderUseTheirOwnFiles) {
  // Each stand-in answers with the name of its own output file, then leaves
  // a mark elsewhere and waits (a bounded spin) for the other's mark, so
  // that both outputs exist at the same time.
  const fs::path marks = sandbox_.path() / "marks";
  fs::create_directory(marks);
  const ExtractOptions options =
      worker("printf '%s' \"$3\" > \"$3\"; : > '" + marks.string() + "'/$$; n=0; while [ \"$(ls '" + marks.string() +
             "' | wc -l)\" -lt 2 ] && [ $n -lt 1000 ]; do n=$((n+1)); done");
  auto first = std::async(std::launch::async, [&] { return extract_text_in_child(pdf_, work_dir_, options); });
  auto second = std::async(std::launch::async, [&] { return extract_text_in_child(pdf_, work_dir_, options); });
  const ExtractOutcome a = first.get();
  const ExtractOutcome b = second.get();
  ASSERT_TRUE(a.ok) << a.failure;
  ASSERT_TRUE(b.ok) << b.failure;
  EXPECT_NE(a.text, b.text);
  EXPECT_EQ(fs::path(a.text).parent_path(), work_dir_);
  EXPECT_EQ(fs::path(b.text).parent_path(), work_dir_);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ExtractText, AMissingWorkerDoesNotStart) {
  const ExtractOutcome outcome =
      extract_text_in_child(pdf_, work_dir_, ExtractOptions{sandbox_.path() / "no-such-worker", Millis(20'000)});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.failure, "reader did not start: No such file or directory");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// With SIGCHLD ignored the kernel reaps the child before the wait can. The
// stand-in ends only once the caller holds its pidfd (its fdinfo names the
// stand-in), or the kernel could reap it before the start was complete.
TEST_F(ExtractText, AFailedWaitGivesTheSystemText) {
  const ExtractOptions options = worker(
      "printf 'x' > \"$3\"; n=0; until grep -qs \"^Pid:[[:space:]]*$$\\$\" /proc/$PPID/fdinfo/*; do"
      " n=$((n+1)); [ $n -gt 5000 ] && exit 1; done; exit 0");
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  const ExtractOutcome outcome = extract_text_in_child(pdf_, work_dir_, options);
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.failure, "No child processes");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaro
