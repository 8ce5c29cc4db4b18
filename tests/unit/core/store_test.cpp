/*
 * Checks the store's files in a real folder: how a value gets into its file, and what a load makes
 * of missing, damaged or odd content. The writing tests follow save_json by way of the ".tmp" file
 * and expect a failure to leave the old content and one log entry behind. The loading tests lay
 * out files, call load_store_files and compare three things: the returned Store, the log, and
 * whether a file was moved to its ".bad" name. Content that cannot be parsed is moved and logged,
 * while a file that cannot be opened or is no regular file stays in place without a word. At the
 * end, the queue's own text writer is held against the general JSON writer.
 */
#include "core/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/lists.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"
#include "core/settings_json.hpp"
#include "support/file_modes.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Does not follow a link, so the mode is that of the entry itself. The mask drops the file type
// but keeps the set-id and sticky bits, so an unexpected one fails the comparison. A missing path
// gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sorted, because a directory is listed in no particular order. Folders are included, but not what
// they contain.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Root passes every permission check, and CI runs the tests as root: the
// Store's open is replaced instead, failing as a read-only folder or a file
// without read permission makes it fail for everyone else.
class OpenDenied {
 public:
  // Opens of files named `name` fail with EACCES; every other open is real.
  explicit OpenDenied(std::string_view name) {
    // The name has to be in place before the replacement is, since open_unless_denied reads it on
    // every call.
    denied_name() = name;
    store_detail::replace_open(&open_unless_denied);
  }
  // Runs as well when a test leaves the scope early, so the replacement does not reach into the
  // next test.
  ~OpenDenied() { store_detail::replace_open(nullptr); }
  // The destructor of a copy would end the replacement while the original is still meant to hold.
  OpenDenied(const OpenDenied&) = delete;
  OpenDenied& operator=(const OpenDenied&) = delete;

 private:
  // The replacement is a plain function without an object to ask, so the name lives in a static.
  // All instances share it, so only one may exist at a time.
  static std::string& denied_name() {
    static std::string name;
    return name;
  }
  static int open_unless_denied(const char* path, int flags, mode_t mode) {
    // Only the last part of the path is compared, so "settings.json.tmp" does not affect opens of
    // "settings.json". errno is set as the real call would set it, because the error text in the
    // log comes from it.
    if (fs::path(path).filename().string() == denied_name()) {
      errno = EACCES;
      return -1;
    }
    return ::open(path, flags, mode);
  }
};

class StoreFiles : public ::testing::Test {
 protected:
  test::Sandbox box;
  LogCapture log;
  // Keeps its keys in the order given here, so that the written text can be compared as a whole.
  const OrderedJson value = OrderedJson{{"paused", true}, {"watchFolders", OrderedJson::array({"/a"})}};

  [[nodiscard]] fs::path at(std::string_view name) const { return box.path() / name; }

  // Exactly one entry is allowed, so a second message about the temporary file would fail too. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  void expect_one_write_error(std::string_view errno_text) const {
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::Error);
    EXPECT_EQ(entries[0].target, log_target::kStore);
    EXPECT_EQ(entries[0].message, "could not write settings.json: " + std::string(errno_text));
  }
};

// ---- write protocol ----

