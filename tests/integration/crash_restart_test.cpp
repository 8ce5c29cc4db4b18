// The program killed with SIGKILL at arbitrary moments while it takes in and
// uploads a burst of PDFs, and started again, many times: nothing is lost and
// every file of the data folder still reads. One test aims its kills at the
// moments when the Store's batches are going to disk: while a burst of
// documents is being taken in.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/records_json.hpp"
#include "core/settings_json.hpp"
#include "core/store.hpp"
#include "dev-portal/dev_portal.hpp"
#include "runtime/sha256.hpp"
#include "support/pdf_fixture.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/test_seed.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// How often `part` stands in `text`.
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Pairs the program of the sandbox at `root` with the portal through a
// launch with the code; true once its log says so.
bool paired_from_launch(const fs::path& root, const test::EnvOverrides& env) {
  test::BackgroundProcess first(TESSARO_EXE_PATH, {"--pair", "K7PX-M3QD"}, env);
  return test::eventually([&] {
    return test::read_file(test::program_log_file(root)).find("paired from the command line") != std::string::npos;
  });
}

// A program's world: a sandbox with its own dev portal, started, and the
// folders the program needs; with `watch_downloads` its settings.json asks
// for Downloads, which is there.
struct World {
  explicit World(bool watch_downloads = true) {
    portal.start();
    env = test::program_env(box.path(), portal.base_url());  // the port is known once it runs
    fs::create_directories(box.path() / "tmp");
    fs::create_directories(data);
    if (watch_downloads) {
      fs::create_directories(downloads);
      std::ofstream(data / "settings.json") << R"({"optionalFolders": ["downloads"]})";
    } else {
      fs::create_directories(box.path() / "home");
    }
  }

  static dev::DevPortalOptions portal_options() {
    dev::DevPortalOptions o;
    o.pairing_code = "K7PXM3QD";
    return o;
  }

  [[nodiscard]] bool paired() const { return paired_from_launch(box.path(), env); }
  [[nodiscard]] std::string log() const { return test::read_file(test::program_log_file(box.path())); }
  [[nodiscard]] std::size_t count_in_log(std::string_view what) const { return count_of(log(), what); }

  test::Sandbox box;
  dev::DevPortal portal{portal_options()};
  const fs::path downloads = box.path() / "home" / "Downloads";
  const fs::path data = test::program_data_dir(box.path());
  test::EnvOverrides env;
};

// Hears the temporary files of the write protocol ("x.json.tmp") being
// written in one folder.
class TempFileWatch {
 public:
  explicit TempFileWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) (void)::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE);
  }
  ~TempFileWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  TempFileWatch(const TempFileWatch&) = delete;
  TempFileWatch& operator=(const TempFileWatch&) = delete;

  // True once `n` temporary files were written since the watch began;
  // false after `seconds` without them.
  [[nodiscard]] bool wait_for_writes(int n, double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int seen = 0;
    alignas(inotify_event) char buffer[4096];
    while (seen < n && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name).ends_with(".json.tmp")) ++seen;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen >= n;
  }

 private:
  int fd_;
};

