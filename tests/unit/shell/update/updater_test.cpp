// Checking, downloading and staging: the status table and the command
// `check_update`, against a stand-in manifest and archive signed by a key
// pair of the test's own.
#include "shell/update/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include "core/log.hpp"
#include "runtime/fd_io.hpp"
#include "shell/update/update_commands.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "unit/shell/update/update_test_support.hpp"

namespace tessaro {
namespace {

constexpr const char* kArchiveUrl = "http://127.0.0.1:9/files/1.2.0.tar.gz";
constexpr const char* kNewerUrl = "http://127.0.0.1:9/files/1.3.0.tar.gz";

// One key pair is made before the first test and shared by the suite, because each test's fixture
// is built with it. publish signs with the same pair, so an archive it serves passes the signature
// check unless a test swaps the bytes afterwards. The server, sandbox, core and log are new for
// each test.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new test::MinisignKeys(); }
  static void TearDownTestSuite() { delete keys_; }

  // The manifest offers `version` at `url`, a signed archive of it is there.
  void publish(const std::string& version, const std::string& url) {
    // The same bytes are signed, served and kept under their version, so a test can compare the
    // staged file with exactly what was offered. Publishing again at the same address replaces the
    // earlier answer.
    const std::string archive = test::make_archive(test::program_entries(version));
    fx.server.offer(version, url, keys_->sign(archive));
    fx.server.answer(url, HttpAnswer{200, archive});
    archives[version] = archive;
  }

  [[nodiscard]] std::string update_bin() const { return test::read_file(fx.sandbox.path() / "update.bin"); }

  // Static because the suite hooks run outside any test object; it must be set before a fixture is
  // constructed, since fx dereferences it in its initializer.
  static test::MinisignKeys* keys_;
  test::UpdaterFixture fx{*keys_};
  std::map<std::string, std::string> archives;
  LogCapture log;
};

test::MinisignKeys* UpdaterTest::keys_ = nullptr;

TEST_F(UpdaterTest, ANewerVersionIsDownloadedVerifiedAndStaged) {
  publish("1.2.0", kArchiveUrl);
  // The last argument tells a scheduled run (false) from one the user asked for (true). It makes a
  // difference for a version that failed to install before.
  auto done = download_and_stage_update(fx.core(), fx.updater(), false);
  ASSERT_TRUE(done.ok()) << done.error().detail;
  EXPECT_EQ(fx.status().state, UpdateState::Ready);
  EXPECT_EQ(fx.status().version, "1.2.0");
  EXPECT_EQ(fx.staged(), "1.2.0");
  EXPECT_EQ(update_bin(), archives["1.2.0"]);
  // The flag is what turns a second run away, so a run has to clear it on its way out, after a
  // success as well as after a failure.
  EXPECT_FALSE(fx.updater().download_running.load());
  EXPECT_TRUE(log.contains(LogLevel::Info, "update 1.2.0 available, downloading"));
  EXPECT_TRUE(log.contains(LogLevel::Info, "update 1.2.0 ready, installing at the next quiet moment"));

  const auto requests = fx.server.requests();
  // Exactly two requests in this order: the manifest names the version, address and signature, and
  // the archive is fetched from the address it gave.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, test::kManifestUrl);
  EXPECT_EQ(requests[0].timeout, kUpdaterTimeout);
  EXPECT_EQ(requests[1].url, kArchiveUrl);
  ASSERT_EQ(requests[1].headers.size(), 1u);
  EXPECT_EQ(requests[1].headers[0].name, "Accept");
  EXPECT_EQ(requests[1].headers[0].value, "application/octet-stream");
  // The archive is bounded by its size and a stalled line, not by a total
  // time that a slow line would never make.
  EXPECT_EQ(requests[1].timeout, Millis{0});
  ASSERT_TRUE(requests[1].low_speed.has_value());
  EXPECT_EQ(requests[1].low_speed->bytes_per_second, kDownloadLowSpeedBytes);
  EXPECT_EQ(requests[1].low_speed->time, kDownloadLowSpeedTime);
  // The manifest request is the other way round: it has a total timeout and no low-speed limit.
  EXPECT_FALSE(requests[0].low_speed.has_value());
  EXPECT_EQ(requests[1].max_body_bytes, kMaxUpdateArchiveBytes);
  // downloading, then ready: each announced
  std::size_t announced = 0;
  for (const auto& e : fx.shell.events()) announced += e.name == "state-changed" ? 1 : 0;
  EXPECT_EQ(announced, 2u);
}

// The first half really reaches the descriptor before the error, so there is something on disk to
// remove. An update.bin left behind would be a truncated archive under the name of a staged one.
TEST_F(UpdaterTest, AStagingThatRunsOutOfSpaceLeavesNoPartOfTheFile) {
  fx.adjust([](UpdaterConfig& config) {
    // The disk fills up half-way through.
    config.write = [](int fd, std::string_view bytes) {
      if (const int e = write_all(fd, bytes.substr(0, bytes.size() / 2)); e != 0) return e;
      return ENOSPC;
    };
  });
  publish("1.2.0", kArchiveUrl);
  auto done = download_and_stage_update(fx.core(), fx.updater(), false);
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().detail.find("No space left on device"), std::string::npos) << done.error().detail;
  EXPECT_FALSE(std::filesystem::exists(fx.sandbox.path() / "update.bin"));
  // The run had already gone to downloading; with nothing staged before, the fallback is idle and
  // not ready.
  EXPECT_EQ(fx.status().state, UpdateState::Idle);
  EXPECT_EQ(fx.staged(), std::nullopt);
}

