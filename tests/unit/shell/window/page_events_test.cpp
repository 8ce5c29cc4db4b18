// What the windows' pages are sent of the core's events: each page gets a
// state once, whatever else the core sends in between, and every other
// event as often as it comes.
#include "shell/window/page_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro {
namespace {

struct Sent {
  const char* label;
  const char* event;
  const char* payload;
  bool admitted;
};

struct Case {
  const char* name;
  std::vector<Sent> steps;
};

class PageEventsTest : public testing::TestWithParam<Case> {};

TEST_P(PageEventsTest, EachPageGetsAStateItDoesNotHoldAndEveryOtherEvent) {
  PageEvents events;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Sent& s = GetParam().steps[i];
    EXPECT_EQ(events.admit(s.label, s.event, s.payload), s.admitted) << "step " << i << ": " << s.event;
  }
}

const char* const kIdle = R"({"phase":"idle"})";
const char* const kSending = R"({"phase":"sending"})";

INSTANTIATE_TEST_SUITE_P(Cases, PageEventsTest,
                         testing::Values(Case{"TheSameStateAgainStaysAway",
                                              {{"main", "state-changed", kIdle, true},
                                               {"main", "state-changed", kIdle, false},
                                               {"main", "state-changed", kIdle, false}}},
                                         // A state that went back to an earlier one is news to the page.
                                         Case{"AStateBackToAnEarlierOneGoes",
                                              {{"main", "state-changed", kIdle, true},
                                               {"main", "state-changed", kSending, true},
                                               {"main", "state-changed", kIdle, true},
                                               {"main", "state-changed", kIdle, false}}},
                                         // Other events between two equal states do not make the second one news.
                                         Case{"OtherEventsBetweenDoNotCount",
                                              {{"main", "state-changed", kIdle, true},
                                               {"main", "activity", R"({"id":"a1"})", true},
                                               {"main", "state-changed", kIdle, false}}},
                                         Case{"EachWindowGetsItsOwnFirstState",
                                              {{"main", "state-changed", kIdle, true},
                                               {"dock", "state-changed", kIdle, true},
                                               {"dock", "state-changed", kIdle, false},
                                               {"main", "state-changed", kIdle, false}}},
                                         // Items and requests to show something may rightly come twice.
                                         Case{"EveryOtherEventGoesAsOftenAsItComes",
                                              {{"main", "activity", R"({"id":"a1"})", true},
                                               {"main", "activity", R"({"id":"a1"})", true},
                                               {"main", "show-booking", "null", true},
                                               {"main", "show-booking", "null", true},
                                               {"dock", "dock", R"({"open":false})", true},
                                               {"dock", "dock", R"({"open":false})", true}}}),
                         [](const testing::TestParamInfo<Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(PageEvents, AWindowOpenedAgainUnderItsLabelGetsTheStateAgain) {
  PageEvents events;
  ASSERT_TRUE(events.admit("main", "state-changed", kIdle));
  events.forget("main");
  EXPECT_TRUE(events.admit("main", "state-changed", kIdle));
  EXPECT_FALSE(events.admit("main", "state-changed", kIdle));
  events.forget("never-open");
}

}  // namespace
}  // namespace tessaro
