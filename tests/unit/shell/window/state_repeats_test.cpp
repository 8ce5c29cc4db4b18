// A state event that repeats what the page holds is not sent again: what it
// read at its start, or the last state that reached it while it listened.
// Where the page may hold something else, the state goes through.
#include "shell/window/state_repeats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro {
namespace {

enum class Do { Event, Read, Answered, Listen };

// For Answered: the command in `event`, its reply in `payload`.

struct Step {
  Do what;
  const char* event = "";
  std::string payload;
  bool sent = true;  // for events
};

const std::string kOn = R"({"online":true})";
const std::string kOff = R"({"online":false})";

Step ev(const char* event, std::string payload, bool sent) { return {Do::Event, event, std::move(payload), sent}; }
Step state(std::string payload, bool sent) { return ev("state-changed", std::move(payload), sent); }
Step read(std::string payload) { return {Do::Read, "", std::move(payload), true}; }
Step answered(const char* command, std::string reply) { return {Do::Answered, command, std::move(reply), true}; }
const Step kListen{Do::Listen, "", "", true};
const std::string kStateOn = R"({"paired":true,"online":true})";
const std::string kStateOff = R"({"paired":true,"online":false})";

struct Case {
  const char* name;
  std::vector<Step> steps;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"the state the page read at its start is not sent again", {read(kOn), kListen, state(kOn, false)}},
      {"a changed state goes, a repeat of it does not, a return to the read one goes",
       {read(kOn), kListen, state(kOff, true), state(kOff, false), state(kOn, true)}},
      // Dropped by a page that does not listen yet: it still holds what it read.
      {"a state sent before the page listened goes again once it listens",
       {read(kOn), state(kOff, true), state(kOff, true), kListen, state(kOff, true), state(kOff, false)}},
      {"a page that never read the state gets the first one it listens for",
       {kListen, state(kOn, true), state(kOn, false)}},
      // The start's other calls carry no state.
      {"the replies of calls that carry no state change nothing",
       {read(kStateOn), answered("get_activity", "[]"), answered("dock_fit", "3.0"), kListen,
        answered("pending_new_trips", "null"), state(kStateOn, false)}},
      // A reply may carry a state the page took (set_setting and the like).
      {"after another call's reply that is a whole state the next state goes through",
       {read(kStateOn), kListen, answered("set_setting", kStateOff), state(kStateOn, true), state(kStateOn, false)}},
      {"the reply of get_state is what the page holds",
       {answered("get_state", kStateOn), kListen, state(kStateOn, false), state(kStateOff, true)}},
      // A page reading the state again is a page starting anew.
      {"a page that reads again drops states until it listens again",
       {read(kOn), kListen, read(kOff), state(kOn, true), state(kOn, true), kListen, state(kOff, false),
        state(kOn, true)}},
      // The other events are not whole states: a repeat may mean something.
      {"other events always go",
       {read(kOn), kListen, ev("activity", R"({"id":"a1"})", true), ev("activity", R"({"id":"a1"})", true),
        ev("new-trip", "null", true), ev("new-trip", "null", true), state(kOn, false)}},
  };
  return c;
}

TEST(StateRepeats, SendsWhatThePageMayNotHold) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    StateRepeats repeats;
    int i = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(i++);
      switch (step.what) {
        case Do::Event: EXPECT_EQ(repeats.should_send(step.event, step.payload), step.sent); break;
        case Do::Read: repeats.page_read_state(step.payload); break;
        case Do::Answered: repeats.page_answered(step.event, step.payload); break;
        case Do::Listen: repeats.page_listening(); break;
      }
    }
  }
}

}  // namespace
}  // namespace tessaro
