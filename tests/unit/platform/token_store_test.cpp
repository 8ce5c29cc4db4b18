// The device token at rest: the file store on its own, the keyring's
// precedence and the move from the file into it with a fake keyring, and
// the core reading and deleting its token through the store.
#include "platform/token_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/core.hpp"
#include "core/session.hpp"
#include "headless/headless_shell.hpp"
#include "runtime/clock.hpp"
#include "support/core_fixture.hpp"
#include "support/file_modes.hpp"
#include "support/recording_events.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::CoreFixture;
using test::Sandbox;

// No core that a unit test builds may reach the desktop's real keyring
// (a developer's session has one): they all keep their tokens in files.
class NoDesktopKeyring : public ::testing::Environment {
 public:
  void SetUp() override { replace_system_keyring(nullptr); }
};
// The variable is there only so that its initialiser runs before main: the environment is then
// registered before RUN_ALL_TESTS and its SetUp runs ahead of the first test. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kNoDesktopKeyring = ::testing::AddGlobalTestEnvironment(new NoDesktopKeyring);

// A keyring driven by the test. It is asked on the store's own threads, so
// what the store reads of it while a call runs is under its lock.
class FakeKeyring final : public Keyring {
 public:
  [[nodiscard]] std::string_view name() const override { return "fake keyring"; }

  bool answering = true;                       // false: as if no Secret Service were running
  bool refuses_storing = false;                // answers lookups, refuses to keep anything
  bool no_default = false;                     // no default collection: storing would have to create one
  bool locked = false;                         // its entries are behind the lock
  bool hangs = false;                          // every call waits until it is cancelled (a hung service)
  std::map<std::string, std::string> entries;  // by folder key
  // Counts the calls that reach store_impl, failed ones included. A test that expects 0 therefore
  // proves the keyring was not even asked to store.
  int stores = 0;

  // The unlock prompt of unlock_and_lookup: shown until the test answers
  // it or the call is cancelled.
  void wait_for_prompt() {
    // Waits without a time limit, so a test whose store shows no prompt hangs here instead of
    // failing. The predicate also covers a prompt that was published before the test got this far.
    std::unique_lock lock(m_);
    changed_.wait(lock, [this] { return prompt_ != nullptr; });
  }
  // Changes `locked` before it opens the gate, because the waiting call reads `locked` again as
  // soon as it wakes. A refusal leaves true && !false, still true; an unlock gives true && !true,
  // false. With no prompt showing, only `locked` changes and nothing is woken.
  void answer_prompt(bool unlock) {
    std::shared_ptr<Gate> prompt;
    {
      const std::lock_guard lock(m_);
      locked = locked && !unlock;
      prompt = prompt_;
    }
    // The gate is opened after m_ is released, since the woken call takes m_ itself. The local
    // shared_ptr keeps the gate alive even once that call has reset prompt_.
    if (prompt) prompt->open();
  }
  [[nodiscard]] int prompts_shown() const {
    const std::lock_guard lock(m_);
    return prompts_shown_;
  }
  [[nodiscard]] int calls_cancelled() const {
    const std::lock_guard lock(m_);
    return cancelled_;
  }

