/*
 * Checks the conversion between milliseconds since the Unix epoch and text in UTC, in both
 * directions. Formatting drops the fraction of a second and parsing keeps it to the millisecond,
 * so the round trip at the end uses whole seconds. The current time is read from a clock passed
 * in, which lets a fake one fix the expected text.
 */
#include "runtime/time_text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tessaro {
namespace {

// One moment and its three spellings; the file stamp has hyphens in place of colons.
struct FormatCase {
  std::int64_t millis;
  std::string rfc3339;
  std::string log_stamp;
  std::string file_stamp;
};

TEST(TimeText, FormatsUtcToWholeSeconds) {
  // Seconds are found by rounding down, not towards zero: -1 ms belongs to second -1, which is
  // 23:59:59, and -1'001 ms to second -2, which is 23:59:58. Cutting towards zero would turn -1
  // into 1970-01-01T00:00:00Z.
  const FormatCase cases[] = {
      {1'772'356'500'000, "2026-03-01T09:15:00Z", "[2026-03-01][09:15:00]", "2026-03-01_09-15-00"},
      {1'738'332'309'999, "2025-01-31T14:05:09Z", "[2025-01-31][14:05:09]", "2025-01-31_14-05-09"},
      {1'709'164'800'000, "2024-02-29T00:00:00Z", "[2024-02-29][00:00:00]", "2024-02-29_00-00-00"},
      {0, "1970-01-01T00:00:00Z", "[1970-01-01][00:00:00]", "1970-01-01_00-00-00"},
      // Before the epoch the fraction still rounds towards the past.
      {-1, "1969-12-31T23:59:59Z", "[1969-12-31][23:59:59]", "1969-12-31_23-59-59"},
      {-1'000, "1969-12-31T23:59:59Z", "[1969-12-31][23:59:59]", "1969-12-31_23-59-59"},
      {-1'001, "1969-12-31T23:59:58Z", "[1969-12-31][23:59:58]", "1969-12-31_23-59-58"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_from_millis(c.millis), c.rfc3339) << c.millis;
    EXPECT_EQ(log_time_stamp(c.millis), c.log_stamp) << c.millis;
    EXPECT_EQ(file_time_stamp(c.millis), c.file_stamp) << c.millis;
  }
}

TEST(TimeText, NowComesFromTheClock) {
  FakeClock clock(1'772'356'500'000);
  EXPECT_EQ(rfc3339_now(clock), "2026-03-01T09:15:00Z");
  // This lands on 09:16:01.5, and the half second is dropped.
  clock.advance(Millis(61'500));
  EXPECT_EQ(rfc3339_now(clock), "2026-03-01T09:16:01Z");
}

// An empty millis means that the text must be refused, which keeps a refusal apart from the valid
// result 0.
struct ParseCase {
  std::string text;
  std::optional<std::int64_t> millis;
};

TEST(TimeText, ParsesRfc3339) {
  // The offset is subtracted to reach UTC: 10:15 at +01:00 and 04:45 at -04:30 are both 09:15Z.
  // Second 60 is accepted and runs into the next minute, so 09:14:60 equals 09:15:00, while 61 is
  // refused.
  const ParseCase cases[] = {
      {"2026-03-01T09:15:00Z", 1'772'356'500'000},
      {"2026-03-01t09:15:00z", 1'772'356'500'000},
      {"2026-03-01 09:15:00Z", 1'772'356'500'000},
      {"2026-03-01T10:15:00+01:00", 1'772'356'500'000},
      {"2026-03-01T04:45:00-04:30", 1'772'356'500'000},
      {"2026-03-01T09:15:00-00:00", 1'772'356'500'000},
      {"2026-03-01T09:15:00.5Z", 1'772'356'500'500},
      {"2026-03-01T09:15:00.123Z", 1'772'356'500'123},
      {"2026-03-01T09:15:00.123987654Z", 1'772'356'500'123},  // cut, not rounded
      {"2026-03-01T10:15:00.25+01:00", 1'772'356'500'250},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000},
      {"1969-12-31T23:59:59Z", -1'000},
      {"2026-03-01T09:14:60Z", 1'772'356'500'000},  // leap second
      // Refused:
      {"", std::nullopt},
      {"2026-03-01", std::nullopt},
      {"2026-03-01T09:15Z", std::nullopt},
      {"2026-03-01T09:15:00", std::nullopt},  // no offset
      {"2026-03-01T09:15:00Z ", std::nullopt},
      {"2026-03-01T09:15:00ZZ", std::nullopt},
      {"2026-03-01T09:15:00.Z", std::nullopt},
      {"2026-03-01T09:15:00+0100", std::nullopt},
      {"2026-03-01T09:15:00+24:00", std::nullopt},
      {"2026-03-01T09:15:00+01:60", std::nullopt},
      {"2026-3-01T09:15:00Z", std::nullopt},
      {"2026-03-01X09:15:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-03-00T00:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T09:60:00Z", std::nullopt},
      {"2026-03-01T09:15:61Z", std::nullopt},
      {"+026-03-01T09:15:00Z", std::nullopt},
      {"2026-03-01T09:15:0aZ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.millis) << '"' << c.text << '"';
}

TEST(TimeText, FormattedTextParsesBack) {
  // The values cover the epoch, a day before it and the last second that a four-digit year can
  // express.
  for (const std::int64_t millis : {std::int64_t{0}, std::int64_t{1'772'356'500'000}, std::int64_t{-86'400'000},
                                    std::int64_t{253'402'300'799'000}}) {  // 9999-12-31T23:59:59Z
    EXPECT_EQ(parse_rfc3339(rfc3339_from_millis(millis)), millis);
  }
}

}  // namespace
}  // namespace tessaro
