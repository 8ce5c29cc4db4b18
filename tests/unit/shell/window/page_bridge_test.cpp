// A page's call from the message text the injected script sends to the
// answer text it reads back, through the same code the GTK shell runs:
// handle_page_message, the App's PageCalls handler and the dispatcher.
#include "shell/window/page_bridge.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/page_calls.hpp"
#include "core/core.hpp"
#include "shell/commands/commands.hpp"
#include "shell/window/app_config.hpp"
#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

using nlohmann::json;

// The answers one call got, in order, and on which thread.
struct Answers {
  // Guards both vectors, because answers may arrive on pool threads while the test waits or reads.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<std::thread::id> threads;

  // The sink holds a pointer to this object, so the object must outlive every call it was given
  // to.
  std::function<void(std::string)> sink() {
    return [this](std::string text) {
      std::lock_guard g(m);
      texts.push_back(std::move(text));
      threads.push_back(std::this_thread::get_id());
      // Notified with the lock still held: the waiting test may destroy this object soon after it
      // wakes, and it cannot go on before the lock is released.
      cv.notify_all();
    };
  }
  void wait_for(std::size_t n) {
    std::unique_lock g(m);
    // Waits for at least n answers, so a surplus one does not fail here; tests that care about
    // exactly one check the size afterwards. The limit turns a lost answer into a failure instead
    // of a hang.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return texts.size() >= n; }));
  }
};

// A table of stand-in bodies with the argument rows of the real commands:
// each replies with what it read, so the reading rules show in the reply.
CommandTable stand_in_table(std::vector<std::string>& ran, std::mutex& ran_m) {
  // Records which bodies ran, under the caller's lock because task bodies run on pool threads.
  // Both captures are references, so the list and its mutex must outlive the table and its running
  // tasks.
  const auto note = [&ran, &ran_m](const std::string& name) {
    std::lock_guard g(ran_m);
    ran.push_back(name);
  };
  CommandTable table;
  table.add({"get_state", RunOn::Task, {}, [note](Core&, const CommandArgs&) {
               note("get_state");
               return CommandOutcome::reply(R"({"version":"1.1.7"})");
             }});
  table.add({"pair", RunOn::Task, {{"code", ArgKind::Text}}, [note](Core&, const CommandArgs& a) {
               note("pair");
               return CommandOutcome::reply(json(a.text("code")).dump());
             }});
  table.add({"set_setting",
             RunOn::Task,
             {{"key", ArgKind::Text}, {"value", ArgKind::Flag}},
             [note](Core&, const CommandArgs& a) {
               note("set_setting");
               return CommandOutcome::reply(json{{"key", a.text("key")}, {"value", a.flag("value")}}.dump());
             }});
  table.add({"send_test_booking", RunOn::Task, {{"email", ArgKind::OptionalText}}, [note](Core&, const CommandArgs& a) {
               note("send_test_booking");
               // An absent key, a null and missing arguments altogether all arrive here as no
               // value, and the reply is null.
               const auto& email = a.optional_text("email");
               return CommandOutcome::reply(email ? json(*email).dump() : "null");
             }});
  table.add({"booking_add", RunOn::Task, {{"paths", ArgKind::Texts}}, [note](Core&, const CommandArgs& a) {
               note("booking_add");
               return CommandOutcome::reply(json(a.texts("paths")).dump());
             }});
  // The one inline row: its body runs on the thread that delivers the message, while the others go
  // to the task pool.
  table.add({"dock_fit", RunOn::Inline, {{"height", ArgKind::Number}}, [note](Core&, const CommandArgs& a) {
               note("dock_fit");
               return CommandOutcome::reply(json(a.number("height")).dump());
             }});
  // Refuses in every case, to show that a body's own sentence reaches the page unchanged as err.
  table.add({"booking_remove", RunOn::Task, {{"id", ArgKind::Text}}, [note](Core&, const CommandArgs&) {
               note("booking_remove");
               return CommandOutcome::refuse("Die Reise wird gerade übertragen. Bitte warten Sie, bis sie fertig ist.");
             }});
  return table;
}

