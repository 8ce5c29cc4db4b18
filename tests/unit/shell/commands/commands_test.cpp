// The dispatcher's rules, through dispatch_command over the program's own
// table (the names as the pages spell them) and a few probe rows that echo
// what their body received.
#include "shell/commands/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "shell/commands/command_table.hpp"
#include "support/command_caller.hpp"
#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

using nlohmann::json;

// A process listing with nothing in it: get_state's refresh must not read
// the test machine's processes.
class EmptyLister final : public ProcessLister {
 protected:
  std::vector<ListedProcess> list_impl() override { return {}; }
  std::optional<ProcessArguments> arguments_impl(pid_t) override { return std::nullopt; }
};

// What a probe body saw, as JSON: {"key": value, ...}; a missing optional
// text is null.
CommandBody echo(std::vector<ArgSpec> specs) {
  // The body keeps its own list of specs, because it runs long after echo has returned. The json
  // object sorts its keys, so the echo comes back in alphabetical order whatever the order of the
  // row: "flag" stands before "text".
  return [specs = std::move(specs)](Core&, const CommandArgs& args) {
    json seen = json::object();
    for (const auto& spec : specs) {
      switch (spec.kind) {
        case ArgKind::Text: seen[spec.key] = args.text(spec.key); break;
        case ArgKind::OptionalText: {
          const auto& text = args.optional_text(spec.key);
          // Both branches are wrapped as json because the conditional needs one common type.
          seen[spec.key] = text ? json(*text) : json(nullptr);
          break;
        }
        case ArgKind::Flag: seen[spec.key] = args.flag(spec.key); break;
        // Numbers reach the body as floating point, so 120 is echoed as 120.0 and -1 as -1.0.
        case ArgKind::Number: seen[spec.key] = args.number(spec.key); break;
        case ArgKind::Texts: seen[spec.key] = args.texts(spec.key); break;
      }
    }
    return CommandOutcome::reply(seen.dump());
  };
}

void add_probe(CommandTable& table, std::string name, RunOn run, std::vector<ArgSpec> specs) {
  // The body takes its copy of the specs before the next line moves them into the row. The other
  // way round the probe would echo an empty object.
  auto body = echo(specs);
  table.add({std::move(name), run, std::move(specs), std::move(body)});
}

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    // The options hold only a pointer to the lister, and the table built from them goes on using
    // it.
    StateCommandOptions options;
    options.lister = &lister;
    table = build_command_table(std::move(options));
    add_probe(table, "probe_kinds", RunOn::Task,
              {{"text", ArgKind::Text},
               {"maybe", ArgKind::OptionalText},
               {"flag", ArgKind::Flag},
               {"number", ArgKind::Number},
               {"texts", ArgKind::Texts}});
    // The probes cover both ways to run: this one as a task, the next one inline.
    add_probe(table, "probe_optional", RunOn::Task, {{"id", ArgKind::OptionalText}});
    add_probe(table, "probe_inline", RunOn::Inline, {{"height", ArgKind::Number}});
  }

  EmptyLister lister;  // outlives the core's tasks: declared before the fixture
  test::CoreFixture f;
  CommandTable table;
  // Built from the core and the table, so it must be declared after both. It sees rows added later
  // too, which the tests that add their own probes rely on.
  test::CommandCaller calls{f.core(), table};
};