 protected:
  // The order of the checks decides what a test sees: a hang comes before not answering, and a
  // folder without an entry gives an empty lookup even while `locked` is set. Only an entry that
  // exists is reported as locked.
  Result<KeyringLookup> lookup_impl(const std::string& folder, KeyringCall& call) override {
    if (hangs) return hang_until_cancelled(call);
    if (!answering) return Error::io("The name org.freedesktop.secrets was not provided");
    const auto it = entries.find(folder);
    if (it == entries.end()) return KeyringLookup{};
    if (locked) return KeyringLookup{std::nullopt, true};
    return KeyringLookup{it->second, false};
  }
  // Shows a prompt only while `locked` is set; otherwise it is a plain lookup. It has three ways
  // out of the prompt: Cancelled when the call was cancelled, Io when the test refused, and the
  // entry, or none, after an unlock. `hangs` has no effect here.
  Result<std::optional<std::string>> unlock_and_lookup_impl(const std::string& folder, KeyringCall& call) override {
    if (!answering) return Error::io("The name org.freedesktop.secrets was not provided");
    if (locked) {
      // Shared, because both this call and answer_prompt hold the gate, and either may let go of
      // it first.
      auto prompt = std::make_shared<Gate>();
      {
        const std::lock_guard lock(m_);
        prompt_ = prompt;
        ++prompts_shown_;
      }
      changed_.notify_all();
      // Waits without holding m_, so that the test can take it in answer_prompt and prompts_shown
      // while the prompt is up.
      const bool answered = prompt->wait(call);
      const std::lock_guard lock(m_);
      prompt_.reset();
      if (!answered) {
        ++cancelled_;
        return Error{ErrorKind::Cancelled, {}, "the prompt was dismissed"};
      }
      // Reached when the gate was opened but answer_prompt left `locked` set, which is how a
      // refusal looks from here.
      if (locked) return Error::io("the keyring stayed locked");
    }
    const auto it = entries.find(folder);
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // A missing default collection and a locked one are answered with Rejected at once and without a
  // prompt: storing has no way to ask the user. The texts matter, as the tests find them again in
  // the store's log lines.
  Result<void> store_impl(const std::string& folder, const std::string& token, KeyringCall& call) override {
    ++stores;
    if (hangs) return hang_until_cancelled(call);
    if (!answering || refuses_storing) return Error::io("Cannot create an item");
    if (no_default) return Error{ErrorKind::Rejected, {}, "the keyring has no default collection"};
    if (locked) return Error{ErrorKind::Rejected, {}, "the default collection of the keyring is locked"};
    entries[folder] = token;
    return Ok{};
  }
  // Clearing a folder that has no entry succeeds, since erase on a missing key does nothing.
  // `locked` is not looked at.
  Result<void> clear_impl(const std::string& folder, KeyringCall& call) override {
    if (hangs) return hang_until_cancelled(call);
    if (!answering) return Error::io("The name org.freedesktop.secrets was not provided");
    entries.erase(folder);
    return Ok{};
  }

 private:
  // Opened once, by the test or by the call's cancel.
  class Gate {
   public:
    void open() {
      const std::lock_guard lock(m_);
      open_ = true;
      cv_.notify_all();
    }
    // True: opened by the test; false: the call was cancelled.
    bool wait(KeyringCall& call) {
      // The callback holds a bare pointer to this gate, so it must not outlive it. That is why
      // wait calls forget before it returns: the gate in hang_until_cancelled lives on the stack
      // and is gone right after.
      call.on_cancel([this] {
        const std::lock_guard lock(m_);
        cancelled_ = true;
        cv_.notify_all();
      });
      bool opened = false;
      {
        // The inner scope ends the lock before forget is called, because the cancel callback takes
        // the same mutex and must not find it held by a thread that is busy deregistering it.
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return open_ || cancelled_; });
        // When the gate was opened and the call cancelled before the waiter woke, the cancel wins.
        opened = open_ && !cancelled_;
      }
      call.forget();
      return opened;
    }

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    bool cancelled_ = false;
  };

  // Nobody opens this gate, so the wait ends only through the call's cancel. Each return from here
  // adds one to cancelled_, which lets a test count the calls the store gave up on.
  Error hang_until_cancelled(KeyringCall& call) {
    Gate never_opened;
    (void)never_opened.wait(call);
    const std::lock_guard lock(m_);
    ++cancelled_;
    return Error{ErrorKind::Cancelled, {}, "cancelled"};
  }

  // Mutable because the const counters prompts_shown and calls_cancelled lock it too.
  mutable std::mutex m_;  // protects prompt_, prompts_shown_, cancelled_ and `locked` while a prompt shows
  std::condition_variable changed_;
  // Null whenever no prompt is showing; wait_for_prompt waits for exactly this to change.
  std::shared_ptr<Gate> prompt_;
  int prompts_shown_ = 0;
  int cancelled_ = 0;
};

// Some tests write this value into files as a literal with white space around it, so a change here
// has to be made there as well. It must also stay a text that no log line contains by chance,
// since the tests search the lines for it.
constexpr const char* kToken = "tok-3f9a0c";

// GoogleTest builds a new fixture for each test, so the folder and the keyring start out empty
// every time. Tests that loop over cases make a Sandbox per case, because within one test nothing
// is reset.
class TokenStoreTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path token_file() const { return box.path() / "device-token"; }
  [[nodiscard]] fs::path temp_file() const { return box.path() / "device-token.tmp"; }
  // Looks into the fake's map directly and not through the Keyring calls, so it also tells what is
  // stored while the keyring is locked or not answering.
  [[nodiscard]] std::optional<std::string> in_keyring() const {
    const auto it = keyring.entries.find(Keyring::folder_key(box.path()));
    if (it == keyring.entries.end()) return std::nullopt;
    return it->second;
  }

  Sandbox box;
  FakeKeyring keyring;
};

// ---- the file alone ----

