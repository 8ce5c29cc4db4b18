// The state, pairing and setting commands through the dispatcher, without a
// portal: the refusals that come before any request, get_state's quiet
// refresh, and unpairing a computer that holds no token. The requests to
// the portal are in tests/integration/state_commands_test.cpp.
#include "shell/commands/state_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/core.hpp"
#include "core/log.hpp"
#include "support/command_caller.hpp"
#include "support/core_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The agency's name comes back in the refusal of a second pairing and in the reply of get_state.
constexpr const char* kPairedSettings =
    R"({"agency":{"name":"Reisebüro Sonnenschein"},"watchFolders":["/data/scans"]})";

// A listing that holds its first pass until released, and counts passes.
class HeldLister final : public ProcessLister {
 public:
  // A latch: once released it stays open and later passes run straight through. The flag is set
  // under the mutex, so a scan just about to wait cannot miss the notification. A second call does
  // no harm, which matters because the fixture's destructor releases again after a test has done
  // so.
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Atomic, so the test can read the count while the scan runs on another thread.
  [[nodiscard]] int lists() const { return lists_.load(); }

 protected:
  std::vector<ListedProcess> list_impl() override {
    std::unique_lock lock(m_);
    // The condition covers both a spurious wake-up and a release that came before the scan
    // started.
    cv_.wait(lock, [this] { return released_; });
    // Counted after the wait, so a scan that is still held reads as 0 passes.
    ++lists_;
    return {};
  }
  std::optional<ProcessArguments> arguments_impl(pid_t) override { return std::nullopt; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> lists_{0};
};

// Spins (no sleep) until `done` holds, for at most ten real seconds.
template <class Done>
bool eventually(Done done) {
  // The steady clock keeps the limit right even if the system time is changed during the run.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    // A condition that never comes true ends in a failed expectation instead of a test that hangs.
    // It is tested before the clock is read, so one that already holds returns at once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class StateCommands : public ::testing::Test {
 protected:
  // A held scan would keep the core's task pool from joining.
  ~StateCommands() override { lister.release(); }

  // Writes the files first and builds the core last, because the core reads them on first use.
  // With `paired` false it writes none, which leaves room for a test to put its own files in place
  // before calling it.
  void build(bool paired) {
    if (paired) {
      f.write_settings(kPairedSettings);
      f.write_token("tok-1");
    }
    StateCommandOptions options;
    options.lister = &lister;
    options.login_item = [this](bool on) -> Result<void> {
      // Recorded before the failure is decided, so a refused attempt shows up in the list too.
      // Both members are read at call time, so a test may set login_item_fails before or after
      // build().
      login_item_calls.push_back(on);
      if (login_item_fails) return Error::io("autostart entry not written: read-only file system");
      return Ok{};
    };
    register_state_commands(table, std::move(options));
    (void)f.core();
  }
  // After build(): the core reads its files on first use.
  CommandOutcome call(std::string_view name, std::string_view args = "{}") {
    return test::CommandCaller(f.core(), table).call(name, args);
  }
  [[nodiscard]] std::string settings_text() const { return test::read_file(f.sandbox.path() / "settings.json"); }

  HeldLister lister;  // outlives the core's tasks
  std::vector<bool> login_item_calls;
  bool login_item_fails = false;
  test::CoreFixture f;
  CommandTable table;
};

// One command that has to be refused on a given core, with the complete text of the refusal.
// `what` also becomes the test's name, so two rows may not have the same one.
struct RefusalCase {
  const char* what;
  bool paired;
  bool login_item_fails;
  const char* command;
  const char* args;
  std::string sentence;
};

class StateCommandRefusals : public StateCommands, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StateCommandRefusals, RefuseAndChangeNothing) {
  const RefusalCase& c = GetParam();
  login_item_fails = c.login_item_fails;
  build(c.paired);
  // Taken after build(), so anything the core writes while starting does not count as a change by
  // the command.
  const std::string settings_before = settings_text();

  const CommandOutcome outcome = call(c.command, c.args);

  EXPECT_TRUE(outcome.refused());
  EXPECT_EQ(outcome.text(), c.sentence);
  EXPECT_EQ(settings_text(), settings_before);
  // A refused pairing may not pair, and a refusal on a paired core may not lose the pairing.
  EXPECT_EQ(is_paired(f.core()), c.paired);
  EXPECT_EQ(f.shell.events_named("state-changed").size(), 0u);
  EXPECT_TRUE(f.events.restarts().empty());
}

