/*
 * Checks the diagnostics report and the rules for sending it. A fixture fills a core with folders,
 * counters and queued uploads, and the report's JSON is compared key by key or as one exact text.
 * Separate tables cover the system version, the daily due time and the wait between scheduled
 * sends. The last tests run the scheduling worker on a fake clock, where a callback records each
 * send in a channel instead of contacting the portal.
 */
#include "portal/diagnostics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "build_config.hpp"
#include "core/core.hpp"
#include "core/log.hpp"
#include "portal/api.hpp"
#include "runtime/channel.hpp"
#include "support/core_fixture.hpp"
#include "support/scoped_env.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CoreFixture;
using test::ScopedEnv;

// A source with one fixed folder. It finds nothing by itself: detect() gives an empty result, so
// what the report says about the installation has to come from the scan results that SetUp stores
// in the core.
class FakeSource final : public Source {
 public:
  explicit FakeSource(fs::path temp) : temp_(std::move(temp)) {}
  [[nodiscard]] std::string_view id() const override { return "myjack"; }
  [[nodiscard]] std::string_view label() const override { return "myJACK"; }
  [[nodiscard]] std::vector<FolderCandidate> folders() const override {
    return {FolderCandidate{temp_, "myJACK", DocumentOrigin::MyjackTemp}};
  }
  [[nodiscard]] bool matches_process(std::string_view) const override { return false; }
  [[nodiscard]] SourceDetection detect(const std::vector<ProcessInfo>&) const override { return {}; }

 private:
  fs::path temp_;
};

// Builds a client for a local address with fixed device data, so platform and architecture in the
// expected report do not depend on the machine that runs the tests. On failure the test is marked
// failed and the caller gets a null pointer.
std::shared_ptr<ApiClient> test_client() {
  auto client = ApiClient::create("http://127.0.0.1:9", DeviceInfo{.name = "Büro-PC",
                                                                   .platform = "linux",
                                                                   .arch = "x86_64",
                                                                   .os_version = "Debian GNU/Linux 12 (bookworm)",
                                                                   .app_version = build::VERSION});
  EXPECT_TRUE(client.ok());
  return client.ok() ? client.value() : nullptr;
}

// An office with the booking program found, one optional folder (missing
// on the disk) and one own folder switched on, statistics for folders on
// and off, and two uploads waiting.
class DiagnosticsReport : public ::testing::Test {
 protected:
  // home_ is declared after f_, so the sandbox path already exists when HOME is pointed into it.
  // In reverse order HOME is restored before the sandbox goes away.
  DiagnosticsReport() : home_("HOME", (f_.sandbox.path() / "home").string()) {}

  void SetUp() override {
    // "home/Downloads" is deliberately not created: the report must list that folder with
    // "exists":false. Desktop exists but is not switched on.
    fs::create_directories(root() / "home" / "Desktop");
    fs::create_directories(root() / "myjack-temp");
    fs::create_directories(root() / "scans");
    os_release_ = f_.sandbox.file("os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");

    f_.pair();
    Core& core = f_.core();
    core.set_api(test_client());
    std::vector<std::unique_ptr<Source>> sources;
    sources.push_back(std::make_unique<FakeSource>(root() / "myjack-temp"));
    core.set_sources(std::move(sources));
    // Only the path and the installed flag are set. The id and label in the report therefore come
    // from FakeSource, and "running" stays at its default of false.
    SourceDetection found;
    found.install_path = "/opt/myJACK";
    found.installed = true;
    core.source_scan().lock()->results = {found};

    // This guard keeps the store locked until SetUp returns, so nothing below may lock the store a
    // second time. The tests take the lock again themselves.
    auto store = core.store().lock();
    Settings& s = store->settings;
    s.paused = true;
    s.optional_folders = {"downloads"};
    s.watch_folders = {(root() / "scans").string()};
    s.stats.pdf_seen = 12;
    s.stats.recognized = 7;
    s.stats.unrecognized = 5;
    s.stats.sent = 6;
    s.stats.failed = 1;
    s.stats.window_looked = 30;  // counters the report does not carry
    s.folder_stats = {
        {(root() / "home" / "Downloads").string(), FolderStats{3, 2, 2}},
        {(root() / "home" / "Desktop").string(), FolderStats{4, 4, 4}},  // switched off
        {(root() / "myjack-temp").string() + "//", FolderStats{1, 1, 0}},
        {(root() / "scans").string(), FolderStats{9, 5, 4}},
        {"/nowhere", FolderStats{8, 8, 8}},
    };
    // Two default entries are enough, since the report only counts them as "pending".
    store->queue.resize(2);
  }