TEST_F(TokenStoreTest, FileHoldsTheTokenExactlyWithModeSixHundredWhateverUmaskAndOldTempFile) {
  // With a umask of 0 no permission bit is masked away, so the 0600 expected below has to come
  // from the store itself.
  test::ScopedUmask open_umask(0);
  (void)box.file("device-token.tmp", "an older, longer temporary file");
  // The leftover is readable by others and longer than the token: a write that merely reopened it
  // would keep mode 0644 and, without truncating, the tail of the old text.
  ASSERT_EQ(::chmod(temp_file().c_str(), 0644), 0);

  // The blanks around the token must survive the write; trimming belongs to reading.
  auto written = TokenStore(box.path(), nullptr).write(" tok-3f9a0c ");
  ASSERT_TRUE(written.ok()) << written.error().detail;
  EXPECT_EQ(written->place, TokenPlace::File);
  EXPECT_EQ(test::read_file(token_file()), " tok-3f9a0c ");
  EXPECT_EQ(test::mode_of(token_file()), 0600u);
  EXPECT_FALSE(fs::exists(temp_file()));
}

TEST_F(TokenStoreTest, ReadingTheFileTable) {
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: no file
    std::optional<std::string> token;
  };
  // The byte 0xFF occurs in no valid UTF-8 text, so that case stands for a damaged file. It, the
  // blank file and the empty one all read as no token, just like a missing file.
  const Case cases[] = {
      {"trimmed", std::string("  tok-1\n"), "tok-1"}, {"only white space", std::string(" \n\t "), std::nullopt},
      {"empty", std::string(), std::nullopt},         {"not UTF-8", std::string("tok\xFF"), std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Sandbox folder;
    if (c.contents) (void)folder.file("device-token", *c.contents);
    const TokenRead read = TokenStore(folder.path(), nullptr).read();
    EXPECT_EQ(read.token, c.token) << c.name;
    // The place is set exactly when there is a token, so a caller may test either of the two.
    EXPECT_EQ(read.place.has_value(), c.token.has_value()) << c.name;
    EXPECT_EQ(fs::exists(folder.path() / "device-token"), c.contents.has_value()) << c.name << ": never removed";
  }
}

TEST_F(TokenStoreTest, ALinkAtTheTokenPathIsNeitherReadNorWrittenThrough) {
  const fs::path elsewhere = box.file("elsewhere", "somebody else's file");
  fs::create_symlink(elsewhere, token_file());

  EXPECT_EQ(TokenStore(box.path(), nullptr).read().token, std::nullopt);

  // The write succeeds because it ends in a rename, which replaces the name in the folder, here
  // the link, and does not touch what the link points to.
  ASSERT_TRUE(TokenStore(box.path(), nullptr).write(kToken).ok());
  EXPECT_FALSE(fs::is_symlink(token_file())) << "the link itself is replaced";
  EXPECT_EQ(test::read_file(token_file()), kToken);
  EXPECT_EQ(test::read_file(elsewhere), "somebody else's file");
}

TEST_F(TokenStoreTest, ALinkAtTheTempPathIsNotFollowedAndGoesWithTheFailedWrite) {
  const fs::path elsewhere = box.file("elsewhere", "somebody else's file");
  fs::create_symlink(elsewhere, temp_file());

  auto written = TokenStore(box.path(), nullptr).write(kToken);
  // An ordinary leftover file at this path does not stop a write, but a link does. The failed
  // attempt takes the link away, which is what lets the second write below succeed.
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().detail.find("device-token.tmp"), std::string::npos) << written.error().detail;
  EXPECT_EQ(written.error().detail.find(kToken), std::string::npos);
  EXPECT_EQ(test::read_file(elsewhere), "somebody else's file");
  EXPECT_FALSE(fs::exists(token_file()));
  // Asks about the link itself; fs::exists would follow it and answer for the target.
  EXPECT_FALSE(fs::is_symlink(temp_file()));

  EXPECT_TRUE(TokenStore(box.path(), nullptr).write(kToken).ok()) << "the next attempt starts clean";
}

TEST_F(TokenStoreTest, AFailedRenameRemovesTheTempFile) {
  // A folder that is not empty under the token's name: rename cannot
  // replace it (as root as well, unlike a folder without write permission).
  (void)box.file("device-token/inside", "x");

  auto written = TokenStore(box.path(), nullptr).write(kToken);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, ErrorKind::Io);
  EXPECT_TRUE(written.error().detail.starts_with("rename device-token.tmp: ")) << written.error().detail;
  // The temporary file already holds the token when the rename fails, so leaving it would keep a
  // second copy of the token on disk.
  EXPECT_FALSE(fs::exists(temp_file()));
}

TEST_F(TokenStoreTest, RemoveTakesTheFileAndMindsNoMissingOne) {
  (void)box.file("device-token", kToken);
  TokenStore(box.path(), nullptr).remove();
  EXPECT_FALSE(fs::exists(token_file()));
  TokenStore(box.path(), nullptr).remove();
}

// ---- with a keyring ----