// The first row has seven characters without the hyphen. The second has eight, so its length is
// not what is wrong with it. The code of the paired row has eight as well, and the answer names
// the agency instead of complaining about the code. The two autostart rows differ only in pairing
// and expect the same sentence.
INSTANTIATE_TEST_SUITE_P(
    Table, StateCommandRefusals,
    ::testing::Values(
        RefusalCase{"seven characters", false, false, "pair", R"({"code":"K7PX-M3Q"})",
                    std::string(kPairingCodeSentence)},
        RefusalCase{"the letter O", false, false, "pair", R"({"code":"K7PX-M3QO"})", std::string(kPairingCodeSentence)},
        RefusalCase{"empty code", false, false, "pair", R"({"code":""})", std::string(kPairingCodeSentence)},
        RefusalCase{"already paired", true, false, "pair", R"({"code":"k7px m3qd"})",
                    "Dieser Computer ist bereits mit Reisebüro Sonnenschein verbunden."},
        RefusalCase{"paused with a capital P", true, false, "set_setting", R"({"key":"Paused","value":true})",
                    "Diese Einstellung gibt es nicht."},
        RefusalCase{"a field that is no switch", true, false, "set_setting", R"({"key":"autoImport","value":false})",
                    "Diese Einstellung gibt es nicht."},
        RefusalCase{"the login item cannot be written", true, true, "set_setting",
                    R"({"key":"autostart","value":true})", "Der automatische Start konnte nicht geändert werden."},
        RefusalCase{"unpaired, the same", false, true, "set_setting", R"({"key":"autostart","value":true})",
                    "Der automatische Start konnte nicht geändert werden."}),
    [](const auto& row) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // an underscore: "unpaired, the same" turns into "unpaired__the_same". The cast matters
      // because std::isalnum is undefined for negative char values.
      std::string name;
      for (const char* p = row.param.what; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// The reply has to show the new state at once, so the window need not ask again. `shown` is what
// the reply and `value` in the arguments what the file must hold; they differ only for
// windowAuftrag, which is saved as true and shown as null.
TEST_F(StateCommands, SetSettingRepliesTheStateThatShowsTheChange) {
  build(true);
  struct Case {
    const char* args;
    const char* field;
    json shown;
  };
  const Case cases[] = {
      {R"({"key":"paused","value":true})", "paused", true},
      {R"({"key":"notifications","value":false})", "notifications", false},
      {R"({"key":"autostart","value":true})", "autostart", true},
      {R"({"key":"onboarded","value":true})", "onboarded", true},
      // Saved, but the switch is offered only where the booking program's
      // window can be read: the state shows null.
      {R"({"key":"windowAuftrag","value":true})", "windowAuftrag", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Events are not cleared between rows, so each row counts from where the last one ended and
    // may add exactly one.
    const std::size_t published = f.shell.events_named("state-changed").size();
    const CommandOutcome outcome = call("set_setting", c.args);
    ASSERT_FALSE(outcome.refused()) << outcome.text();
    EXPECT_EQ(json::parse(outcome.text())[c.field], c.shown);
    EXPECT_EQ(json::parse(settings_text())[c.field], json::parse(c.args)["value"]);
    EXPECT_EQ(f.shell.events_named("state-changed").size(), published + 1);
  }
  // Of all the rows only autostart reaches the login item, and it does so once.
  EXPECT_EQ(login_item_calls, std::vector<bool>{true});
}

TEST_F(StateCommands, GetStateRepliesWithoutWaitingForTheScanItStarts) {
  build(true);
  const CommandOutcome outcome = call("get_state");  // the scan is held all along
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  const json state = json::parse(outcome.text());
  EXPECT_EQ(state["paired"], true);
  EXPECT_EQ(state["agency"]["name"], "Reisebüro Sonnenschein");
  // Still 0 after the reply. Had the command waited for its scan, the call above would never have
  // returned, since only the test can release it.
  EXPECT_EQ(lister.lists(), 0);

  lister.release();
  // The scan ends on another thread, so the test has to poll. The lock is taken anew on each try
  // and dropped again, which lets the scan store its time in between.
  EXPECT_TRUE(eventually([&] { return f.core().source_scan().lock()->last_scan_at.has_value(); }));
  EXPECT_EQ(lister.lists(), 1);
}

TEST_F(StateCommands, UnpairWithoutATokenSendsNothingAndResets) {
  // Everything unpairing has to reset starts out set: an agency, `paused` and `onboarded` true,
  // and one activity. No token is written.
  f.write_settings(R"({"agency":{"name":"Reisebüro Sonnenschein"},"paused":true,"onboarded":true})");
  (void)f.sandbox.file("activity.json",
                       R"([{"id":"a1","at":"2026-03-01T09:15:00Z","fileName":"x.pdf","status":"created",)"
                       R"("message":"Neue Reise angelegt.","trip":null,"draftId":null}])");
  build(false);
  // Shows that the activity was loaded, without which the check for an empty list further down
  // would prove nothing.
  ASSERT_EQ(f.core().store().lock()->activity.size(), 1u);
  LogCapture log;

  const CommandOutcome outcome = call("unpair");

  ASSERT_FALSE(outcome.refused()) << outcome.text();
  const json state = json::parse(outcome.text());
  EXPECT_EQ(state["paired"], false);
  EXPECT_EQ(state["onboarded"], false);
  EXPECT_EQ(state["paused"], false);
  EXPECT_EQ(state["agency"], nullptr);
  EXPECT_TRUE(f.core().store().lock()->activity.empty());
  EXPECT_EQ(f.events.count("clear_trip"), 1u);
  EXPECT_TRUE(log.contains(LogLevel::Info, "unpaired"));
  // Without a token there is nothing for the portal to confirm, so no line may say that it was not
  // confirmed.
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.message.find("not confirmed"), std::string::npos) << entry.message;
  }
}

}  // namespace
}  // namespace tessaro