TEST(CrashRestart, EveryTravelDocumentArrivesOrStaysQueuedAndEveryFileReads) {
  World w;
  ASSERT_TRUE(w.paired());

  // The kill moments are drawn; TESSARO_TEST_SEED replays a failed run's.
  const std::uint32_t seed = test::test_seed();
  SCOPED_TRACE(std::string(test::kSeedVariable) + "=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<std::string> expected;
  int written = 0;
  // Files saved before a start's watch is up are never announced, by
  // design; each round waits for its start's "watching" line first.
  const auto starts_watching = [&] { return count_of(w.log(), "watching "); };
  for (int round = 0; round < 8; ++round) {
    const std::size_t before = starts_watching();
    auto program = std::make_unique<test::BackgroundProcess>(TESSARO_EXE_PATH, std::vector<std::string>{}, w.env);
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(test::eventually([&] { return starts_watching() > before; })) << w.log();
    for (int i = 0; i < 3; ++i, ++written) {
      const std::string bytes =
          test::make_pdf({{"Reisebüro Sonnenschein", "Buchungsbestätigung Nr. " + std::to_string(70000 + written),
                           "Flug nach Lissabon, Hotel mit Frühstück"}},
                         test::PdfLayout{0, 4096});
      expected.insert(sha256_hex(bytes));
      const fs::path target = w.downloads / ("Reise-" + std::to_string(written) + ".pdf");
      { std::ofstream(target.string() + ".part", std::ios::binary) << bytes; }
      fs::rename(target.string() + ".part", target);
    }
    // Somewhere between the settle and the upload of this round's files.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + random() % 2500));
    program->kill_now();
  }

  // A last run that is left alone until the queue is empty.
  test::BackgroundProcess last(TESSARO_EXE_PATH, {}, w.env);
  const auto uploaded = [&] {
    std::set<std::string> got;
    for (const auto& r : w.portal.requests_to("POST", "/api/tessaro/v1/documents")) {
      for (const auto& key : expected) {
        if (r.body.find("\r\n\r\n" + key + "\r\n") != std::string::npos) got.insert(key);
      }
    }
    return got;
  };
  // What the program took in (its seen keys) reaches the portal or stays
  // queued with its outbox file; a file it never got to announce before a
  // kill is still in Downloads and simply not taken.
  const auto taken = [&] {
    auto seen = read_json<std::vector<std::string>>(test::read_file(w.data / "seen.json"));
    return seen.ok() ? std::set<std::string>(seen->begin(), seen->end()) : std::set<std::string>{};
  };
  const auto queued = [&] {
    std::set<std::string> keys;
    auto queue = read_json<std::vector<QueueItem>>(test::read_file(w.data / "queue.json"));
    if (queue.ok()) {
      for (const auto& item : *queue) keys.insert(item.sha256);
    }
    return keys;
  };
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto got = uploaded();
        for (const auto& key : taken()) {
          if (!got.count(key)) return false;
        }
        return !taken().empty();
      },
      60))
      << w.log();
  (void)last.stop();
  EXPECT_FALSE(uploaded().empty());
  const auto got = uploaded();
  const auto waiting = queued();
  for (const auto& key : taken()) EXPECT_TRUE(got.count(key) || waiting.count(key)) << key;

  // Every file of the data folder reads with the program's own readers.
  for (const char* name : {"queue.json", "activity.json", "skipped.json", "seen.json", "settings.json"}) {
    if (!fs::exists(w.data / name)) continue;
    const std::string text = test::read_file(w.data / name);
    auto tree = parse_json_tree(text);
    EXPECT_TRUE(tree.ok()) << name << ": " << (tree.ok() ? "" : tree.error().detail);
  }
  EXPECT_TRUE(read_json<std::vector<ActivityItem>>(test::read_file(w.data / "activity.json")).ok());
  EXPECT_TRUE(read_json<Settings>(test::read_file(w.data / "settings.json")).ok());
  auto queue = read_json<std::vector<QueueItem>>(test::read_file(w.data / "queue.json"));
  ASSERT_TRUE(queue.ok());
  for (const auto& item : *queue) EXPECT_TRUE(fs::exists(w.data / "outbox" / item.file)) << item.file;
}

