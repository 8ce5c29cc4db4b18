// When and in which order an intake's changes reach the disk: the outbox
// copy before the queue that names it, one batch per run, no permit held
// while the run waits for the disk; and which folder the intake takes a
// watched folder's link to be.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/lists.hpp"
#include "core/records_json.hpp"
#include "core/store.hpp"
#include "core/watched_folders.hpp"
#include "pipeline/intake/intake.hpp"
#include "pipeline/intake/leftovers.hpp"
#include "pipeline/upload/queue.hpp"
#include "runtime/sha256.hpp"
#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTravelText = "Buchungsbestätigung\nHotel Seeblick, 7 Nächte\nReisebüro Sonnenschein\n";

std::string pdf_bytes(std::string_view tag) {
  std::string bytes = "%PDF-1.7\n% ";
  bytes += tag;
  bytes += '\n';
  bytes.append(2'048 - bytes.size(), ' ');
  return bytes;
}

// A paired core watching the own folder "Eingang", reached through the
// link "Eingang-Link" when a test lists that instead; every extraction
// answers a travel document of this agency.
class IntakeWrites : public ::testing::Test {
 protected:
  IntakeWrites() {
    fs::create_directories(folder_);
    fx_.pair();
    auto store = fx_.core().store().lock();
    store->settings.markers.agency = {"Reisebüro Sonnenschein"};
    store->settings.watch_folders = {folder_.string()};
  }
  ~IntakeWrites() override { store_detail::observe_syncs({}); }

  fs::path drop(std::string_view name, std::string_view tag) {
    const fs::path p = folder_ / name;
    std::ofstream(p, std::ios::binary) << pdf_bytes(tag);
    return p;
  }

  IntakeOutcome take_in(const fs::path& path, AfterDisk* after_disk = nullptr) {
    return take_in_on(fx_.core(), path, after_disk);
  }
  static IntakeOutcome take_in_on(Core& core, const fs::path& path, AfterDisk* after_disk = nullptr) {
    IntakeOptions o;
    o.extract = [](const fs::path&, const fs::path&) { return ExtractOutcome::success(std::string(kTravelText)); };
    o.after_disk = after_disk;
    return intake_file(core, path, DocumentOrigin::WatchedFolder, o);
  }

  test::CoreFixture fx_;
  fs::path folder_ = fx_.sandbox.path() / "disk" / "Eingang";
};

TEST_F(IntakeWrites, TheCopyIsOnDiskBeforeTheQueueNamesItAndNoPermitIsHeldWhileWriting) {
  struct Sync {
    fs::path path;
    int permits_free;
  };
  std::mutex m;
  std::vector<Sync> syncs;
  Permit& permits = fx_.core().intake_permits();
  store_detail::observe_syncs([&](const fs::path& p) {
    const std::lock_guard held(m);
    syncs.push_back(Sync{p, permits.available()});
  });
  const std::uint64_t batches_before = fx_.core().store().batches();

  const fs::path path = drop("Reise.pdf", "a");
  const std::string key = sha256_hex(pdf_bytes("a"));
  ASSERT_EQ(take_in(path).end, IntakeEnd::Accepted);

  const fs::path data = fx_.core().data_dir();
  const std::vector<fs::path> expected = {
      data / "outbox" / (key + ".pdf"),  // the copy's bytes
      data / "outbox",                   // its name
      data / "queue.json.tmp",           // then the queue that names it
      data / "seen.json.tmp",            // and only after the queue, the key
      data / "activity.json.tmp",
      data / "settings.json.tmp",
      data,  // the renames
  };
  std::vector<fs::path> paths;
  for (const Sync& s : syncs) {
    paths.push_back(s.path);
    EXPECT_EQ(s.permits_free, 2) << s.path << " synced while the run held its permit";
  }
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(fx_.core().store().batches() - batches_before, 1u) << "one batch for the whole run";
}

// The watch rebuild found the link's folder; the intake matches a file of
// that folder against it without following the link again. After the link
// is turned elsewhere, the next rebuild sees the change.
TEST_F(IntakeWrites, AFolderListedThroughALinkIsTheOneFoundAtTheLatestRebuild) {
  const fs::path link = fx_.sandbox.path() / "disk" / "Eingang-Link";
  const fs::path other = fx_.sandbox.path() / "disk" / "Anderswo";
  fs::create_directories(other);
  fs::create_directory_symlink(folder_, link);
  fx_.core().store().lock()->settings.watch_folders = {link.string()};
  note_watch_rebuild(fx_.core(), enabled_watch_folders(fx_.core()));

  fs::remove(link);
  fs::create_directory_symlink(other, link);
  EXPECT_EQ(take_in(drop("Reise.pdf", "a")).end, IntakeEnd::Accepted) << "matched as resolved at the rebuild";

  note_watch_rebuild(fx_.core(), enabled_watch_folders(fx_.core()));
  const IntakeOutcome later = take_in(drop("Reise-2.pdf", "b"));
  EXPECT_EQ(later.end, IntakeEnd::Dropped);
  EXPECT_EQ(later.text, "folder not watched");
}

// A folder that did not resolve at the rebuild (it was not there yet) is
// resolved when a file arrives, rather than never matching.
TEST_F(IntakeWrites, AFolderThatDidNotResolveAtTheRebuildIsResolvedWhenAFileArrives) {
  const fs::path link = fx_.sandbox.path() / "disk" / "Eingang-Link";
  fx_.core().store().lock()->settings.watch_folders = {link.string()};
  note_watch_rebuild(fx_.core(), enabled_watch_folders(fx_.core()));
  fs::create_directory_symlink(folder_, link);
  EXPECT_EQ(take_in(drop("Reise.pdf", "a")).end, IntakeEnd::Accepted);
}

// An intake that leaves its wait to the AfterDisk returns before its batch
// is written, and yet nothing is announced before queue.json holding the
// document is on disk, and seen.json follows queue.json.
TEST_F(IntakeWrites, AnIntakeThatDoesNotWaitAnnouncesItsDocumentOnlyOnceTheQueueHoldingItIsOnDisk) {
  const fs::path data = fx_.core().data_dir();
  const fs::path path = drop("Reise.pdf", "a");
  const std::string key = sha256_hex(pdf_bytes("a"));
  const auto queued_on_disk = [&] {
    const auto queue = load_json(data / "queue.json", std::vector<QueueItem>{});
    return std::any_of(queue.begin(), queue.end(), [&](const QueueItem& q) { return q.sha256 == key; });
  };
  struct Sync {
    std::string name;
    bool queued_on_disk;
    std::size_t wake_ups;
    std::size_t events;
  };
  std::mutex m;
  std::vector<Sync> syncs;
  std::atomic<bool> returned{false};
  std::atomic<bool> waited_for_the_batch{false};
  store_detail::observe_syncs([&](const fs::path& p) {
    // The batch goes no further until the intake has returned: an intake
    // that waited for it would never return. The bound only ends a broken
    // run instead of hanging it. The copy's own sync is the intake's.
    if (p.filename() != key + ".pdf") {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!returned && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      if (!returned) waited_for_the_batch = true;
    }
    const std::lock_guard held(m);
    syncs.push_back(Sync{p.filename().string(), queued_on_disk(), fx_.events.count("wake_upload_worker"),
                         fx_.shell.events().size()});
  });
  fx_.shell.clear_events();
  AfterDisk after(fx_.core().store());
  after.start();

  EXPECT_EQ(take_in(path, &after).end, IntakeEnd::Accepted);
  returned = true;
  after.stop();
  store_detail::observe_syncs({});

  EXPECT_FALSE(waited_for_the_batch) << "the intake waited for its batch";
  std::vector<std::string> names;
  for (const Sync& s : syncs) {
    names.push_back(s.name);
    EXPECT_EQ(s.wake_ups, 0u) << "the upload worker was woken before " << s.name << " was synced";
    EXPECT_EQ(s.events, 0u) << "a page heard of the document before " << s.name << " was synced";
    if (s.name == "seen.json.tmp") {
      EXPECT_TRUE(s.queued_on_disk) << "seen.json before the queue holding the key";
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{key + ".pdf", "outbox", "queue.json.tmp", "seen.json.tmp",
                                             "activity.json.tmp", "settings.json.tmp", data.filename().string()}));
  EXPECT_TRUE(queued_on_disk());
  EXPECT_EQ(fx_.events.count("wake_upload_worker"), 1u);
  const auto events = fx_.shell.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.name == kActivityEvent; }));
}