// The running version is 1.1.7, so the three cases are the same version, one patch below and a
// lower minor version. Finding nothing newer is a success, not an error, and the command answers
// with a null version instead of refusing.
TEST_F(UpdaterTest, TheRunningOrAnOlderVersionIsNoUpdate) {
  for (const char* version : {"1.1.7", "1.1.6", "1.0.0"}) {
    publish(version, kArchiveUrl);
    EXPECT_TRUE(download_and_stage_update(fx.core(), fx.updater(), false).ok());
    EXPECT_EQ(fx.status().state, UpdateState::Idle);
    const CommandOutcome reply = check_update(fx.core(), fx.updater());
    EXPECT_FALSE(reply.refused());
    EXPECT_EQ(reply.text(), R"({"available":false,"version":null})");
  }
  EXPECT_FALSE(std::filesystem::exists(fx.sandbox.path() / "update.bin"));
}

TEST_F(UpdaterTest, AStagedVersionIsNotDownloadedAgain) {
  // Staging sets up the same version that the manifest then offers, so the run has to stop after
  // comparing the two.
  fx.stage("1.2.0");
  publish("1.2.0", kArchiveUrl);
  ASSERT_TRUE(download_and_stage_update(fx.core(), fx.updater(), false).ok());
  EXPECT_EQ(fx.server.requests().size(), 1u);  // the manifest only
  EXPECT_EQ(fx.status().version, "1.2.0");
  EXPECT_EQ(fx.status().state, UpdateState::Ready);
}