// What a killed or stopped program never got to see: PDFs saved while it
// was not running, and outbox files whose queue.json was damaged (their
// keys still seen, so the same document dropped again would end as
// "already handled"). The next start takes the first in and lets go of
// the second, so the document can come again.
TEST(CrashRestart, WhatCameWhileTheProgramWasNotRunningIsTakenInAtTheNextStart) {
  World w;
  ASSERT_TRUE(w.paired());

  const auto travel_pdf = [](int n) {
    return test::make_pdf({{"Reisebüro Sonnenschein", "Buchungsbestätigung Nr. " + std::to_string(80000 + n),
                            "Flug nach Lissabon, Hotel mit Frühstück"}},
                          test::PdfLayout{0, 4096});
  };
  const auto uploaded = [&](const std::string& key) {
    for (const auto& r : w.portal.requests_to("POST", "/api/tessaro/v1/documents")) {
      if (r.body.find("\r\n\r\n" + key + "\r\n") != std::string::npos) return true;
    }
    return false;
  };

  // Saved while nothing ran.
  std::vector<std::string> keys;
  for (int n = 0; n < 3; ++n) {
    const std::string bytes = travel_pdf(n);
    keys.push_back(sha256_hex(bytes));
    std::ofstream(w.downloads / ("Reise-" + std::to_string(n) + ".pdf"), std::ios::binary) << bytes;
  }
  // A document queued before queue.json was damaged: its outbox copy and
  // its seen key are there, no item names it. Its original is no longer in
  // a watched folder.
  const std::string stranded = travel_pdf(9);
  const std::string stranded_key = sha256_hex(stranded);
  fs::create_directories(w.data / "outbox");
  std::ofstream(w.data / "outbox" / (stranded_key + ".pdf"), std::ios::binary) << stranded;
  { std::ofstream(w.data / "queue.json") << "[{"; }
  { std::ofstream(w.data / "seen.json") << "[\"" << stranded_key << "\"]"; }
  fs::create_directories(w.data / "work");
  std::ofstream(w.data / "work" / "0b7c1e52-5f0e-4d2a-9a57-2a1c0f4e9d11.txt") << "Familie Meier, Lissabon";

  {
    test::BackgroundProcess program(TESSARO_EXE_PATH, {}, w.env);
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(test::eventually(
        [&] { return std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return uploaded(k); }); }, 60))
        << w.log();
    EXPECT_FALSE(fs::exists(w.data / "outbox" / (stranded_key + ".pdf")));
    EXPECT_FALSE(fs::exists(w.data / "work" / "0b7c1e52-5f0e-4d2a-9a57-2a1c0f4e9d11.txt"));
    EXPECT_FALSE(uploaded(stranded_key));

    // Dropped again, it is a new document, not "already handled".
    std::ofstream(w.downloads / "Reise-9.pdf.part", std::ios::binary) << stranded;
    fs::rename(w.downloads / "Reise-9.pdf.part", w.downloads / "Reise-9.pdf");
    EXPECT_TRUE(test::eventually([&] { return uploaded(stranded_key); }, 60)) << w.log();
    (void)program.stop();
  }
}

