#include "pipeline/intake/leftovers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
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

// An outbox copy that no queued item names, its key seen. With queue.json
// read at the start, the key was queued on disk (seen.json goes after it)
// and its item has left the queue since: the document was sent and a kill
// came before its copy was removed. The key stays, or the original, still
// in its folder, would be sent a second time. With queue.json damaged or
// missing, the item that named the copy is lost: the key goes, so the
// document can come again.
TEST(StrandedOutboxCopy, ItsKeyStaysSeenOnlyWhenTheQueueWasReadFromItsFile) {
  struct Case {
    const char* name;
    std::optional<std::string> queue_json;
    bool key_stays;
  };
  const Case cases[] = {
      {"queue.json read, empty", "[]", true},
      {"queue.json read, another document queued", std::nullopt, true},
      {"queue.json damaged", "[{", false},
      {"queue.json missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CoreFixture f;
    (void)f.sandbox.file("outbox/" + kStrandedKey + ".pdf", "%PDF-1.4 sent, not yet removed");
    (void)f.sandbox.file("seen.json", write_json_pretty(std::vector<std::string>{kSentKey, kStrandedKey}));
    if (c.queue_json) {
      (void)f.sandbox.file("queue.json", *c.queue_json);
    } else if (c.key_stays) {
      QueueItem item;
      item.id = "q1";
      item.sha256 = kQueuedKey;
      item.file = kQueuedKey + ".pdf";
      (void)f.sandbox.file("outbox/" + kQueuedKey + ".pdf", "%PDF-1.4 queued");
      (void)f.sandbox.file("queue.json", write_json_pretty(std::vector<QueueItem>{item}));
    }

    const LeftoversCleared cleared = clean_up_leftovers(f.core());
    EXPECT_EQ(cleared.stranded_outbox, 1u);
    EXPECT_FALSE(fs::exists(f.sandbox.path() / "outbox" / (kStrandedKey + ".pdf")));
    EXPECT_EQ(f.core().store().lock()->seen_set.contains(kStrandedKey), c.key_stays);
    EXPECT_TRUE(f.core().store().lock()->seen_set.contains(kSentKey));
    const auto on_disk = load_json(f.sandbox.path() / "seen.json", std::vector<std::string>{});
    EXPECT_EQ(std::find(on_disk.begin(), on_disk.end(), kStrandedKey) != on_disk.end(), c.key_stays);
  }
}

}  // namespace
}  // namespace tessaro