TEST_F(TokenStoreTest, WriteGoesToAnAnsweringKeyringAndRemovesAnOlderFile) {
  (void)box.file("device-token", "older");
  // The old file has to go once the keyring holds the new token: read takes a file beside an entry
  // for the newer one, so "older" would win over the token just written.
  auto written = TokenStore(box.path(), &keyring).write(kToken);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->place, TokenPlace::Keyring);
  EXPECT_EQ(written->log_line, "device token stored in the fake keyring");
  EXPECT_EQ(in_keyring(), std::optional<std::string>(kToken));
  EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(TokenStoreTest, WriteFallsBackToTheFileWhenTheKeyringFails) {
  struct Case {
    const char* name;
    bool answering;
    bool refuses_storing;
  };
  // Both cases can share the fixture's keyring because neither gets anything stored in it. In the
  // first nothing is answered; in the second lookups would work and only storing fails.
  for (const Case c : {Case{"not answering", false, false}, Case{"refusing", true, true}}) {
    Sandbox folder;
    keyring.answering = c.answering;
    keyring.refuses_storing = c.refuses_storing;
    auto written = TokenStore(folder.path(), &keyring).write(kToken);
    ASSERT_TRUE(written.ok()) << c.name;
    EXPECT_EQ(written->place, TokenPlace::File) << c.name;
    EXPECT_TRUE(written->log_line.starts_with("device token stored in the file (fake keyring not available: "))
        << written->log_line;
    EXPECT_EQ(test::read_file(folder.path() / "device-token"), kToken) << c.name;
    EXPECT_EQ(test::mode_of(folder.path() / "device-token"), 0600u) << c.name;
  }
}

TEST_F(TokenStoreTest, WriteKeepsToTheFileWhereTheKeyringWouldHaveToAsk) {
  struct Case {
    const char* name;
    bool no_default;
    bool locked;
    const char* why;
  };
  const Case cases[] = {
      {"no default collection", true, false, "the keyring has no default collection"},
      {"locked default collection", false, true, "the default collection of the keyring is locked"},
  };
  for (const auto& c : cases) {
    Sandbox folder;
    // Made anew for each case, so the empty map and the prompt count of 0 below speak for this
    // case alone.
    FakeKeyring asking;
    asking.no_default = c.no_default;
    asking.locked = c.locked;
    auto written = TokenStore(folder.path(), &asking).write(kToken);
    ASSERT_TRUE(written.ok()) << c.name;
    EXPECT_EQ(written->place, TokenPlace::File) << c.name;
    EXPECT_EQ(written->log_line,
              std::string("device token stored in the file (fake keyring not available: ") + c.why + ")");
    EXPECT_EQ(test::read_file(folder.path() / "device-token"), kToken) << c.name;
    EXPECT_TRUE(asking.entries.empty()) << c.name;
    EXPECT_EQ(asking.prompts_shown(), 0) << c.name;
  }
}

TEST_F(TokenStoreTest, AKeyringThatNeverAnswersHoldsNoCallLongerThanItsPatience) {
  FakeClock clock;
  keyring.hangs = true;
  // Each call runs on a thread of the test, which steps the clock once the
  // store waits for the keyring.
  const auto within_patience = [&clock](auto call) {
    std::thread asking(call);
    clock.wait_for_sleepers(1);
    clock.advance(kKeyringPatience);
    asking.join();
  };
  // The 2000 ms in the text is kKeyringPatience spelled out, so a change of that constant has to
  // be repeated here.
  const std::string why = "fake keyring not available: the fake keyring did not answer within 2000 ms";

  // Filled on the asking thread and read only after within_patience has joined it, so it needs no
  // lock.
  std::optional<Result<TokenWrite>> written;
  within_patience([&] { written.emplace(TokenStore(box.path(), &keyring, clock).write(kToken)); });
  ASSERT_TRUE(written->ok());
  EXPECT_EQ((*written)->place, TokenPlace::File);
  EXPECT_EQ((*written)->log_line, "device token stored in the file (" + why + ")");
  EXPECT_EQ(test::read_file(token_file()), kToken);

  TokenRead with_file;
  // Takes the token from the file that the write before it left behind, so these steps build on
  // each other and cannot be reordered.
  within_patience([&] { with_file = TokenStore(box.path(), &keyring, clock).read(); });
  EXPECT_EQ(with_file.token, std::optional<std::string>(kToken));
  EXPECT_EQ(with_file.log_line, "device token read from the file (" + why + ")");

  std::filesystem::remove(token_file());
  TokenRead without_file;
  within_patience([&] { without_file = TokenStore(box.path(), &keyring, clock).read(); });
  EXPECT_EQ(without_file.token, std::nullopt);
  EXPECT_TRUE(without_file.locked) << "no answer is not no token: the start waits on for it";
  EXPECT_EQ(without_file.log_line,
            "device token waits for the fake keyring: the fake keyring did not answer within 2000 ms");

  (void)box.file("device-token", kToken);
  within_patience([&] { TokenStore(box.path(), &keyring, clock).remove(); });
  EXPECT_FALSE(fs::exists(token_file()));
  // Four operations ran: a write, two reads and a remove. Exactly four cancels means each of them
  // gave up on one keyring call and did not try a second.
  EXPECT_EQ(keyring.calls_cancelled(), 4) << "every call given up on is cancelled, none left running";
}