  [[nodiscard]] const fs::path& root() const { return f_.sandbox.path(); }
  std::string report_text() {
    // Passing the sandbox's own os-release keeps the host's system name out of the expected text.
    const std::array<fs::path, 1> files = {os_release_};
    return request_body_text(build_diagnostics_report(f_.core(), files));
  }

  CoreFixture f_;
  ScopedEnv home_;
  fs::path os_release_;
};

TEST_F(DiagnosticsReport, ExactCompactBodyWithKeysInOrder) {
  const std::string r = root().string();
  // In the format string doubled braces stand for single ones. The osVersion line needs the j
  // delimiter because the text (bookworm)" contains the very characters that would end a plain raw
  // string. Of the five folder statistics three appear as notes: Desktop and /nowhere are not
  // watched, while the entry ending in "//" still matches its folder and keeps its spelling.
  const std::string expected = fmt::format(
      R"({{"appVersion":"{v}","arch":"x86_64",)"
      R"("counts":{{"failed":1,"pdfSeen":12,"pending":2,"recognized":7,"sent":6,"unrecognized":5}},)"
      R"("note":["{r}/home/Downloads: 3 gesehen, 2 erkannt, 2 gesendet",)"
      R"("{r}/myjack-temp//: 1 gesehen, 1 erkannt, 0 gesendet",)"
      R"("{r}/scans: 9 gesehen, 5 erkannt, 4 gesendet"],)"
      R"j("osVersion":"Debian GNU/Linux 12 (bookworm)","paused":true,"platform":"linux",)j"
      R"("sources":[{{"id":"myjack","installPath":"/opt/myJACK","installed":true,"label":"myJACK","running":false}}],)"
      R"("watchedFolders":[)"
      R"({{"builtIn":true,"exists":true,"origin":"myjack-temp","path":"{r}/myjack-temp"}},)"
      R"({{"builtIn":true,"exists":false,"origin":"downloads","path":"{r}/home/Downloads"}},)"
      R"({{"builtIn":false,"exists":true,"origin":"watched-folder","path":"{r}/scans"}}]}})",
      fmt::arg("v", build::VERSION), fmt::arg("r", r));
  EXPECT_EQ(report_text(), expected);
}

TEST_F(DiagnosticsReport, AutomaticImportOffListsNoFoldersAndNoNotes) {
  f_.core().store().lock()->settings.auto_import = false;
  const auto report = nlohmann::json::parse(report_text());
  EXPECT_EQ(report["watchedFolders"], nlohmann::json::array());
  EXPECT_EQ(report["note"], nlohmann::json::array());
  // The counters stay in the report even when no folder is watched.
  EXPECT_EQ(report["counts"]["pdfSeen"], 12);
}

TEST_F(DiagnosticsReport, PathsThatAreNotUtf8AreReplaced) {
  const std::string odd = (root() / "B\xFCro").string();
  {
    // The inner block releases the store before report_text() builds the report from the same
    // core.
    auto store = f_.core().store().lock();
    store->settings.watch_folders = {odd};
    store->settings.folder_stats = {{odd, FolderStats{1, 0, 0}}};
  }
  const auto report = nlohmann::json::parse(report_text());
  // The single byte FC is no valid UTF-8, and U+FFFD takes its place. JSON text must be UTF-8, so
  // the raw path could not be written out. Folder list and notes must show the same replaced form.
  const std::string shown = root().string() + "/B\uFFFDro";
  EXPECT_EQ(report["watchedFolders"].back()["path"], shown);
  EXPECT_EQ(report["note"], nlohmann::json::array({shown + ": 1 gesehen, 0 erkannt, 0 gesendet"}));
}