class PageBridge : public ::testing::Test {
 protected:
  // Attached in the constructor's body, when all members exist: the table keeps references to ran
  // and ran_m, which are declared last.
  PageBridge() { calls.attach(fx.core(), stand_in_table(ran, ran_m)); }
  // Members are destroyed in reverse order, so ran and ran_m go before the core. The tasks must be
  // stopped here, or a body still running would write to a destroyed list.
  ~PageBridge() override { fx.core().tasks().shutdown(); }

  static std::string invoke(std::string_view command, const std::string& args_json = "null") {
    return R"({"kind":"invoke","command":)" + json(std::string(command)).dump() + R"(,"args":)" + args_json + "}";
  }
  // Sends one message from the main page and waits for its one answer.
  std::string call(const std::string& text) {
    // Usable once per test for task commands: it shuts the pool down, and a task sent after that
    // is answered with the refusal for a closing program.
    Answers answers;
    send(text, answers);
    answers.wait_for(1);
    // Joining the tasks after the first answer gives a second one, if there were any, time to
    // arrive before the count is taken.
    fx.core().tasks().shutdown();  // every task has answered: exactly-once is checkable
    std::lock_guard g(answers.m);
    EXPECT_EQ(answers.texts.size(), 1u) << text;
    return answers.texts.front();
  }
  void send(const std::string& text, Answers& answers, std::string_view label = kMainWindow) {
    handle_page_message(context, label, text, handler, actions, answers.sink());
  }
  std::vector<std::string> bodies_run() {
    std::lock_guard g(ran_m);
    return ran;
  }

  test::CoreFixture fx;
  AppContext context = build_app_context();
  PageCalls calls;
  // Taken before the constructor attaches the table, so the handler has to look the table up at
  // each call and not when it is made.
  PageCallHandler handler = calls.handler();
  std::vector<std::string> closed;
  // Closing a window is only noted by its label, so a test can see which window was asked to
  // close, and that a refused call closed none.
  PageShellActions actions{[this](std::string_view label) { closed.emplace_back(label); }};
  std::mutex ran_m;
  std::vector<std::string> ran;
};

struct CallCase {
  const char* name;
  std::string message;
  std::string answer;
  bool body_runs;
};

class PageBridgeCalls : public PageBridge, public ::testing::WithParamInterface<CallCase> {};

// Builds the same text as the fixture's invoke, which is protected and so out of reach for the
// table below. The arguments are inserted as raw JSON, which lets a case pass malformed or
// repeated keys.
std::string inv(std::string_view command, const std::string& args = "null") {
  return R"({"kind":"invoke","command":)" + json(std::string(command)).dump() + R"(,"args":)" + args + "}";
}