TEST_F(TokenStoreTest, ALockedKeyringGivesNoTokenButSaysSoAndShowsNoPrompt) {
  keyring.entries[Keyring::folder_key(box.path())] = kToken;
  keyring.locked = true;
  const TokenRead read = TokenStore(box.path(), &keyring).read();
  EXPECT_EQ(read.token, std::nullopt);
  // This flag tells "there is a token, but not yet" from "there is none"; both come with an empty
  // token.
  EXPECT_TRUE(read.locked);
  EXPECT_EQ(read.log_line, "device token waits for the fake keyring to be unlocked");

  // A file beside it was written while the keyring was locked: it is the
  // newer token, and stays where it is.
  (void)box.file("device-token", "tok-newer");
  // With a file present the read tries to move it into the keyring. The reason in the log line is
  // the text store_impl gives for a locked collection, and the older entry stays as it is.
  const TokenRead beside = TokenStore(box.path(), &keyring).read();
  EXPECT_EQ(beside.token, std::optional<std::string>("tok-newer"));
  EXPECT_FALSE(beside.locked);
  EXPECT_EQ(beside.log_line,
            "device token read from the file, not moved into the fake keyring: the default collection of the "
            "keyring is locked");
  EXPECT_TRUE(fs::exists(token_file()));
  EXPECT_EQ(keyring.prompts_shown(), 0);
}

TEST_F(TokenStoreTest, ReadUnlockingWaitsForThePromptsAnswerOrItsCancel) {
  enum class Then { Unlock, Refuse, Cancel };
  struct Case {
    const char* name;
    Then then;
    std::optional<std::string> token;
    const char* line_start;
  };
  const Case cases[] = {
      {"unlocked", Then::Unlock, kToken, "device token read from the fake keyring once it was unlocked"},
      {"refused", Then::Refuse, std::nullopt, "device token not read, the fake keyring stayed locked: "},
      {"cancelled", Then::Cancel, std::nullopt, "device token not read, the fake keyring stayed locked: "},
  };
  for (const auto& c : cases) {
    Sandbox folder;
    FakeKeyring locked;
    locked.entries[Keyring::folder_key(folder.path())] = kToken;
    locked.locked = true;
    // Owned by the test, so that this thread can cancel it while the reading thread is blocked in
    // the prompt.
    KeyringCall call;
    TokenRead read;
    std::thread reading([&] { read = TokenStore(folder.path(), &locked).read_unlocking(call); });
    // Must come before the answer. A refusal given before the prompt shows would find no gate to
    // open, and the reading thread would then wait for an answer that had already been given.
    locked.wait_for_prompt();
    if (c.then == Then::Cancel) {
      call.cancel();
    } else {
      locked.answer_prompt(c.then == Then::Unlock);
    }
    reading.join();
    EXPECT_EQ(read.token, c.token) << c.name;
    EXPECT_EQ(read.locked, !c.token.has_value()) << c.name << ": a token still locked away is not none";
    EXPECT_TRUE(read.log_line.starts_with(c.line_start)) << read.log_line;
    EXPECT_EQ(locked.entries.size(), 1u) << c.name;
  }
}

TEST_F(TokenStoreTest, ReadPrefersTheKeyring) {
  keyring.entries[Keyring::folder_key(box.path())] = kToken;
  const TokenRead read = TokenStore(box.path(), &keyring).read();
  EXPECT_EQ(read.token, std::optional<std::string>(kToken));
  EXPECT_EQ(read.place, TokenPlace::Keyring);
  EXPECT_EQ(read.log_line, "device token read from the fake keyring");
  // Reading an entry must not write it back.
  EXPECT_EQ(keyring.stores, 0);
}

TEST_F(TokenStoreTest, ATokenOnlyInTheFileMovesIntoTheKeyring) {
  (void)box.file("device-token", "  tok-3f9a0c\n");
  const TokenRead read = TokenStore(box.path(), &keyring).read();
  EXPECT_EQ(read.token, std::optional<std::string>(kToken));
  EXPECT_EQ(read.log_line, "device token moved from the file into the fake keyring");
  EXPECT_EQ(in_keyring(), std::optional<std::string>(kToken)) << "trimmed on the way";
  EXPECT_FALSE(fs::exists(token_file()));

  // The file is gone by now, so only the moved entry can answer this second read.
  EXPECT_EQ(TokenStore(box.path(), &keyring).read().place, TokenPlace::Keyring) << "and is found there next time";
}