// Each round drops a burst of documents at once and kills the program a
// drawn moment after it began to take them in, so the kill falls among the
// batches of many intakes and uploads; a kill between the writes of one
// batch must leave files that read and a queue that still names every
// document taken in but not sent.
TEST(CrashRestart, KilledWhileBatchesAreWrittenLosesNoDocumentAndLeavesStrictFiles) {
  World w;
  const fs::path staged = w.box.path() / "staged";
  fs::create_directories(staged);

  ASSERT_TRUE(w.paired());

  const std::uint32_t seed = test::test_seed();
  SCOPED_TRACE(std::string(test::kSeedVariable) + "=" + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kRounds = 6, kBurst = 24;
  std::set<std::string> expected;
  int written = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t watching_before = w.count_in_log("watching ");
    auto program = std::make_unique<test::BackgroundProcess>(TESSARO_EXE_PATH, std::vector<std::string>{}, w.env);
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(test::eventually([&] { return w.count_in_log("watching ") > watching_before; })) << w.log();
    // Made beforehand and moved in at once: a burst the settle loop hands
    // to the intakes together.
    std::vector<std::string> names;
    for (int i = 0; i < kBurst; ++i, ++written) {
      const std::string bytes =
          test::make_pdf({{"Reisebüro Sonnenschein", "Buchungsbestätigung Nr. " + std::to_string(80000 + written),
                           "Flug nach Lissabon, Hotel mit Frühstück"}},
                         test::PdfLayout{0, 4096});
      expected.insert(sha256_hex(bytes));
      names.push_back("Schub-" + std::to_string(written) + ".pdf");
      std::ofstream(staged / names.back(), std::ios::binary) << bytes;
    }
    const std::size_t recognised_before = w.count_in_log("recognised (");
    for (const auto& name : names) fs::rename(staged / name, w.downloads / name);
    // The first document recognised: batches are under way from here on.
    // The kill follows the drawn n-th temporary file a batch writes at
    // once, so it falls inside a batch: between a file's write, its sync,
    // its rename and the next file's.
    const TempFileWatch batches(w.data);
    ASSERT_TRUE(test::eventually([&] { return w.count_in_log("recognised (") > recognised_before; }, 30)) << w.log();
    (void)batches.wait_for_writes(1 + static_cast<int>(random() % 30), 10.0);
    program->kill_now();
  }

  // Left alone until everything it took in has arrived; the files a kill
  // came before are taken in by this start or stay in Downloads.
  test::BackgroundProcess last(TESSARO_EXE_PATH, {}, w.env);
  const auto uploaded = [&] {
    std::set<std::string> got;
    for (const auto& r : w.portal.requests_to("POST", "/api/tessaro/v1/documents")) {
      for (const auto& key : expected) {
        if (r.body.find("\r\n\r\n" + key + "\r\n") != std::string::npos) got.insert(key);
      }
    }
    return got;
  };
  const auto taken = [&] {
    auto seen = read_json<std::vector<std::string>>(test::read_file(w.data / "seen.json"));
    return seen.ok() ? std::set<std::string>(seen->begin(), seen->end()) : std::set<std::string>{};
  };
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto got = uploaded();
        const auto keys = taken();
        return !keys.empty() && std::all_of(keys.begin(), keys.end(), [&](const auto& k) { return got.count(k); });
      },
      90))
      << w.log();
  (void)last.stop();

  // Taken in means sent or still queued with its copy; and every file
  // reads strictly with the program's own readers.
  const auto got = uploaded();
  auto queue = read_json<std::vector<QueueItem>>(test::read_file(w.data / "queue.json"));
  ASSERT_TRUE(queue.ok()) << queue.error().detail;
  std::set<std::string> waiting;
  for (const auto& item : *queue) {
    waiting.insert(item.sha256);
    EXPECT_TRUE(fs::exists(w.data / "outbox" / item.file)) << item.file;
  }
  for (const auto& key : taken()) EXPECT_TRUE(got.count(key) || waiting.count(key)) << key;
  EXPECT_FALSE(got.empty()) << "the rounds took documents in";
  EXPECT_TRUE(read_json<std::vector<std::string>>(test::read_file(w.data / "seen.json")).ok());
  EXPECT_TRUE(read_json<std::vector<ActivityItem>>(test::read_file(w.data / "activity.json")).ok());
  EXPECT_TRUE(read_json<Settings>(test::read_file(w.data / "settings.json")).ok());
  if (fs::exists(w.data / "skipped.json")) {
    EXPECT_TRUE(read_json<std::vector<SkippedItem>>(test::read_file(w.data / "skipped.json")).ok());
  }
  for (const auto& e : fs::directory_iterator(w.data)) {
    EXPECT_NE(e.path().extension(), ".bad") << e.path().filename() << ": a file was set aside after a kill";
  }
}

// A settings.json that cannot be read (cut short, or no object at all)
// loses the agency but keeps the device token; the first status answer
// brings the agency back, and the documents that were queued go at once,
// without waiting for a new one to be queued.
TEST(CrashRestart, AfterADamagedSettingsFileTheQueuedDocumentsGoOnceThePortalAnswers) {
  for (const std::string damaged : {R"({"agency": {"name": "Reis)", "[]"}) {
    SCOPED_TRACE(damaged);
    World w(false);
    ASSERT_TRUE(w.paired());

    // Queued while the portal could not be reached, then settings.json was damaged.
    std::vector<QueueItem> queue;
    fs::create_directories(w.data / "outbox");
    for (int n = 0; n < 3; ++n) {
      const std::string bytes =
          test::make_pdf({{"Reisebüro Sonnenschein", "Buchungsbestätigung Nr. " + std::to_string(70000 + n)}},
                         test::PdfLayout{0, 4096});
      QueueItem item;
      item.id = "6f1c2a4e-0b7d-4c3e-9a21-00000000000" + std::to_string(n);
      item.sha256 = sha256_hex(bytes);
      item.file_name = "Reise-" + std::to_string(n) + ".pdf";
      item.origin = "downloads";
      item.detected_at = "2026-01-01T08:00:00Z";
      item.file = item.sha256 + ".pdf";
      std::ofstream(w.data / "outbox" / item.file, std::ios::binary) << bytes;
      queue.push_back(item);
    }
    { std::ofstream(w.data / "queue.json") << write_json_pretty(queue); }
    { std::ofstream(w.data / "settings.json") << damaged; }
    w.portal.clear_requests();

    test::BackgroundProcess program(TESSARO_EXE_PATH, {}, w.env);
    ASSERT_TRUE(program.started());
    const auto all_sent = [&] {
      const auto uploads = w.portal.requests_to("POST", "/api/tessaro/v1/documents");
      return std::all_of(queue.begin(), queue.end(), [&](const QueueItem& item) {
        return std::any_of(uploads.begin(), uploads.end(), [&](const dev::RecordedRequest& r) {
          return r.body.find("\r\n\r\n" + item.sha256 + "\r\n") != std::string::npos;
        });
      });
    };
    EXPECT_TRUE(test::eventually(all_sent, 60)) << w.log();
    EXPECT_TRUE(fs::exists(w.data / "settings.json.bad"));
    (void)program.stop();
  }
}