TEST(ReportOsVersion, FirstExistingFileDecides) {
  test::Sandbox box;
  const fs::path named = box.file("named", "PRETTY_NAME='Fedora Linux 40'\n");
  const fs::path unnamed = box.file("unnamed", "NAME=Arch\n");
  const fs::path empty = box.file("empty", "PRETTY_NAME=\n");
  const fs::path missing = box.path() / "missing";
  struct Case {
    std::vector<fs::path> files;
    std::optional<std::string> version;
  };
  // A missing file is passed over, but the first one that exists ends the search even if it names
  // no version: {unnamed, named} gives nothing although the second file has a name. An empty
  // PRETTY_NAME counts as no name.
  const Case cases[] = {
      {{missing, named}, "Fedora Linux 40"},
      {{unnamed, named}, std::nullopt},
      {{empty}, std::nullopt},
      {{missing}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(report_os_version(c.files), c.version) << c.files.size();
}

TEST(DiagnosticsDue, Table) {
  FakeClock clock;  // 2026-01-01T00:00:00Z
  struct Case {
    std::optional<std::string> last;
    bool due;
  };
  // A stored time that cannot be read counts as due, so a damaged value cannot stop the reports
  // for good. The limit is a full 24 hours: one millisecond less is not due. Offsets are applied
  // first, so 01:00+01:00 is midnight UTC and exactly a day old.
  const Case cases[] = {
      {std::nullopt, true},
      {"gestern", true},
      {"2025-12-31T00:00:00", true},    // no zone: unreadable
      {"2025-12-31T00:00:00Z ", true},  // trailing text: unreadable
      {"2025-12-31T01:00:00Z", false},  // 23 hours
      {"2025-12-31T00:00:00.001Z", false},
      {"2025-12-31T00:00:00Z", true},  // exactly a day
      {"2025-12-31 00:00:00z", true},
      {"2025-12-31T01:00:00+01:00", true},
      {"2025-12-30T12:00:00Z", true},
      {"2026-01-02T00:00:00Z", false},  // in the future
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics_due(c.last, clock.wall_millis()), c.due) << c.last.value_or("(none)");
  }
}

// The fixture is not paired here, which leaves the core without a token although a client is set.
// The time of the last report must stay empty as well, or the next real report would be held back
// for a day.
TEST(SendDiagnostics, WithoutATokenSendsAndLogsNothing) {
  CoreFixture f;
  f.core().set_api(test_client());
  LogCapture log;
  send_diagnostics(f.core());
  EXPECT_TRUE(log.entries().empty());
  EXPECT_FALSE(f.core().store().lock()->settings.last_diagnostics_at);
}

TEST(ScheduledDiagnosticsWait, Table) {
  // The wait is what remains of 60 s since the last send: at 159.999 s it is 160 - 159.999 = 1 ms.
  // Much later it stays at zero and does not turn negative.
  const Instant last{100s};
  EXPECT_EQ(scheduled_diagnostics_wait(std::nullopt, Instant{100s}), 0ms);
  EXPECT_EQ(scheduled_diagnostics_wait(last, Instant{100s}), 60s);
  EXPECT_EQ(scheduled_diagnostics_wait(last, Instant{110s}), 50s);
  EXPECT_EQ(scheduled_diagnostics_wait(last, Instant{159'999ms}), 1ms);
  EXPECT_EQ(scheduled_diagnostics_wait(last, Instant{160s}), 0ms);
  EXPECT_EQ(scheduled_diagnostics_wait(last, Instant{900s}), 0ms);
}

TEST(ScheduleDiagnostics, RequestsWithinTheMinuteGiveOneSendAMinuteLater) {
  CoreFixture f;
  Core& core = f.core();
  // The channel carries the fake clock's time of each send, so one recv() checks both that a send
  // happened and when.
  Channel<Instant> sends(f.clock);
  Diagnostics diagnostics(core, [&](Core& c) {
    EXPECT_EQ(&c, &core);
    (void)sends.send(f.clock.now());
  });

  diagnostics.schedule();
  EXPECT_EQ(sends.recv(), Instant{0s});  // the first after a quiet time: at once

  // The five requests fall at 0, 2, 4, 6 and 8 s and the loop leaves the clock at 10 s. Another 50
  // s completes the minute since the first send, and all five are served by the one at 60 s.
  for (int i = 0; i < 5; ++i) {
    diagnostics.schedule();
    f.clock.advance(2s);
  }
  f.clock.advance(50s);
  EXPECT_EQ(sends.recv(), Instant{60s});

  // Quiet for two minutes: the next request sends at once, and nothing of
  // the five came in between.
  f.clock.advance(120s);
  diagnostics.schedule();
  EXPECT_EQ(sends.recv(), Instant{180s});
  EXPECT_EQ(sends.try_recv(), std::nullopt);

  // That send is remembered: a request 20 s after it waits out the rest of
  // its minute.
  f.clock.advance(20s);
  diagnostics.schedule();
  f.clock.advance(40s);
  EXPECT_EQ(sends.recv(), Instant{240s});
}

TEST(ScheduleDiagnostics, AWaitingSendEndsWithTheDiagnostics) {
  std::atomic<int> sent{0};
  // The callback refers to this channel and to the counter, so both are declared outside the block
  // and outlive the worker. The channel runs on the system clock because the fixture's clock
  // exists only inside the block.
  Channel<int> first(system_clock());
  {
    CoreFixture f;
    // Declared after the fixture, so it goes before the core.
    Diagnostics diagnostics(f.core(), [&](Core&) { (void)first.send(++sent); });
    diagnostics.schedule();
    ASSERT_EQ(first.recv(), 1);
    diagnostics.schedule();
    // Without this the block could end before the worker has begun to wait, and the test would not
    // show that a waiting send is dropped at destruction.
    f.clock.wait_for_sleepers(1);  // the second waits out its minute
  }
  EXPECT_EQ(sent.load(), 1);
}

}  // namespace
}  // namespace tessaro