TEST_F(TokenStoreTest, AFileBesideAKeyringEntryIsTheNewerOne) {
  // The keyring did not answer when this pairing was stored, so the older
  // pairing's entry could not be replaced.
  keyring.entries[Keyring::folder_key(box.path())] = "tok-of-the-older-pairing";
  (void)box.file("device-token", kToken);
  // One read does three things here: it returns the file's token, overwrites the older entry with
  // it and removes the file.
  EXPECT_EQ(TokenStore(box.path(), &keyring).read().token, std::optional<std::string>(kToken));
  EXPECT_EQ(in_keyring(), std::optional<std::string>(kToken));
  EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(TokenStoreTest, TheFileStaysWhenTheKeyringCannotTakeIt) {
  struct Case {
    const char* name;
    bool answering;
    bool refuses_storing;
    const char* line_start;
  };
  // The log line tells the two failures apart: a keyring that does not answer is "not available",
  // while one that answers but will not store is reported as "not moved". In both the file stays,
  // as it is the only copy.
  const Case cases[] = {
      {"not answering", false, false, "device token read from the file (fake keyring not available: "},
      {"refusing", true, true, "device token read from the file, not moved into the fake keyring: "},
  };
  for (const auto& c : cases) {
    Sandbox folder;
    (void)folder.file("device-token", kToken);
    keyring.answering = c.answering;
    keyring.refuses_storing = c.refuses_storing;
    const TokenRead read = TokenStore(folder.path(), &keyring).read();
    EXPECT_EQ(read.token, std::optional<std::string>(kToken)) << c.name;
    EXPECT_EQ(read.place, TokenPlace::File) << c.name;
    EXPECT_TRUE(read.log_line.starts_with(c.line_start)) << read.log_line;
    EXPECT_TRUE(fs::exists(folder.path() / "device-token")) << c.name;
  }
}

TEST_F(TokenStoreTest, AFileOfWhiteSpaceIsNotMovedAndStays) {
  (void)box.file("device-token", " \n");
  const TokenRead read = TokenStore(box.path(), &keyring).read();
  EXPECT_EQ(read.token, std::nullopt);
  EXPECT_TRUE(read.log_line.empty());
  // A file without a usable token must not reach the keyring, where it could replace a good entry.
  EXPECT_EQ(keyring.stores, 0);
  EXPECT_TRUE(fs::exists(token_file()));
}

TEST_F(TokenStoreTest, RemoveClearsBothPlacesAndTheFileGoesEvenWithoutAKeyring) {
  keyring.entries[Keyring::folder_key(box.path())] = kToken;
  (void)box.file("device-token", kToken);
  TokenStore(box.path(), &keyring).remove();
  EXPECT_EQ(in_keyring(), std::nullopt);
  EXPECT_FALSE(fs::exists(token_file()));

  (void)box.file("device-token", kToken);
  // Put back without a keyring that answers: the failed clear must not keep the file from being
  // removed.
  keyring.answering = false;
  TokenStore(box.path(), &keyring).remove();
  EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(TokenStoreTest, EachDataFolderHasItsOwnEntry) {
  Sandbox other;
  ASSERT_TRUE(TokenStore(box.path(), &keyring).write(kToken).ok());
  EXPECT_EQ(TokenStore(other.path(), &keyring).read().token, std::nullopt);
  // Appending an empty path adds a trailing separator. folder_key drops it, so the entry written
  // under box.path() is found.
  EXPECT_EQ(TokenStore(box.path() / "", &keyring).read().token, std::optional<std::string>(kToken))
      << "a trailing slash names the same folder";
}

TEST(KeyringFolderKey, AbsoluteAndLexicallyNormal) {
  EXPECT_EQ(Keyring::folder_key("/data/de.pelora.tessaro/"), "/data/de.pelora.tessaro");
  EXPECT_EQ(Keyring::folder_key("/data/./de.pelora.tessaro"), "/data/de.pelora.tessaro");
  // The root must keep its slash; taking the trailing separator off here as well would leave an
  // empty key.
  EXPECT_EQ(Keyring::folder_key("/"), "/");
  // A relative path is completed with the current folder, so the same "rel" gives a different key
  // when the process runs elsewhere.
  EXPECT_EQ(Keyring::folder_key("rel"), (fs::current_path() / "rel").string());
}

TEST(Keyring, RefusesTokensItCannotKeepAsTextWithoutAskingTheKeyring) {
  FakeKeyring keyring;
  // The length 6 is needed: built from the literal alone, the string would end at the NUL and be
  // the valid token "tok". With it the string has six characters, the fourth of them NUL.
  for (const std::string& token : {std::string(), std::string("tok\0en", 6), std::string("tok\xFF")}) {
    KeyringCall call;
    auto stored = keyring.store("/data", token, call);
    EXPECT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().kind, ErrorKind::Invalid);
  }
  // The check sits in Keyring::store, ahead of store_impl, so it holds for every keyring that
  // derives from it.
  EXPECT_EQ(keyring.stores, 0);
}

TEST_F(TokenStoreTest, NoLogLineOrDetailCarriesTheToken) {
  // The five calls collect five different lines: moved from the file, read from the keyring,
  // stored in the keyring, stored in the file, and read from the file while the keyring does not
  // answer.
  std::vector<std::string> lines;
  (void)box.file("device-token", kToken);
  lines.push_back(TokenStore(box.path(), &keyring).read().log_line);
  lines.push_back(TokenStore(box.path(), &keyring).read().log_line);
  lines.push_back(TokenStore(box.path(), &keyring).write(kToken)->log_line);
  keyring.answering = false;
  lines.push_back(TokenStore(box.path(), &keyring).write(kToken)->log_line);
  lines.push_back(TokenStore(box.path(), &keyring).read().log_line);
  for (const auto& line : lines) {
    // An empty line would pass the search below without showing anything.
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find(kToken), std::string::npos) << "a line carries the token";
  }
}