TEST_F(Dispatcher, CallRules) {
  // The list entry alone is 1024 * 1024 = 1,048,576 characters, and the JSON around it takes the
  // text just over 1 MiB. Every required key is there with the right kind, so size is the only
  // reason to refuse it.
  const std::string big_list =
      R"({"text":"t","flag":true,"number":1,"texts":[")" + std::string(1024 * 1024, 'x') + R"("]})";
  struct Case {
    const char* what;
    std::string name;
    std::string args;
    bool refused;
    std::string text;  // the refusal, or the probe's echo
  };
  // In the rows with a refusal the text names the command as the caller spelled it, so "get_state
  // " leaves two blanks before "not found". In the others the text is the probe's echo, with its
  // keys sorted and a missing optional text as null.
  const Case cases[] = {
      // Names match exactly, letter case and blanks included.
      {"capital G", "Get_state", "{}", true, "Command Get_state not found"},
      {"trailing blank", "get_state ", "{}", true, "Command get_state  not found"},
      {"empty name", "", "{}", true, "Command  not found"},
      {"missing key", "pair", "{}", true, "command pair missing required key code"},
      {"missing second key", "set_setting", R"({"key":"paused"})", true,
       "command set_setting missing required key value"},
      {"a string for a flag", "set_setting", R"({"key":"paused","value":"true"})", true,
       "invalid args `value` for command `set_setting`: invalid type: string, expected a boolean"},
      // Reading stops at the first bad argument, in the row's order.
      {"two bad arguments", "set_setting", R"({"key":1,"value":"x"})", true,
       "invalid args `key` for command `set_setting`: invalid type: number, expected a string"},
      {"null for a required text", "remove_watch_folder", R"({"path":null})", true,
       "invalid args `path` for command `remove_watch_folder`: invalid type: null, expected a string"},
      {"a number for a list", "probe_kinds", R"({"text":"t","flag":true,"number":1,"texts":7})", true,
       "invalid args `texts` for command `probe_kinds`: invalid type: number, expected an array of strings"},
      {"a number in the list", "probe_kinds", R"({"text":"t","flag":true,"number":1,"texts":["a",2]})", true,
       "invalid args `texts` for command `probe_kinds`: invalid type: number in the list, expected a string"},
      {"a string for a number", "probe_inline", R"({"height":"12"})", true,
       "invalid args `height` for command `probe_inline`: invalid type: string, expected a number"},
      {"an optional text of another kind", "open_url", R"({"target":"help","id":5})", true,
       "invalid args `id` for command `open_url`: invalid type: number, expected a string"},
      // The body sees every kind as read.
      {"every kind", "probe_kinds", R"({"text":"t","maybe":"m","flag":false,"number":2.5,"texts":["a","b"]})", false,
       R"({"flag":false,"maybe":"m","number":2.5,"text":"t","texts":["a","b"]})"},
      {"empty list, extra keys ignored", "probe_kinds",
       R"({"text":"","flag":true,"number":-1,"texts":[],"extra":{"x":[1]}})", false,
       R"({"flag":true,"maybe":null,"number":-1.0,"text":"","texts":[]})"},
      {"optional text null", "probe_optional", R"({"id":null})", false, R"({"id":null})"},
      {"optional text missing", "probe_optional", "{}", false, R"({"id":null})"},
      {"no arguments text at all", "probe_optional", "", false, R"({"id":null})"},
      {"arguments null", "probe_optional", "null", false, R"({"id":null})"},
      {"inline", "probe_inline", R"({"height":120})", false, R"({"height":120.0})"},
      // The call itself is malformed.
      {"not JSON", "get_state", "{\"a\":", true, "invalid args for command `get_state`: not a JSON text"},
      {"not an object", "get_state", "[1,2]", true,
       "invalid args for command `get_state`: expected an object, found array"},
      {"a bare string", "pair", R"("K7PX-M3QD")", true,
       "invalid args for command `pair`: expected an object, found string"},
      {"over 1 MiB", "probe_kinds", big_list, true,
       "invalid args for command `probe_kinds`: the arguments are larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answers = calls.start(c.name, c.args);
    // The outcome is empty if no answer came, so that is checked before it is read.
    const auto outcome = answers->wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->refused(), c.refused);
    EXPECT_EQ(outcome->text(), c.text);
    // A refused call is answered once as well, just like one that reached its body.
    EXPECT_EQ(answers->count(), 1u);
  }
  // None of the refused calls reached a body that changes anything.
  EXPECT_FALSE(std::filesystem::exists(f.sandbox.path() / "settings.json"));
}

TEST_F(Dispatcher, ExtraKeysOfARealCommandAreIgnored) {
  const auto outcome = calls.call("get_state", R"({"verbose":true,"paired":"yes"})");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  // The fixture is not paired here, so false is the real state. The argument of the same name must
  // not find its way into the reply.
  EXPECT_EQ(json::parse(outcome.text())["paired"], false);
}

TEST_F(Dispatcher, AnInlineCommandIsAnsweredBeforeDispatchReturnsOnTheCallingThread) {
  // Plain variables captured by reference are enough: the responder runs on this thread and before
  // dispatch_command returns.
  std::thread::id answered_on;
  int answers = 0;
  dispatch_command(f.core(), table, "probe_inline", R"({"height":1})", Responder([&](CommandOutcome) {
                     answered_on = std::this_thread::get_id();
                     ++answers;
                   }));
  // Checked without any wait. An answer that came later would still leave the count at 0 here.
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST_F(Dispatcher, ATaskCommandReturnsAtOnceAndIsAnsweredOnAPoolThread) {
  // Holds the body until the test has seen that dispatch_command came back without an answer.
  std::latch release(1);
  table.add({"probe_wait", RunOn::Task, {}, [&](Core&, const CommandArgs&) {
               release.wait();
               return CommandOutcome::null_reply();
             }});
  // Atomic because the pool thread writes it and this thread reads it.
  std::atomic<std::thread::id> answered_on{};
  // The responder shares ownership, so the answers stay alive for as long as it may still use
  // them.
  auto answers = std::make_shared<test::CallAnswers>();
  dispatch_command(f.core(), table, "probe_wait", "{}", Responder([&, answers](CommandOutcome outcome) {
                     // Stored before the outcome is added. Once wait() returns with the answer,
                     // the thread id is certain to be there.
                     answered_on = std::this_thread::get_id();
                     answers->add(std::move(outcome));
                   }));
  // The body is still waiting: dispatch returned without running it here.
  EXPECT_EQ(answers->count(), 0u);
  // Must come before the wait below, or the body would never finish and the test would wait for an
  // answer that can't come.
  release.count_down();
  const auto outcome = answers->wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->text(), "null");
  EXPECT_NE(answered_on.load(), std::this_thread::get_id());
  EXPECT_EQ(answers->count(), 1u);
}

