// A later launch hands its arguments over, or says on standard error that
// it could not.
#include "app/second_launch.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// What was written to a stream standing in for standard error.
std::string written(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, n);
  return text;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

TEST(HandOverToRunning, NotTakenOneLineOnStandardErrorAndStatusOne) {
  test::Sandbox sandbox;
  SingleInstanceOptions options;
  // A shared folder open to others is refused at once (nobody listening
  // would be found only after the retries of a start-up race).
  options.folder = sandbox.path() / "run";
  options.shared_folder = true;
  fs::create_directories(options.folder);
  fs::permissions(options.folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::unique_ptr<std::FILE, FileCloser> err(std::tmpfile());
  ASSERT_TRUE(err);
  LogCapture log;

  EXPECT_EQ(hand_over_to_running({"pelora-tessaro", "Reise.pdf"}, options, err.get()), 1);
  const std::string text = written(err.get());
  EXPECT_TRUE(text.starts_with("Pelora Tessaro is running already but did not take this launch over: ")) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;  // one line
  EXPECT_TRUE(log.contains(LogLevel::Warn, "hand-over to the running program failed")) << text;
}

TEST(HandOverToRunning, TakenQuietlyWithStatusZero) {
  test::Sandbox sandbox;
  SingleInstanceOptions options;
  options.folder = sandbox.path() / "run";
  std::mutex m;
  std::vector<std::string> got;
  auto claim = SingleInstance::acquire(
      "de.pelora.tessaro",
      [&](std::vector<std::string> args, std::string) {
        std::lock_guard g(m);
        got = std::move(args);
      },
      options);
  ASSERT_TRUE(claim) << claim.error().detail;
  ASSERT_TRUE(claim->is_first());
  const std::unique_ptr<std::FILE, FileCloser> err(std::tmpfile());
  ASSERT_TRUE(err);

  EXPECT_EQ(hand_over_to_running({"pelora-tessaro", "--autostart"}, options, err.get()), 0);
  EXPECT_EQ(written(err.get()), "");
  std::lock_guard g(m);
  EXPECT_EQ(got, (std::vector<std::string>{"pelora-tessaro", "--autostart"}));
}

}  // namespace
}  // namespace tessaro