// Each fault is run twice, with 1.2.0 staged and with nothing staged, while the manifest offers
// 1.3.0. The run reports the error both times, but the status must return to what can still be
// installed: ready with 1.2.0 in the first case, idle without a version in the second.
TEST_F(UpdaterTest, AFailedDownloadFallsBackToWhatIsStaged) {
  struct Case {
    const char* name;
    HttpOutcome archive;
  };
  // The first three faults are of the transfer: a refused status, no connection, and a body lost
  // after a 200. The last one arrives whole and fails only at the signature.
  const std::vector<Case> cases = {
      {"the archive is missing", HttpAnswer{404, "not here"}},
      {"the connection fails", TransportError{7, "Failed to connect"}},
      {"the body breaks off", BodyLost{200, TransportError{18, "transfer closed"}}},
      {"the bytes do not match the signature", HttpAnswer{200, "another archive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The staged run goes first and leaves 1.2.0 behind, so the other branch has to clear both the
    // staged record and the status table; clearing one would leave them contradicting each other.
    for (const bool staged : {true, false}) {
      if (staged) {
        fx.stage("1.2.0");
      } else {
        *fx.updater().staged.lock() = std::nullopt;
        *fx.core().update_status().lock() = UpdateStatus{};
      }
      publish("1.3.0", kNewerUrl);
      // This replaces only the archive's answer. The manifest still carries the signature of the
      // real 1.3.0 archive, which is why the substituted bytes cannot match it.
      fx.server.answer(kNewerUrl, c.archive);
      auto done = download_and_stage_update(fx.core(), fx.updater(), false);
      ASSERT_FALSE(done.ok());
      EXPECT_FALSE(done.error().detail.empty());
      EXPECT_EQ(fx.status().state, staged ? UpdateState::Ready : UpdateState::Idle);
      EXPECT_EQ(fx.status().version, staged ? std::optional<std::string>("1.2.0") : std::nullopt);
      EXPECT_EQ(fx.staged(), staged ? std::optional<std::string>("1.2.0") : std::nullopt);
      EXPECT_FALSE(fx.updater().download_running.load());
    }
  }
}

// A version recorded as failed is passed over without an error on a scheduled run, so it is not
// fetched again and again. The same offer with the user flag set is downloaded and staged although
// the record is still there.
TEST_F(UpdaterTest, AVersionThatFailedBeforeIsSkippedBySchedulerButNotByTheUser) {
  fx.core().store().lock()->settings.failed_update = "1.2.0";
  publish("1.2.0", kArchiveUrl);
  ASSERT_TRUE(download_and_stage_update(fx.core(), fx.updater(), false).ok());
  EXPECT_EQ(fx.status().state, UpdateState::Idle);
  EXPECT_TRUE(log.contains(LogLevel::Info, "update 1.2.0 failed to install before, waiting for a newer one"));
  ASSERT_TRUE(download_and_stage_update(fx.core(), fx.updater(), true).ok());
  EXPECT_EQ(fx.status().version, "1.2.0");
  EXPECT_EQ(fx.status().state, UpdateState::Ready);
}

// Two separate things stop a run: the running flag, and a status that already says downloading.
// The second call clears the flag first, so the status alone has to stop it. Neither call may
// reach the server.
TEST_F(UpdaterTest, ARunWhileAnotherRunsReturnsAtOnce) {
  publish("1.2.0", kArchiveUrl);
  fx.updater().download_running.store(true);
  EXPECT_TRUE(download_and_stage_update(fx.core(), fx.updater(), false).ok());
  EXPECT_TRUE(fx.updater().download_running.load());  // not ours to clear
  fx.updater().download_running.store(false);
  *fx.core().update_status().lock() = UpdateStatus{UpdateState::Downloading, "1.3.0"};
  EXPECT_TRUE(download_and_stage_update(fx.core(), fx.updater(), false).ok());
  EXPECT_TRUE(fx.server.requests().empty());
}

// The version in the reply comes from the status table. Nothing is published here, so a check that
// did ask the server could not have found 1.3.0.
TEST_F(UpdaterTest, ACheckWhileDownloadingOrStagedAnswersWithoutAskingThePortal) {
  for (const auto state : {UpdateState::Downloading, UpdateState::Ready}) {
    *fx.core().update_status().lock() = UpdateStatus{state, "1.3.0"};
    const CommandOutcome reply = check_update(fx.core(), fx.updater());
    EXPECT_EQ(reply.text(), R"({"available":true,"version":"1.3.0"})");
  }
  EXPECT_TRUE(fx.server.requests().empty());
}

TEST_F(UpdaterTest, ACheckThatFindsAnUpdateAnswersAndDownloadsInTheBackground) {
  publish("1.2.0", kArchiveUrl);
  const CommandOutcome reply = check_update(fx.core(), fx.updater());
  EXPECT_EQ(reply.text(), R"({"available":true,"version":"1.2.0"})");
  // The reply comes before the download is done. Waiting for the third request shows that the task
  // is under way before shutdown is called; the state and the file are read only after the join,
  // when nothing can still be writing them.
  fx.server.wait_for_requests(3);  // the check, then the task's check and its download
  fx.core().tasks().shutdown();    // joins the running task
  EXPECT_EQ(fx.status().state, UpdateState::Ready);
  EXPECT_EQ(update_bin(), archives["1.2.0"]);
}

TEST_F(UpdaterTest, ABackgroundFailureIsLoggedUnderTheCommands) {
  publish("1.2.0", kArchiveUrl);
  fx.server.answer(kArchiveUrl, HttpAnswer{500, ""});
  // Called directly and not as a task, so the state and the log can be read as soon as it returns.
  // It gives no result to check; the failure shows only in the log.
  install_update_in_background(fx.core(), fx.updater());
  EXPECT_EQ(fx.status().state, UpdateState::Idle);
  bool found = false;
  for (const auto& e : log.entries()) {
    // rfind with position 0 tests for a prefix: the message must begin with this text, and what
    // follows it is left open.
    found = found || (e.target == log_target::kCommands && e.message.rfind("update: update download: ", 0) == 0);
  }
  EXPECT_TRUE(found);
}

TEST_F(UpdaterTest, AFailedCheckIsRefusedWithTheSentence) {
  // The manifest has a version but no platforms, so it cannot be used. The page gets the fixed
  // sentence, while the technical reason goes to the log.
  fx.server.answer(test::kManifestUrl, HttpAnswer{200, R"({"version":"1.2.0"})"});
  const CommandOutcome reply = check_update(fx.core(), fx.updater());
  EXPECT_TRUE(reply.refused());
  EXPECT_EQ(reply.text(), kUpdateCheckFailedSentence);
  EXPECT_TRUE(log.contains(LogLevel::Info, "manual update check: update manifest: "));
}

// 1.2.0 is newer than the running version, but the only entry is for another system. That must be
// an error, because reporting no update would hide a broken manifest.
TEST_F(UpdaterTest, ANewerVersionWithoutThisSystemsEntryIsAnError) {
  fx.server.answer(test::kManifestUrl,
                   HttpAnswer{200, R"({"version":"1.2.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})"});
  auto checked = check_for_update(fx.core(), fx.updater());
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().detail.find("no entry for linux-x86_64"), std::string::npos);
}

TEST_F(UpdaterTest, PlainHttpIsRefusedUnlessTheStartUpAllowedIt) {
  // The second argument turns plain HTTP off for this fixture. The refusal has to come before
  // anything is sent, hence the empty request list.
  test::UpdaterFixture strict(*keys_, false);
  strict.server.offer("1.2.0", kArchiveUrl, "sig");
  auto checked = check_for_update(strict.core(), strict.updater());
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().detail.find("HTTPS only"), std::string::npos) << checked.error().detail;
  EXPECT_TRUE(strict.server.requests().empty());
}