TEST_F(Dispatcher, TwoCallsAreAnsweredInTheOrderTheyFinish) {
  // Keeps the call dispatched first from finishing until the second has been answered, so the
  // order does not hang on timing. The pool needs two threads for this, as the slow body blocks
  // one of them while it waits.
  std::latch second_done(1);
  table.add({"probe_slow", RunOn::Task, {}, [&](Core&, const CommandArgs&) {
               second_done.wait();
               return CommandOutcome::reply("\"first\"");
             }});
  table.add(
      {"probe_fast", RunOn::Task, {}, [](Core&, const CommandArgs&) { return CommandOutcome::reply("\"second\""); }});
  std::mutex m;
  std::vector<std::string> order;
  std::latch both(2);
  // The two answers may come on different threads, so the list is guarded. The latch is counted
  // down only after the entry is in.
  const auto record = [&](CommandOutcome outcome) {
    {
      std::lock_guard lock(m);
      order.push_back(outcome.text());
    }
    both.count_down();
  };
  dispatch_command(f.core(), table, "probe_slow", "{}", Responder(record));
  dispatch_command(f.core(), table, "probe_fast", "{}", Responder([&](CommandOutcome outcome) {
                     record(std::move(outcome));
                     // Released only after "second" is recorded. If the slow body were let go
                     // first, its answer could slip in ahead.
                     second_done.count_down();
                   }));
  both.wait();
  // Read without the mutex: both entries were made before the latch reached zero, and wait()
  // returns only after that.
  EXPECT_EQ(order, (std::vector<std::string>{"\"second\"", "\"first\""}));
}

TEST_F(Dispatcher, TwoGetStateCallsBothReplyTheState) {
  // Both calls are started before either is waited for, so they may overlap. Each has its own
  // answers object, which shows that neither call takes the other's reply.
  auto a = calls.start("get_state");
  auto b = calls.start("get_state");
  for (const auto& answers : {a, b}) {
    const auto outcome = answers->wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->refused());
    EXPECT_TRUE(json::parse(outcome->text()).contains("watchedFolders"));
  }
}

TEST_F(Dispatcher, ABodyThatThrowsIsRefusedPlainlyAndLoggedWithItsName) {
  struct Case {
    const char* name;
    RunOn run;
    std::function<void()> fault;
    // The fault's own text, such as "broken", is expected only in the log, together with the
    // command's name. The page gets the same general sentence in each case.
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"probe_throw", RunOn::Task, [] { throw std::runtime_error("broken"); }, "command probe_throw failed: broken"},
      {"probe_throw_inline", RunOn::Inline, [] { throw std::runtime_error("broken"); },
       "command probe_throw_inline failed: broken"},
      // Not derived from std::exception: still answered, still logged.
      {"probe_throw_other", RunOn::Task, [] { throw 7; }, "command probe_throw_other failed: an unknown fault"},
  };
  for (const Case& c : cases) {
    // The fault is copied into the body, so the row in the table does not depend on the list of
    // cases. Each fault throws, so the return after it is not reached.
    table.add({c.name, c.run, {}, [fault = c.fault](Core&, const CommandArgs&) -> CommandOutcome {
                 fault();
                 return CommandOutcome::null_reply();
               }});
  }
  for (const Case& c : cases) {
    // A new capture for each case, set up before the call, so that a line logged for an earlier
    // command can't satisfy this one.
    LogCapture log;
    auto answers = calls.start(c.name);
    const auto outcome = answers->wait();
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_TRUE(outcome->refused()) << c.name;
    // The program goes on: the page is told its action failed, not that
    // the program ends.
    EXPECT_EQ(outcome->text(), "Das hat nicht geklappt. Bitte versuchen Sie es noch einmal.") << c.name;
    EXPECT_EQ(answers->count(), 1u) << c.name;
    // Looked up right after the answer, so the fault has to be logged before the refusal goes out.
    EXPECT_TRUE(log.contains(LogLevel::Error, c.logged)) << c.name;
  }
}

TEST(CommandTable, HoldsTheCommandsOfThisBuild) {
  // Built with default options, without the empty lister. That is enough here because the names
  // are only looked up and no command runs.
  const CommandTable table = build_command_table();
  for (const char* name : {"get_state", "pair", "unpair", "set_setting", "add_watch_folder", "remove_watch_folder",
                           "set_folder", "request_notifications", "open_url"}) {
    // EXPECT rather than ASSERT, so one run reports every name that is missing. Commands beyond
    // this list do not fail the test.
    EXPECT_NE(table.find(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace tessaro