// A document taken in while the batch of an uploaded one is being made:
// the upload's removal from the queue and the new document share one
// batch, and the program is killed right after that batch's queue.json was
// renamed. The next start queues the new document once, keeps the sent
// one handled (its copy was still in the outbox), and neither original,
// still in its folder, is taken in or sent again.
TEST_F(IntakeWrites, AKillAfterTheQueueIsRenamedLeavesEveryDocumentOnceAndNoneTwice) {
  const fs::path data = fx_.core().data_dir();
  const fs::path sent_path = drop("Gesendet.pdf", "sent");
  const std::string sent_key = sha256_hex(pdf_bytes("sent"));
  ASSERT_EQ(take_in(sent_path).end, IntakeEnd::Accepted);

  std::vector<std::string> uploaded;
  UploadWorkerOptions upload;
  upload.send = [&](Core&, const std::string&, const DocumentUpload& u) {
    uploaded.push_back(u.sha256);
    return ApiResult<DocumentResponse>(DocumentResponse{"created", std::nullopt, {}, std::nullopt});
  };
  UploadRecorder recorder(fx_.core());  // not started: the removal's wait is left to it
  UploadWorkerState state;
  state.recorder = &recorder;
  ASSERT_EQ(upload_pass(fx_.core(), state, upload), Millis::zero());
  ASSERT_EQ(uploaded, std::vector<std::string>{sent_key});

  // The disk as a kill leaves it: everything written and renamed so far.
  const fs::path image = fx_.sandbox.path() / ".." / (fx_.sandbox.path().filename().string() + "-image");
  std::atomic<bool> imaged{false};
  store_detail::observe_syncs([&](const fs::path& p) {
    if (p.filename() != "seen.json.tmp" || imaged.exchange(true)) return;
    fs::copy(data, image, fs::copy_options::recursive);
  });
  AfterDisk after(fx_.core().store());
  after.start();
  const fs::path new_path = drop("Neu.pdf", "new");
  const std::string new_key = sha256_hex(pdf_bytes("new"));
  ASSERT_EQ(take_in(new_path, &after).end, IntakeEnd::Accepted);
  after.stop();
  recorder.finish_all();
  store_detail::observe_syncs({});
  ASSERT_TRUE(imaged);

  // What the kill left: the queue without the sent document and with the
  // new one, seen.json and the outbox as before the batch.
  {
    const auto queue = load_json(image / "queue.json", std::vector<QueueItem>{});
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().sha256, new_key);
    const auto seen = load_json(image / "seen.json", std::vector<std::string>{});
    EXPECT_EQ(seen, std::vector<std::string>{sent_key});
    EXPECT_TRUE(fs::exists(image / "outbox" / (sent_key + ".pdf")));
  }

  test::CoreFixture again;
  fs::copy(image, again.sandbox.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove_all(image);
  again.pair();
  (void)clean_up_leftovers(again.core());
  {
    auto store = again.core().store().lock();
    ASSERT_EQ(store->queue.size(), 1u);
    EXPECT_EQ(store->queue.front().sha256, new_key);
    EXPECT_TRUE(store->seen_set.contains(sent_key)) << "the sent document would count as new";
    EXPECT_TRUE(store->seen_set.contains(new_key));
  }
  EXPECT_FALSE(fs::exists(again.sandbox.path() / "outbox" / (sent_key + ".pdf")));
  EXPECT_TRUE(fs::exists(again.sandbox.path() / "outbox" / (new_key + ".pdf")));

  // Both originals found again in the folder, as a start finds recent PDFs.
  for (const fs::path& original : {sent_path, new_path}) {
    const IntakeOutcome again_in = take_in_on(again.core(), original);
    EXPECT_EQ(again_in.end, IntakeEnd::Dropped) << original;
    EXPECT_EQ(again_in.text, "already handled") << original;
  }
  uploaded.clear();
  UploadWorkerState fresh;
  while (upload_pass(again.core(), fresh, upload)) {
  }
  EXPECT_EQ(uploaded, std::vector<std::string>{new_key});
  EXPECT_TRUE(again.core().store().lock()->queue.empty());
}

}  // namespace
}  // namespace tessaro