// ---- the core's token through the store ----

// Makes `keyring` the process's keyring for the scope of the object.
class ScopedSystemKeyring {
 public:
  // Hands over a plain pointer, so the keyring must be declared before this object and outlive it.
  // The destructor sets no keyring at all rather than the one before, which suits the state
  // NoDesktopKeyring sets up but means that two of these must not be nested.
  explicit ScopedSystemKeyring(Keyring& keyring) { replace_system_keyring(&keyring); }
  ~ScopedSystemKeyring() { replace_system_keyring(nullptr); }
  ScopedSystemKeyring(const ScopedSystemKeyring&) = delete;
  ScopedSystemKeyring& operator=(const ScopedSystemKeyring&) = delete;
};

// The agency is what makes settings count as paired; the tests use "{}" for settings without one.
constexpr const char* kPairedSettings = R"({"agency":{"name":"Reisebüro Sonnenschein"}})";

TEST(CoreTokenAtRest, ACoreReadsItsTokenFromTheKeyring) {
  FakeKeyring keyring;
  const ScopedSystemKeyring use(keyring);
  CoreFixture f;
  f.write_settings(kPairedSettings);
  keyring.entries[Keyring::folder_key(f.sandbox.path())] = kToken;
  EXPECT_TRUE(is_paired(f.core()));
  EXPECT_EQ(device_token(f.core()), std::optional<std::string>(kToken));
}

TEST(CoreTokenAtRest, ATokenWithoutAnAgencyIsDeletedFromBothPlaces) {
  FakeKeyring keyring;
  const ScopedSystemKeyring use(keyring);
  CoreFixture f;
  f.write_settings("{}");
  f.write_token(kToken);
  keyring.entries[Keyring::folder_key(f.sandbox.path())] = "tok-older";
  // The two places hold different tokens on purpose: without an agency both are deleted, whatever
  // they contain.
  EXPECT_FALSE(is_paired(f.core()));
  EXPECT_EQ(device_token(f.core()), std::nullopt);
  EXPECT_TRUE(keyring.entries.empty());
  EXPECT_FALSE(fs::exists(f.sandbox.path() / "device-token"));
}

TEST(CoreTokenAtRest, ALockedKeyringIsNeitherAnUnpairedComputerNorAReset) {
  struct Case {
    const char* name;
    const char* settings;
    bool shown_paired;
  };
  const Case cases[] = {
      {"paired settings", kPairedSettings, true},
      // Without an agency a readable token would be deleted; a locked one is
      // left alone.
      {"settings without an agency", "{}", false},
  };
  for (const auto& c : cases) {
    FakeKeyring keyring;
    keyring.locked = true;
    const ScopedSystemKeyring use(keyring);
    CoreFixture f;
    f.write_settings(c.settings);
    keyring.entries[Keyring::folder_key(f.sandbox.path())] = kToken;
    EXPECT_EQ(f.core().token_at_rest().get(), TokenAtRest::Locked) << c.name;
    EXPECT_FALSE(is_paired(f.core())) << c.name << ": no token to send yet";
    // is_paired needs a token that can be sent, while is_paired_or_locked also counts one that is
    // still locked away, provided the settings name an agency. So the first case gives false and
    // true, the second false and false.
    EXPECT_EQ(is_paired_or_locked(f.core()), c.shown_paired) << c.name;
    EXPECT_EQ(keyring.entries.size(), 1u) << c.name << ": nothing deleted";
    EXPECT_EQ(f.core().store().lock()->settings.agency.has_value(), c.shown_paired) << c.name;
    EXPECT_EQ(keyring.prompts_shown(), 0) << c.name;
  }
}