// Each row gives the exact answer text and whether a body ran. Names are matched exactly, so case
// and trailing blanks count. For the depth rows, the message object and the args object are two
// levels: 62 arrays make 64, which passes, and 63 make 65, which is refused. In the size row the
// path alone has the permitted length, so the JSON around it takes the message over.
const CallCase kCallCases[] = {
    {"ExactName", inv("get_state"), R"({"ok":{"version":"1.1.7"}})", true},
    {"CapitalG", inv("Get_state"), R"({"err":"Command Get_state not found"})", false},
    {"TrailingBlank", inv("get_state "), R"({"err":"Command get_state  not found"})", false},
    {"ExtraKeysIgnored", inv("get_state", R"({"verbose":true,"x":[1]})"), R"({"ok":{"version":"1.1.7"}})", true},
    {"MissingKey", inv("pair", "{}"), R"({"err":"command pair missing required key code"})", false},
    {"WrongKind", inv("set_setting", R"({"key":"paused","value":"true"})"),
     R"({"err":"invalid args `value` for command `set_setting`: invalid type: string, expected a boolean"})", false},
    {"FlagRead", inv("set_setting", R"({"key":"paused","value":true})"), R"({"ok":{"key":"paused","value":true}})",
     true},
    {"OptionalTextWithoutArgs", inv("send_test_booking"), R"({"ok":null})", true},
    {"OptionalTextEmptyObject", inv("send_test_booking", "{}"), R"({"ok":null})", true},
    {"OptionalTextNull", inv("send_test_booking", R"({"email":null})"), R"({"ok":null})", true},
    {"OptionalTextGiven", inv("send_test_booking", R"({"email":"a@b.de"})"), R"({"ok":"a@b.de"})", true},
    {"EmptyList", inv("booking_add", R"({"paths":[]})"), R"({"ok":[]})", true},
    {"NumberForList", inv("booking_add", R"({"paths":3})"),
     R"({"err":"invalid args `paths` for command `booking_add`: invalid type: number, expected an array of strings"})",
     false},
    {"InlineNumber", inv("dock_fit", R"({"height":212.5})"), R"({"ok":212.5})", true},
    {"GermanRefusalAsItIs", inv("booking_remove", R"({"id":"f-1"})"),
     R"({"err":"Die Reise wird gerade übertragen. Bitte warten Sie, bis sie fertig ist."})", true},
    {"ArgsNotAnObject", inv("get_state", "[1,2]"),
     R"({"err":"invalid args for command `get_state`: expected an object, found array"})", false},
    // Faults of the message itself: English, and nothing runs.
    {"NotJson", R"({"kind":"invoke","command":"get_state",)", R"({"err":"the page's message is not JSON"})", false},
    {"NotAnObject", R"(["invoke","get_state"])", R"({"err":"the page's message is not a JSON object"})", false},
    {"NoCommand", R"({"kind":"invoke","command":7})", R"({"err":"the page's message names no command"})", false},
    {"UnknownKind", R"({"kind":"eval","command":"get_state"})",
     R"({"err":"the page's message is of no known kind: eval"})", false},
    // A key twice is refused whole, wherever it is: the last one used to win.
    {"KeyTwice", R"({"kind":"invoke","command":"get_state","command":"quit_app"})",
     R"({"err":"the page's message gives the key \"command\" twice"})", false},
    {"KindTwice", R"({"kind":"shell","kind":"invoke","command":"get_state"})",
     R"({"err":"the page's message gives the key \"kind\" twice"})", false},
    {"KeyTwiceInTheArgs", inv("set_setting", R"({"key":"paused","value":true,"value":false})"),
     R"({"err":"the page's message gives the key \"value\" twice"})", false},
    // 160 KB, far under the size cap, nested deep enough to overflow the
    // main thread's stack in a reader that recurses per level.
    {"NestedEightyThousandLevels",
     inv("get_state", R"({"x":)" + std::string(80'000, '[') + std::string(80'000, ']') + "}"),
     R"({"err":"the page's message is nested deeper than 64 levels"})", false},
    {"NestedToTheLimit", inv("get_state", R"({"x":)" + std::string(62, '[') + std::string(62, ']') + "}"),
     R"({"ok":{"version":"1.1.7"}})", true},
    {"NestedOneBeyond", inv("get_state", R"({"x":)" + std::string(63, '[') + std::string(63, ']') + "}"),
     R"({"err":"the page's message is nested deeper than 64 levels"})", false},
    {"OverOneMebibyte", inv("booking_add", R"({"paths":[")" + std::string(kMaxPageMessageBytes, 'a') + R"("]})"),
     R"({"err":"the page's message is larger than 1 MiB"})", false},
};

TEST_P(PageBridgeCalls, AnswersOnceAsThePageReadsIt) {
  const CallCase& c = GetParam();
  EXPECT_EQ(call(c.message), c.answer);
  // An err answer does not tell who refused. This separates a message stopped before the dispatch
  // from a body that ran and refused, as booking_remove does.
  EXPECT_EQ(!bodies_run().empty(), c.body_runs);
}

// The case name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, PageBridgeCalls, ::testing::ValuesIn(kCallCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PageBridge, InlineCommandsAnswerBeforeTheCallReturnsTasksOnAPoolThread) {
  Answers inline_answer;
  send(invoke("dock_fit", R"({"height":1})"), inline_answer);
  {
    std::lock_guard g(inline_answer.m);
    // There is no wait before this check: the answer must already be there when send returns.
    ASSERT_EQ(inline_answer.texts.size(), 1u);
    EXPECT_EQ(inline_answer.threads.front(), std::this_thread::get_id());
  }
  Answers task_answer;
  send(invoke("get_state"), task_answer);
  task_answer.wait_for(1);
  std::lock_guard g(task_answer.m);
  EXPECT_NE(task_answer.threads.front(), std::this_thread::get_id());
}

// The first call can finish only after the second has been answered, which fixes the order without
// sleeping. It needs two pool threads at once; with a single one the first body would occupy it
// and the second would never start.
TEST_F(PageBridge, TwoCallsMayBeAnsweredInEitherOrder) {
  // The first call's body waits until the second has answered.
  std::mutex m;
  std::condition_variable cv;
  bool second_done = false;
  CommandTable table;
  table.add({"get_state", RunOn::Task, {{"n", ArgKind::Number}}, [&](Core&, const CommandArgs& a) {
               if (a.number("n") == 1) {
                 std::unique_lock g(m);
                 cv.wait(g, [&] { return second_done; });
               }
               return CommandOutcome::reply(json(a.number("n")).dump());
             }});
  PageCalls own;
  own.attach(fx.core(), std::move(table));
  Answers answers;
  const auto sink = answers.sink();
  // Numbers are read as floating point, so the 2 that was sent comes back as 2.0.
  const std::string second_answer = R"({"ok":2.0})";
  const auto record = [&](std::string text) {
    // Compared before the text is moved into the sink, since it must not be read afterwards. The
    // flag is set only once the sink has stored the second answer, so the first body cannot
    // overtake it.
    const bool second = text.compare(second_answer) == 0;
    sink(std::move(text));
    if (second) {
      std::lock_guard g(m);
      second_done = true;
      cv.notify_all();
    }
  };
  handle_page_message(context, kMainWindow, invoke("get_state", R"({"n":1})"), own.handler(), actions, record);
  handle_page_message(context, kMainWindow, invoke("get_state", R"({"n":2})"), own.handler(), actions, record);
  answers.wait_for(2);
  std::lock_guard g(answers.m);
  EXPECT_EQ(answers.texts, (std::vector<std::string>{R"({"ok":2.0})", R"({"ok":1.0})"}));
}

TEST_F(PageBridge, ACallBeforeTheCoreIsThereIsRefusedByTheShell) {
  // No table or core is attached to this object. The refusal comes from the calling thread, so the
  // answer is read without waiting.
  PageCalls early;
  Answers answers;
  handle_page_message(context, kMainWindow, invoke("get_state"), early.handler(), actions, answers.sink());
  ASSERT_EQ(answers.texts.size(), 1u);
  EXPECT_EQ(answers.texts.front(), R"({"err":"state not managed for field `core` on command `get_state`"})");
}

TEST_F(PageBridge, ATaskDroppedAtShutdownIsStillAnsweredOnce) {
  // With the pool already shut down, the task cannot run. The page must still get an answer, or
  // its call would stay open for good; the body is not run.
  fx.core().tasks().shutdown();
  Answers answers;
  send(invoke("get_state"), answers);
  answers.wait_for(1);
  EXPECT_EQ(answers.texts, std::vector<std::string>{R"({"err":"Pelora Tessaro wird gerade beendet."})"});
  EXPECT_TRUE(bodies_run().empty());
}

TEST_F(PageBridge, PagesGetOnlyListeningClosingTheirWindowAndTheVersion) {
  const auto shell_call = [&](std::string_view function, std::string_view label) {
    // Shell functions are answered before send returns, so there is no wait; at(0) throws if the
    // answer is missing.
    Answers answers;
    send(R"({"kind":"shell","function":)" + json(std::string(function)).dump() + "}", answers, label);
    return answers.texts.at(0);
  };
  EXPECT_EQ(shell_call("app.version", kMainWindow), R"({"ok":"1.1.7"})");
  EXPECT_EQ(shell_call("event.listen", kDockWindow), R"({"ok":null})");
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(shell_call("window.close", kDockWindow), R"({"ok":null})");
  EXPECT_EQ(closed, std::vector<std::string>{"dock"});
  // The list has functions that are not granted and, at the end, a granted name with a trailing
  // blank, which must not be trimmed into a match.
  for (const char* refused : {"notification.notify", "dialog.open", "shell.open", "updater.check", "window.close "}) {
    const std::string expected = json{{"err", std::string("shell function ") + refused + " is not allowed"}}.dump();
    EXPECT_EQ(shell_call(refused, kMainWindow), expected) << refused;
  }
  // A window of no grant (not one of ours) gets nothing of the shell.
  EXPECT_EQ(shell_call("app.version", "other"), R"({"err":"shell function app.version is not allowed"})");
  // Still the one close from the dock: neither the refused name with the blank nor the unknown
  // window added another.
  EXPECT_EQ(closed.size(), 1u);
}

}  // namespace
}  // namespace tessaro
