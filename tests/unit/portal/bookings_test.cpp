/*
 * Checks the text side of a booking's requests: the JSON body that opens one, the paths built from
 * its id, and the reading of the opening answer. The id found in that answer later becomes part of
 * the paths, which is why the reader's table of accepted and refused ids is the longest check
 * here.
 */
#include "portal/bookings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaro {
namespace {

TEST(BookingPortalRequests, TheOpeningBodyIsCompact) {
  EXPECT_EQ(request_body_text(open_booking_body(3)), R"({"files":3})");
  EXPECT_EQ(request_body_text(open_booking_body(0)), R"({"files":0})");
}

TEST(BookingPortalRequests, PathsCarryTheTransferId) {
  EXPECT_EQ(booking_close_path("bk-1"), "/bookings/bk-1/close");
  EXPECT_EQ(booking_path("bk-1"), "/bookings/bk-1");
}

// The id becomes a segment of the close and discard paths, so only a
// portal identifier is taken from the opening answer.
TEST(BookingPortalRequests, TheOpeningAnswerNeedsAPortalIdentifier) {
  struct Case {
    std::string body;
    bool accepted;
  };
  // The 64 and 65 character rows mark the longest id that passes. The array row shows that the id
  // is also read by position, and "bk%2F1" is refused as written, without decoding the escape.
  const Case cases[] = {
      {R"({"id":"booking-0123abcd"})", true},
      {R"({"id":"A_b-9"})", true},
      {R"(["bk-1"])", true},
      {R"({"id":")" + std::string(64, 'x') + R"("})", true},
      {R"({"id":")" + std::string(65, 'x') + R"("})", false},
      {R"({"id":"../x"})", false},
      {R"({"id":"bk/1"})", false},
      {R"({"id":"bk 1"})", false},
      {R"({"id":"bk%2F1"})", false},
      {R"({"id":"bk?x=1"})", false},
      {R"({"id":"b\u00e4"})", false},
      {R"({"id":""})", false},
      {R"({"id":null})", false},
      {R"({})", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    const Result<BookingOpened> opened = read_booking_opened(c.body);
    EXPECT_EQ(opened.ok(), c.accepted) << c.body;
    if (!c.accepted) {
      // Ends the test before error() is asked of a result that holds a value.
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().kind, ErrorKind::Parse) << c.body;
    }
  }
}

TEST(BookingPortalRequests, ARefusedIdStaysOutOfTheDetail) {
  const Result<BookingOpened> opened = read_booking_opened(R"({"id":"../secret"})");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().detail.find("secret"), std::string::npos) << opened.error().detail;
}

}  // namespace
}  // namespace tessaro