TEST_F(StoreFiles, WritesThePrettyTextWithoutFinalNewlineAndNoTemporaryLeft) {
  // Longer than the new text, so that any rest of it would show if the file were overwritten in
  // place.
  box.file("settings.json", "old content that is longer than the new one ......................................");
  save_json(at("settings.json"), value);
  const std::string text = test::read_file(at("settings.json"));
  EXPECT_EQ(text, "{\n  \"paused\": true,\n  \"watchFolders\": [\n    \"/a\"\n  ]\n}");
  EXPECT_FALSE(fs::exists(at("settings.json.tmp")));
  // Also finds a leftover with a name other than the expected ".tmp".
  EXPECT_EQ(names_in(box.path()), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(StoreFiles, FileIsPrivateWhateverTheUmask) {
  // A umask of 0 takes no bits away, so 0600 can only come from the mode the writer itself sets.
  const test::ScopedUmask open_umask(0);
  save_json(at("activity.json"), OrderedJson::array());
  EXPECT_EQ(mode_of(at("activity.json")), 0600u);
}

TEST_F(StoreFiles, OldTemporaryFileIsTruncatedAndMadePrivate) {
  const test::ScopedUmask open_umask(0);
  const auto tmp = box.file("settings.json.tmp", std::string(4096, 'x'));
  // The mode given to open counts only when the file is created. This one exists and is readable
  // by all, so its mode has to be changed separately, or the finished file would inherit 0644.
  ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
  save_json(at("settings.json"), value);
  EXPECT_EQ(mode_of(at("settings.json")), 0600u);
  // The 4096 old bytes are more than the new text needs, so without truncation some would remain
  // after it.
  EXPECT_EQ(test::read_file(at("settings.json")), dump_pretty(value));
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(StoreFiles, ReadOnlyFolderKeepsTheOldFileAndLogsItsName) {
  box.file("settings.json", "{\"paused\":false}");
  {
    // In a read-only folder the temporary file cannot be made.
    const OpenDenied read_only_folder("settings.json.tmp");
    save_json(at("settings.json"), value);
  }
  expect_one_write_error("Permission denied");
  EXPECT_EQ(test::read_file(at("settings.json")), "{\"paused\":false}");
}

TEST_F(StoreFiles, FailureNamesTheTargetNeverTheTemporaryFile) {
  // A folder in the temporary file's place makes the open fail, also for root.
  box.file("settings.json", "{\"paused\":false}");
  fs::create_directory(at("settings.json.tmp"));
  save_json(at("settings.json"), value);
  expect_one_write_error("Is a directory");
  EXPECT_EQ(test::read_file(at("settings.json")), "{\"paused\":false}");
}

TEST_F(StoreFiles, LinkInTheTemporaryPlaceIsNotFollowed) {
  const auto elsewhere = box.file("elsewhere.txt", "keep");
  // If the open followed the link, the settings would be written into elsewhere.txt. The expected
  // text is that of ELOOP, the error for a link that must not be followed.
  fs::create_symlink(elsewhere, at("settings.json.tmp"));
  save_json(at("settings.json"), value);
  expect_one_write_error("Too many levels of symbolic links");
  EXPECT_EQ(test::read_file(elsewhere), "keep");
  EXPECT_FALSE(fs::exists(at("settings.json")));
}

TEST_F(StoreFiles, TargetThatIsAFolderIsNotReplaced) {
  // Here nothing prevents opening the temporary file. The failure comes from putting a file in the
  // place of a folder.
  box.file("settings.json/inside", "x");
  save_json(at("settings.json"), value);
  expect_one_write_error("Is a directory");
  EXPECT_TRUE(fs::is_directory(at("settings.json")));
  EXPECT_EQ(test::read_file(at("settings.json/inside")), "x");
}

// ---- load rule ----

TEST_F(StoreFiles, UnreadableFilesGiveTheDefaultSilentlyAndStayAsTheyAre) {
  box.file("settings.json/inside", "x");                   // a folder
  // Opening a pipe for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(at("queue.json").c_str(), 0600), 0);  // must not block
  const Store store = load_store_files(box.path());
  EXPECT_EQ(store.settings.max_file_bytes, kDefaultMaxFileBytes);
  EXPECT_TRUE(store.queue.empty());
  EXPECT_TRUE(log.entries().empty());
  EXPECT_TRUE(fs::is_directory(at("settings.json")));
  // Moving aside is meant for content that cannot be parsed. These two were never read, so they
  // keep their names.
  EXPECT_FALSE(fs::exists(at("settings.json.bad")));
  EXPECT_FALSE(fs::exists(at("queue.json.bad")));
}

TEST_F(StoreFiles, FileWithoutReadPermissionGivesTheDefaultAndIsNotMoved) {
  const auto file = box.file("settings.json", "{\"paused\":true}");
  // The lambda lets `store` be const while the denial ends with the load, before the checks run.
  const Store store = [&] {
    const OpenDenied no_read_permission("settings.json");
    return load_store_files(box.path());
  }();
  // The file says true, so false shows that the default was used.
  EXPECT_FALSE(store.settings.paused);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(at("settings.json.bad")));
}

TEST_F(StoreFiles, EmptySettingsAreSetAsideWhileTheOtherFilesLoad) {
  QueueItem queued;
  queued.id = "q-1";
  // The key and the file name have to fit each other's form, 64 lower-case hexadecimal digits and
  // the same with ".pdf", or the load would drop the item.
  queued.sha256 = std::string(64, 'a');
  queued.file_name = "Rechnung.pdf";
  queued.origin = "downloads";
  queued.detected_at = "2026-03-01T09:15:00Z";
  queued.file = queued.sha256 + ".pdf";
  ActivityItem newer;
  newer.id = "a-2";
  ActivityItem older;
  older.id = "a-1";
  SkippedItem skipped;
  skipped.id = "s-1";
  // An empty file is not the same as a missing one: it is no valid JSON, so it is reported and set
  // aside.
  box.file("settings.json", "");
  box.file("queue.json", write_json_pretty(std::vector<QueueItem>{queued}));
  box.file("activity.json", write_json_pretty(std::vector<ActivityItem>{newer, older}));
  box.file("skipped.json", write_json_pretty(std::vector<SkippedItem>{skipped}));
  box.file("seen.json", R"(["k1","k2"])");

  const Store store = load_store_files(box.path());

  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::Warn);
  EXPECT_EQ(entries[0].target, log_target::kStore);
  // Only the beginning and the end of the message are compared; the parser's own words in between
  // are left open.
  EXPECT_EQ(entries[0].message.rfind("settings.json unreadable (", 0), 0u) << entries[0].message;
  EXPECT_NE(entries[0].message.find("at line 1 column 1), starting fresh"), std::string::npos) << entries[0].message;
  EXPECT_FALSE(fs::exists(at("settings.json")));
  EXPECT_EQ(test::read_file(at("settings.json.bad")), "");
  EXPECT_TRUE(store.settings.notifications);

  ASSERT_EQ(store.queue.size(), 1u);
  EXPECT_EQ(store.queue[0].file_name, "Rechnung.pdf");
  ASSERT_EQ(store.activity.size(), 2u);
  // The order in the file is kept, with the newest entry in front.
  EXPECT_EQ(store.activity[0].id, "a-2");
  EXPECT_EQ(store.activity[1].id, "a-1");
  ASSERT_EQ(store.skipped.size(), 1u);
  EXPECT_EQ(store.skipped[0].id, "s-1");
  EXPECT_EQ(store.seen, (std::deque<std::string>{"k1", "k2"}));
  EXPECT_EQ(store.dir, box.path());
}

TEST_F(StoreFiles, ValidValuesGivenTwiceStillSetTheWholeFileAside) {
  // The two values agree, yet the repeated key alone makes the file invalid. The load does not
  // pick one of them, and autostart, given once and correctly, is lost along with the rest.
  box.file("settings.json", R"({"paused":true,"autostart":true,"paused":true})");
  const Store store = load_store_files(box.path());
  EXPECT_FALSE(store.settings.paused);
  EXPECT_FALSE(store.settings.autostart);
  EXPECT_TRUE(log.contains(LogLevel::Warn, "duplicate field `paused`"));
  EXPECT_TRUE(fs::exists(at("settings.json.bad")));
}

TEST_F(StoreFiles, AFileNestedTooDeepIsSetAsideLikeAnyUnreadableOne) {
  // 80,000 levels under a key nobody reads: small on disk, fatal to a
  // reader that recurses per level.
  box.file("settings.json", R"({"paused":true,"x":)" + std::string(80'000, '[') + std::string(80'000, ']') + "}");
  const Store store = load_store_files(box.path());
  // "paused" stands before the deep value, so false shows that nothing read up to the failure was
  // kept.
  EXPECT_FALSE(store.settings.paused);
  EXPECT_TRUE(log.contains(LogLevel::Warn, "settings.json unreadable (nested deeper than 64 levels at line 1 column "));
  EXPECT_TRUE(fs::exists(at("settings.json.bad")));
}

TEST_F(StoreFiles, OneMalformedQueueItemEmptiesTheQueueAndLeavesTheOutbox) {
  // The first item has all its fields, the second is a bare number. The list is taken whole or not
  // at all, so the good item goes as well.
  box.file("queue.json",
           R"([{"id":"q","sha256":"s","fileName":"f","origin":"manual","detectedAt":"t","file":"s.pdf"},42])");
  box.file("outbox/s.pdf", "%PDF-1.4");
  const Store store = load_store_files(box.path());
  EXPECT_TRUE(store.queue.empty());
  EXPECT_TRUE(log.contains(LogLevel::Warn, "queue.json unreadable ("));
  EXPECT_TRUE(fs::exists(at("queue.json.bad")));
  // No queue item names this document any more, but the load must not clear it away.
  EXPECT_EQ(test::read_file(at("outbox/s.pdf")), "%PDF-1.4");
}

TEST_F(StoreFiles, AQueueItemWhoseFileIsNoOutboxNameIsDroppedAndNeverFollowed) {
  const std::string key(64, 'e');
  // A real file, so that the absolute path, and "../elsewhere/Brief.pdf" as seen from the outbox,
  // would both reach something if they were followed.
  const fs::path outside = box.file("elsewhere/Brief.pdf", "%PDF-1.4 not ours");
  struct Case {
    const char* name;
    std::string file;
    bool kept;
  };
  const Case cases[] = {
      {"as the intake writes it", key + ".pdf", true},
      {"an absolute path", outside.string(), false},
      {"up and out", "../elsewhere/Brief.pdf", false},
      {"up and out under a key's name", "../" + key + ".pdf", false},
      {"into a folder", "sub/" + key + ".pdf", false},
      {"the outbox itself", ".", false},
      {"empty", "", false},
      {"upper-case hexadecimal", std::string(64, 'E') + ".pdf", false},
      {"a key one digit short", key.substr(1) + ".pdf", false},
      {"another extension", key + ".PDF", false},
      {"no extension", key, false},
      {"a character beyond hexadecimal", std::string(63, 'e') + "g.pdf", false},
  };
  for (const auto& c : cases) {
    // A correct item in front shows two things: its neighbour's bad name does not harm it, and the
    // "item 2" in the message counts from one.
    QueueItem before;
    before.id = "q-before";
    before.sha256 = std::string(64, 'b');
    before.file = before.sha256 + ".pdf";
    QueueItem item;
    item.id = "q-1";
    item.sha256 = key;
    item.file = c.file;
    box.file("queue.json", write_json_pretty(std::vector<QueueItem>{before, item}));
    // New in each round, so that a warning from an earlier case cannot stand in for this one.
    LogCapture captured;

    const Store store = load_store_files(box.path());

    // With an ASSERT, since queue[1] is read below when the item is to be kept.
    ASSERT_EQ(store.queue.size(), c.kept ? 2u : 1u) << c.name;
    EXPECT_EQ(store.queue[0], before) << c.name;
    if (c.kept) {
      EXPECT_EQ(store.queue[1], item) << c.name;
    }
    EXPECT_EQ(captured.contains(LogLevel::Warn, "queue.json: item 2 dropped, its file is not an outbox name"), !c.kept)
        << c.name;
    // Only the item goes; the file stays as it is, and so does the outside file.
    EXPECT_FALSE(fs::exists(at("queue.json.bad"))) << c.name;
    EXPECT_EQ(test::read_file(outside), "%PDF-1.4 not ours") << c.name;
  }
}

TEST(DocumentNames, AKeyIsLowerCaseSha256AndAnOutboxNameItsPdf) {
  // Four times the sixteen digits, 64 characters in all, so each digit occurs.
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_document_key(key));
  EXPECT_FALSE(is_document_key(key.substr(1)));
  EXPECT_FALSE(is_document_key(key + "0"));
  EXPECT_FALSE(is_document_key("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"));
  // The length is right at 64, but the dots are no digits, so checking the length alone would not
  // do.
  EXPECT_FALSE(is_document_key(std::string(62, 'a') + ".."));
  EXPECT_FALSE(is_document_key(""));
  EXPECT_TRUE(is_outbox_name(key + ".pdf"));
  EXPECT_FALSE(is_outbox_name(key));
  // The name has to match from the first to the last character; a slash at either end is not
  // trimmed away.
  EXPECT_FALSE(is_outbox_name("/" + key + ".pdf"));
  EXPECT_FALSE(is_outbox_name(key + ".pdf/"));
  EXPECT_FALSE(is_outbox_name(key + ".pdf.pdf"));
}

TEST_F(StoreFiles, SecondBadFileReplacesTheEarlierOne) {
  box.file("settings.json.bad", "the first bad file");
  // Cut off after the colon, as a write that broke off would leave it.
  box.file("settings.json", "{\"paused\":");
  (void)load_store_files(box.path());
  EXPECT_EQ(test::read_file(at("settings.json.bad")), "{\"paused\":");
  EXPECT_FALSE(fs::exists(at("settings.json")));
}

TEST_F(StoreFiles, SeenKeysLoadWithoutCapAndEachKeyOnceWhereItWasAddedLast) {
  box.file("seen.json", R"(["k1","k2","k1","k3","k2","k1"])");
  Store store = load_store_files(box.path());
  // Of the places 0 to 5, "k1" was last at 5, "k2" at 4 and "k3" at 3. Kept in that order, the
  // result is k3, k2, k1.
  EXPECT_EQ(store.seen, (std::deque<std::string>{"k3", "k2", "k1"}));
  EXPECT_EQ(store.seen_set.size(), 3u);
  EXPECT_EQ(store.seen_set.count("k1"), 1u);
  // The load writes nothing: the file is as it was until the next key.
  EXPECT_EQ(test::read_file(at("seen.json")), R"(["k1","k2","k1","k3","k2","k1"])");

  std::deque<std::string> many;
  // Each number is padded to 64 hexadecimal digits, so 255 becomes 62 zeros and "ff", and no key
  // occurs twice.
  for (int i = 0; i < 6000; ++i) many.push_back(fmt::format("{:064x}", i));
  box.file("seen.json", write_json_pretty(many));
  store = load_store_files(box.path());
  // All 6000 keys are still there: shortening the list is not done while loading.
  EXPECT_EQ(store.seen, many);
  EXPECT_EQ(store.seen_set.size(), 6000u);
}

TEST_F(StoreFiles, AKeyStoredTwiceStaysSeenWhenTheCapForgetsItsOlderPlace) {
  // The key was added early, forgotten by nothing, and written again later:
  // a file as an older version or a hand edit may leave it.
  std::deque<std::string> keys;
  keys.emplace_back("dup");
  // Runs from 1 to kSeenCap - 2. With a "dup" at either end the file holds exactly kSeenCap
  // entries.
  for (std::size_t i = 1; i + 1 < kSeenCap; ++i) keys.push_back(fmt::format("{:064x}", i));
  keys.emplace_back("dup");
  ASSERT_EQ(keys.size(), kSeenCap);
  box.file("seen.json", write_json_pretty(keys));
  Store store = load_store_files(box.path());

  // Enough new keys that the cap forgets the older "dup"'s place, not the
  // newer one's.
  remember_seen(store, std::string(64, 'a'));
  // The load left "dup" once, at the end, so there were kSeenCap - 1 keys. The first new key fills
  // the list, and this one pushes out the oldest, which is the key for 1. Had the older "dup"
  // stayed in front, the first new key would have pushed it out and taken it from the set,
  // although the newer one was still listed.
  remember_seen(store, std::string(64, 'b'));

  EXPECT_TRUE(store.seen_set.contains("dup"));
  EXPECT_EQ(std::count(store.seen.begin(), store.seen.end(), "dup"), 1);
  // List and set must agree: a key that is in one but not in the other would be forgotten too
  // early or never.
  EXPECT_EQ(store.seen.size(), store.seen_set.size());
  EXPECT_EQ(store.seen.size(), kSeenCap);
}

TEST_F(StoreFiles, FirstStartCreatesPrivateFoldersAndWritesNoFile) {
  // Under this umask a folder made with the usual 0777 would end up as 0755, so 0700 has to be
  // asked for.
  const test::ScopedUmask usual_umask(022);
  // Neither "share" nor the folder below it exists yet, so the load has to create the whole path.
  const fs::path dir = box.path() / "share" / "de.pelora.tessaro";
  const Store store = load_store_files(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // No JSON file is among the names: missing files mean defaults and are not written out by the
  // load.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"outbox"});
  EXPECT_TRUE(fs::is_empty(dir / "outbox"));
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(store.dir, dir);
  EXPECT_TRUE(store.settings.auto_import);
  EXPECT_FALSE(store.settings.agency);
  EXPECT_TRUE(store.queue.empty() && store.activity.empty() && store.skipped.empty() && store.seen.empty() &&
              store.seen_set.empty());
}

TEST_F(StoreFiles, UnknownSettingsKeysAreGoneAfterTheNextWrite) {
  // One unknown key at the top level and one inside the agency, as both levels are read
  // separately. Neither is an error, but the Store has no place for them, so the next save cannot
  // write them back.
  box.file("settings.json", R"({"futureKey":{"nested":[1,2]},"paused":true,"agency":{"name":"Sonne","hint":1}})");
  Store store = load_store_files(box.path());
  EXPECT_TRUE(log.entries().empty());
  ASSERT_TRUE(store.settings.agency);
  store.settings.autostart = true;
  save_settings(store);
  const std::string text = test::read_file(at("settings.json"));
  EXPECT_EQ(text.find("futureKey"), std::string::npos);
  EXPECT_EQ(text.find("hint"), std::string::npos);
  auto back = deserialize_settings(text);
  // Stops here if the text cannot be read, since the lines below look into the result.
  ASSERT_TRUE(back.ok()) << back.error().detail;
  EXPECT_TRUE(back->paused);
  EXPECT_TRUE(back->autostart);
  EXPECT_EQ(back->agency->name, "Sonne");
}

// queue.json's text is built by hand; it must be exactly what the JSON
// writer makes of the queue, whatever its items hold.
TEST(QueueText, IsTheJsonWritersPrettyForm) {
  const std::string hex(64, 'a');
  // Filled by position, so the values must follow the order of QueueItem's fields; a new field in
  // the middle would shift the ones after it.
  const QueueItem plain{"6f1c2a9e-7d4b-4c1e-9a3f-100000000000",
                        hex,
                        "Reise.pdf",
                        "downloads",
                        "2026-03-01T09:15:00Z",
                        hex + ".pdf",
                        0,
                        0,
                        std::nullopt,
                        0,
                        std::nullopt};
  QueueItem full = plain;
  // The numbers sit at the edges: the largest unsigned 32-bit value, a negative one, and the
  // largest signed 64-bit value. Text built by hand must neither wrap them nor lose the sign.
  full.attempts = 4'294'967'295u;
  full.next_attempt_at = -1;
  full.file_time = 9'223'372'036'854'775'807;
  full.folder = "/home/anna/Downloads";
  full.window_auftrag = "4711";
  QueueItem odd = plain;
  // A quote, a backslash and control characters have to be escaped; the umlaut and the byte 0x7f
  // are here to show whether both writers treat them alike.
  odd.file_name = "Buchungsbestätigung \"Lissabon\" \\ \t\n\x01\x7f.pdf";
  // 0xff occurs in no valid UTF-8, so both writers have to replace it in the same way.
  odd.folder = "bad \xff byte";
  odd.window_auftrag = "emoji \xf0\x9f\x98\x80 \xe2\x80\xa8";
  odd.origin = "";
  // Every escape the writer knows, and a sequence cut short.
  QueueItem escapes = plain;
  escapes.file_name = "\b\f\r\x1f \xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f.pdf";
  // The first two bytes of a three-byte sequence, with the string ending before the third.
  escapes.folder = "cut \xe2\x80";
  escapes.detected_at = "\"\\";
  // The empty queue has a form of its own, and the longer ones check the commas between items.
  // "plain" and "full" each come last once, so absent and present optional fields are both tried
  // before the closing bracket.
  const std::vector<std::vector<QueueItem>> cases = {{}, {plain}, {plain, full}, {full, odd, plain}, {escapes}};
  for (const auto& queue : cases) {
    // The general writer supplies the expected text, so a change in its format makes this test
    // fail until the hand-built text follows.
    EXPECT_EQ(queue_json_text(queue), dump_pretty(to_json_value(queue))) << queue.size() << " items";
  }
}

}  // namespace
}  // namespace tessaro
