// A state event that repeats what the page holds is not sent again; every
// other event, and the first state after a new subscription, goes through.
#include "shell/window/state_repeats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro {
namespace {

struct Step {
  const char* event;  // nullptr: the page subscribes
  std::string payload;
  bool sent;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"the first state goes", {{"state-changed", R"({"online":true})", true}}},
    {"a repeat of it does not",
     {{"state-changed", R"({"online":true})", true}, {"state-changed", R"({"online":true})", false}}},
    {"a changed state goes, and a return to the earlier one as well",
     {{"state-changed", R"({"online":true})", true},
      {"state-changed", R"({"online":false})", true},
      {"state-changed", R"({"online":true})", true}}},
    // The other events are not whole states: a repeat may mean something.
    {"other events always go",
     {{"activity", R"({"id":"a1"})", true},
      {"activity", R"({"id":"a1"})", true},
      {"new-trip", "null", true},
      {"new-trip", "null", true}}},
    {"another event between two equal states does not let the repeat through",
     {{"state-changed", R"({"online":true})", true},
      {"booking", R"({"files":[]})", true},
      {"state-changed", R"({"online":true})", false}}},
    // A page that had not subscribed dropped the first one.
    {"a new subscription lets the same state through once",
     {{"state-changed", R"({"online":true})", true},
      {nullptr, "", true},
      {"state-changed", R"({"online":true})", true},
      {"state-changed", R"({"online":true})", false}}},
};

TEST(StateRepeats, SendsWhatThePageDoesNotHold) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StateRepeats repeats;
    int i = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(i++);
      if (step.event == nullptr) {
        repeats.page_listening();
        continue;
      }
      EXPECT_EQ(repeats.should_send(step.event, step.payload), step.sent);
    }
  }
}

}  // namespace
}  // namespace tessaro
