// When and in which order an intake's changes reach the disk: the outbox
// copy before the queue that names it, one batch per run, no permit held
// while the run waits for the disk; and which folder the intake takes a
// watched folder's link to be.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "core/watched_folders.hpp"
#include "pipeline/intake/intake.hpp"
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

  IntakeOutcome take_in(const fs::path& path) {
    IntakeOptions o;
    o.extract = [](const fs::path&, const fs::path&) { return ExtractOutcome::success(std::string(kTravelText)); };
    return intake_file(fx_.core(), path, DocumentOrigin::WatchedFolder, o);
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

}  // namespace
}  // namespace tessaro
