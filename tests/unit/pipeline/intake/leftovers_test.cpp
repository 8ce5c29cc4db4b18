#include "pipeline/intake/leftovers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/lists.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"
#include "core/store.hpp"
#include "support/core_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

const std::string kQueuedKey(64, 'a');
const std::string kStrandedKey(64, 'b');
const std::string kSentKey(64, 'c');  // seen, sent long ago: no outbox file

// A data folder as a run that was killed leaves it: one queued document,
// one outbox file that no item names (queue.json was damaged), working
// copies and a text worker's output file.
class Leftovers : public ::testing::Test {
 protected:
  Leftovers() {
    (void)f.sandbox.file("outbox/" + kQueuedKey + ".pdf", "%PDF-1.4 queued");
    (void)f.sandbox.file("outbox/" + kStrandedKey + ".pdf", "%PDF-1.4 stranded");
    (void)f.sandbox.file("outbox/notes.txt", "not ours to judge");
    (void)f.sandbox.file("work/" + kStrandedKey + ".pdf", "%PDF-1.4 copy");
    (void)f.sandbox.file("work/0b7c1e52-5f0e-4d2a-9a57-2a1c0f4e9d11.txt", "Buchungsbestätigung Familie Meier");
    auto store = f.core().store().lock();
    QueueItem item;
    item.id = "q1";
    item.sha256 = kQueuedKey;
    item.file = kQueuedKey + ".pdf";
    store->queue.push_back(item);
    save_queue(*store);
    for (const auto* key : {&kSentKey, &kQueuedKey, &kStrandedKey}) remember_seen(*store, *key);
  }

  test::CoreFixture f;
  LogCapture log;
};

TEST_F(Leftovers, WorkIsEmptiedAndAStrandedOutboxFileGivesUpItsSeenKey) {
  const LeftoversCleared cleared = clean_up_leftovers(f.core());
  EXPECT_EQ(cleared.work_entries, 2u);
  EXPECT_EQ(cleared.stranded_outbox, 1u);

  const fs::path data = f.sandbox.path();
  EXPECT_TRUE(fs::is_directory(data / "work"));
  EXPECT_TRUE(fs::is_empty(data / "work"));
  EXPECT_TRUE(fs::exists(data / "outbox" / (kQueuedKey + ".pdf")));
  EXPECT_FALSE(fs::exists(data / "outbox" / (kStrandedKey + ".pdf")));
  EXPECT_TRUE(fs::exists(data / "outbox" / "notes.txt"));

  // The same document dropped again is new again; the others stay handled.
  {
    auto store = f.core().store().lock();
    EXPECT_FALSE(store->seen_set.contains(kStrandedKey));
    EXPECT_TRUE(store->seen_set.contains(kQueuedKey));
    EXPECT_TRUE(store->seen_set.contains(kSentKey));
    EXPECT_EQ(store->seen, (std::deque<std::string>{kSentKey, kQueuedKey}));
  }
  auto on_disk = read_json<std::vector<std::string>>(test::read_file(data / "seen.json"));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(*on_disk, (std::vector<std::string>{kSentKey, kQueuedKey}));
  EXPECT_TRUE(log.contains(LogLevel::Info, "left from an earlier run: 2 files in work removed, 1 outbox files"));
}

TEST_F(Leftovers, ATidyDataFolderIsLeftAsItIs) {
  (void)clean_up_leftovers(f.core());
  LogCapture again;
  const LeftoversCleared cleared = clean_up_leftovers(f.core());
  EXPECT_EQ(cleared.work_entries, 0u);
  EXPECT_EQ(cleared.stranded_outbox, 0u);
  EXPECT_FALSE(again.contains(LogLevel::Info, "left from an earlier run"));
  EXPECT_EQ(f.core().store().lock()->seen.size(), 2u);
}

// A batch writes queue.json before seen.json: a kill between the two leaves
// queued documents whose keys are not seen. They are remembered as seen,
// after those seen already, and seen.json says so.
TEST_F(Leftovers, AQueuedKeyThatIsNotSeenIsRememberedAsSeen) {
  const std::string unseen_key(64, 'd');
  {
    auto store = f.core().store().lock();
    QueueItem item;
    item.id = "q2";
    item.sha256 = unseen_key;
    item.file = unseen_key + ".pdf";
    store->queue.push_back(item);
    save_queue(*store);
  }
  (void)f.sandbox.file("outbox/" + unseen_key + ".pdf", "%PDF-1.4 queued, not seen");

  const LeftoversCleared cleared = clean_up_leftovers(f.core());
  EXPECT_EQ(cleared.queued_unseen, 1u);
  EXPECT_TRUE(fs::exists(f.sandbox.path() / "outbox" / (unseen_key + ".pdf")));
  const std::deque<std::string> expected{kSentKey, kQueuedKey, unseen_key};
  EXPECT_EQ(f.core().store().lock()->seen, expected);
  EXPECT_TRUE(f.core().store().lock()->seen_set.contains(unseen_key));
  auto on_disk = read_json<std::vector<std::string>>(test::read_file(f.sandbox.path() / "seen.json"));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(*on_disk, std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_TRUE(log.contains(LogLevel::Info, ", 1 queued documents not yet marked seen"));

  // Nothing left to put right the next time.
  EXPECT_EQ(clean_up_leftovers(f.core()).queued_unseen, 0u);
}

TEST(ClearWorkFolder, AMissingFolderIsNoFailure) {
  test::Sandbox box;
  EXPECT_EQ(clear_work_folder(box.path() / "work"), 0u);
}

}  // namespace
}  // namespace tessaro