// A paired data folder whose token `token` waits in a fake keyring, locked
// or not, and a core over it that reads the token later, at the start.
struct StartWithKeyring {
  explicit StartWithKeyring(bool locked, const std::string& token = kToken) {
    keyring.locked = locked;
    (void)box.file("settings.json", kPairedSettings);
    keyring.entries[Keyring::folder_key(box.path())] = token;
    // The folder and the entry are complete before the core is built over them.
    // TokenReading::Later leaves the token unread until the test calls read_token_at_start.
    core = create_core(shell, clock, box.path(), {}, TokenReading::Later);
  }

  FakeKeyring keyring;
  // The order of the members is the order of lifetimes, ended in reverse: the core's pointer goes
  // first, while shell, clock and events still exist, and `use` withdraws the keyring from the
  // process before the keyring itself is destroyed.
  ScopedSystemKeyring use{keyring};
  Sandbox box;
  HeadlessShell shell;
  FakeClock clock;
  test::RecordingCoreEvents events;  // the core's, once a test hands them over
  std::shared_ptr<Core> core;
};

TEST(CoreTokenAtRest, TheStartTakesALockedTokenOnceTheKeyringIsUnlocked) {
  StartWithKeyring s(true);
  EXPECT_EQ(s.core->token_at_rest().get(), TokenAtRest::Reading) << "the keyring is not asked while the core is built";

  KeyringCall call;
  // On its own thread, because it does not return until the prompt is answered or the call
  // cancelled.
  std::thread start([&] { read_token_at_start(*s.core, call); });
  s.keyring.wait_for_prompt();
  // Once the prompt is up the core must already say Locked: the state is set before the user is
  // asked, not after the answer.
  EXPECT_EQ(s.core->token_at_rest().get(), TokenAtRest::Locked);
  EXPECT_TRUE(is_paired_or_locked(*s.core));
  EXPECT_FALSE(s.shell.events_named("state-changed").empty()) << "the pages hear of the pairing before the unlock";
  s.keyring.answer_prompt(true);
  start.join();
  EXPECT_EQ(s.core->token_at_rest().get(), TokenAtRest::Read);
  EXPECT_EQ(device_token(*s.core), std::optional<std::string>(kToken));
  EXPECT_TRUE(is_paired(*s.core));
}

TEST(CoreTokenAtRest, ALateTokenNeverReplacesOneAPairingTookMeanwhile) {
  StartWithKeyring s(true, "tok-older");
  KeyringCall call;
  std::thread start([&] { read_token_at_start(*s.core, call); });
  s.keyring.wait_for_prompt();
  // The pairing happens while the start is still waiting. The unlock then delivers "tok-older",
  // which must be dropped because the core already has a token.
  set_device_token(*s.core, std::string(kToken));
  s.keyring.answer_prompt(true);
  start.join();
  EXPECT_EQ(device_token(*s.core), std::optional<std::string>(kToken));
}

// The upload worker may have looked before the token was read at the start:
// a token that arrives then, at once or after the unlock, wakes it for what
// stayed queued from the last run.
TEST(CoreTokenAtRest, ATokenTheStartReadsWakesTheUploadWorker) {
  for (const bool locked : {false, true}) {
    StartWithKeyring s(locked);
    // Handed over before the start thread runs, so that no wake-up can be missed by the count.
    s.core->set_events(s.events);

    KeyringCall call;
    std::thread start([&] { read_token_at_start(*s.core, call); });
    // An open keyring shows no prompt, so waiting for one in that case would block the test for
    // good.
    if (locked) {
      s.keyring.wait_for_prompt();
      EXPECT_EQ(s.events.count("wake_upload_worker"), 0u) << "nothing to send before the unlock";
      s.keyring.answer_prompt(true);
    }
    start.join();
    EXPECT_EQ(device_token(*s.core), std::optional<std::string>(kToken)) << (locked ? "locked" : "open");
    // Exactly one wake-up in both cases: the locked start adds none when it finds the lock, only
    // when the token arrives.
    EXPECT_EQ(s.events.count("wake_upload_worker"), 1u) << (locked ? "locked" : "open");
  }
}

TEST(CoreTokenAtRest, ResetToSetupDeletesTheKeyringEntry) {
  FakeKeyring keyring;
  const ScopedSystemKeyring use(keyring);
  CoreFixture f;
  f.write_settings(kPairedSettings);
  keyring.entries[Keyring::folder_key(f.sandbox.path())] = kToken;
  // Makes sure the core had taken the token first; otherwise the unpaired state below would prove
  // nothing about the reset.
  ASSERT_TRUE(is_paired(f.core()));
  reset_to_setup(f.core());
  EXPECT_TRUE(keyring.entries.empty());
  EXPECT_FALSE(is_paired(f.core()));
}

}  // namespace
}  // namespace tessaro