// An orderly end (SIGTERM, as a quit ends the main loop) writes what no
// batch has carried yet: a postponed upload's due time goes with the next
// write of queue.json only, and without the flush the next start would try
// the document at once and count its attempts from the old number.
TEST(OrderlyEnd, APostponementThatNoOtherWriteCarriedIsOnDiskAfterTheProgramEnds) {
  World w;
  ASSERT_TRUE(w.paired());

  // Tried before, due now; the portal is gone, so the next try is postponed.
  const std::string bytes =
      test::make_pdf({{"Reisebüro Sonnenschein", "Buchungsbestätigung Nr. 71234"}}, test::PdfLayout{0, 4096});
  QueueItem item;
  item.id = "6f1c2a4e-0b7d-4c3e-9a21-000000000001";
  item.sha256 = sha256_hex(bytes);
  item.file_name = "Reise.pdf";
  item.origin = "downloads";
  item.detected_at = "2026-01-01T08:00:00Z";
  item.file = item.sha256 + ".pdf";
  item.attempts = 1;
  fs::create_directories(w.data / "outbox");
  std::ofstream(w.data / "outbox" / item.file, std::ios::binary) << bytes;
  { std::ofstream(w.data / "queue.json") << write_json_pretty(std::vector<QueueItem>{item}); }
  w.portal.stop();

  const std::size_t watching_before = w.count_in_log(" folders, ");
  test::BackgroundProcess program(TESSARO_EXE_PATH, {}, w.env);
  ASSERT_TRUE(program.started());
  // A new document wakes the upload worker, whatever the start has done.
  ASSERT_TRUE(test::eventually([&] { return w.count_in_log(" folders, ") > watching_before; })) << w.log();
  {
    const std::string other = test::make_pdf(
        {{"Reisebüro Sonnenschein", "Buchungsbestätigung Nr. 71235", "Flug nach Lissabon, Hotel mit Frühstück"}},
        test::PdfLayout{0, 4096});
    std::ofstream(w.downloads / "Neu.pdf.part", std::ios::binary) << other;
    fs::rename(w.downloads / "Neu.pdf.part", w.downloads / "Neu.pdf");
  }
  const std::string postponed = "upload of " + item.sha256.substr(0, 12) + " postponed";
  ASSERT_TRUE(test::eventually([&] { return w.log().find(postponed) != std::string::npos; }, 60)) << w.log();
  (void)program.stop();

  auto queue = read_json<std::vector<QueueItem>>(test::read_file(w.data / "queue.json"));
  ASSERT_TRUE(queue.ok());
  const auto tried = std::find_if(queue->begin(), queue->end(), [&](const QueueItem& q) { return q.id == item.id; });
  ASSERT_NE(tried, queue->end());
  EXPECT_EQ(tried->attempts, 2u);
  EXPECT_GT(tried->next_attempt_at, 0);
}

}  // namespace
}  // namespace tessaro
