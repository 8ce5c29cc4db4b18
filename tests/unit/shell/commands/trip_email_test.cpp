/*
 * Calls set_trip_email and send_test_booking through the dispatcher with input that has to be
 * refused, and compares the exact sentence. Each row of the table gets a fresh core and command
 * table, so nothing carries over. After each call the activity, the last transfer, the online flag
 * and the shell's events have to be untouched.
 */
#include "shell/commands/trip_email.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.hpp"
#include "shell/commands/commands.hpp"
#include "support/command_caller.hpp"
#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

// The core has no portal client: a call whose checks all pass would end
// with the no-connection sentence, so each refusal here is proven to come
// before any request.
TEST(TripEmailCommands, RefuseBeforeAnythingIsSent) {
  const std::string kNotFound = "Diese Reise wurde nicht gefunden.";
  const std::string kBadEmail = "Diese E-Mail-Adresse sieht nicht richtig aus.";
  const std::string kNotPaired = "Dieser Computer ist noch nicht mit Ihrem Reisebüro verbunden.";
  // 188 letters and the 12 bytes of "@example.org" make 200.
  const std::string at_200 = std::string(188, 'a') + "@example.org";        // 200 bytes
  // The ü takes two bytes in UTF-8: 187 + 2 + 12 = 201. As the address is refused although it has
  // only 200 characters, the limit counts bytes.
  const std::string umlauts_201 = std::string(187, 'a') + "ü@example.org";  // 201 bytes, 200 characters
  struct Case {
    std::string name;
    bool paired;
    std::string command;
    std::string args;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"65 characters", false, "set_trip_email",
       R"({"tripId":")" + std::string(65, 'a') + R"(","email":"kunde@example.org"})", kNotFound},
      {"empty id", true, "set_trip_email", R"({"tripId":"","email":"kunde@example.org"})", kNotFound},
      {"slash", true, "set_trip_email", R"({"tripId":"../x","email":"kunde@example.org"})", kNotFound},
      {"blank", true, "set_trip_email", R"({"tripId":"trip 1","email":"kunde@example.org"})", kNotFound},
      {"surrounding blank", true, "set_trip_email", R"({"tripId":" trip-1","email":"kunde@example.org"})", kNotFound},
      {"umlaut", true, "set_trip_email", R"({"tripId":"reisé","email":"kunde@example.org"})", kNotFound},
      {"empty address", true, "set_trip_email", R"({"tripId":"trip-1","email":""})", kBadEmail},
      {"blanks only", true, "set_trip_email", R"({"tripId":"trip-1","email":" \n\t\u3000"})", kBadEmail},
      {"201 bytes", true, "set_trip_email", R"({"tripId":"trip-1","email":")" + umlauts_201 + R"("})", kBadEmail},
      {"unpaired", false, "set_trip_email", R"({"tripId":"trip-1","email":" )" + at_200 + R"( "})", kNotPaired},
      {"unpaired test booking", false, "send_test_booking", R"({"email":"kunde@example.org"})", kNotPaired},
      {"unpaired test booking, bad address", false, "send_test_booking", R"({"email":42})",
       "invalid args `email` for command `send_test_booking`: invalid type: number, expected a string"},
      {"no address", false, "set_trip_email", R"({"tripId":"trip-1"})",
       "command set_trip_email missing required key email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CoreFixture fx;
    if (c.paired) fx.pair();
    CommandTable table;
    register_trip_email_commands(table);
    const CommandOutcome outcome = test::CommandCaller(fx.core(), table).call(c.command, c.args);
    EXPECT_TRUE(outcome.refused());
    EXPECT_EQ(outcome.text(), c.sentence);
    // Held until the end of the row, so both reads see one state. It is declared after the fixture
    // and therefore released before the core goes.
    auto store = fx.core().store().lock();
    EXPECT_TRUE(store->activity.empty());
    EXPECT_FALSE(store->settings.last_transfer_at);
    EXPECT_TRUE(fx.core().online().load());
    EXPECT_TRUE(fx.shell.events().empty());
  }
}

}  // namespace
}  // namespace tessaro