TEST_F(UpdaterTest, TheBuiltInConfigurationAllowsPlainHttpOnlyForALoopbackBase) {
  struct Case {
    const char* base;
    bool allowed;
  };
  // Two conditions must both hold: the scheme is http and the host is this computer. A local base
  // over https leaves the permission off, just as a remote one does.
  for (const auto& c : {Case{"http://127.0.0.1:8080", true}, Case{"http://localhost:3000", true},
                        Case{"https://localhost:3000", false}, Case{"https://portal.pelora.de", false}}) {
    test::CoreFixture plain;
    plain.core().set_api(ApiClient::create(c.base, test::test_device()).value());
    EXPECT_EQ(built_in_updater_config(plain.core()).allow_plain_http, c.allowed) << c.base;
  }
}

TEST_F(UpdaterTest, AManifestThatCannotBeReachedIsAnError) {
  // The expected text shows how the detail is put together: the step that failed, the kind of
  // transport fault, then the transport's own message.
  fx.server.answer(test::kManifestUrl, TransportError{28, "Operation timed out after 60000 milliseconds"});
  auto checked = check_for_update(fx.core(), fx.updater());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().detail, "update manifest: timeout: Operation timed out after 60000 milliseconds");
}

TEST_F(UpdaterTest, AWriteFailureFallsBackAndNamesTheFile) {
  publish("1.2.0", kArchiveUrl);
  std::filesystem::create_directory(fx.sandbox.path() / "update.bin");  // a folder cannot be written as a file
  auto done = download_and_stage_update(fx.core(), fx.updater(), false);
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().detail.find("could not write"), std::string::npos);
  EXPECT_EQ(fx.status().state, UpdateState::Idle);
  EXPECT_EQ(fx.staged(), std::nullopt);
}

}  // namespace
}  // namespace tessaro
