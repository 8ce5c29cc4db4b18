/*
 * Converts between milliseconds since 1970 in UTC and written times. The formatters share
 * civil_from_millis() and differ only in punctuation; they drop the part below a second.
 * parse_rfc3339() goes the other way: it moves a Reader strictly left to right, checks the ranges,
 * then combines day count, time, fraction and offset into one number.
 */
#include "runtime/time_text.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tessaro {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kMillisPerSecond = 1000;
constexpr std::int64_t kMillisPerDay = 86'400'000;

struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second;
};

CivilTime civil_from_millis(std::int64_t millis) {
  // Floor division, so that times before 1970 land in the right second.
  std::int64_t day_count = millis / kMillisPerDay;
  std::int64_t in_day = millis % kMillisPerDay;
  // C++ division rounds toward zero, so a negative time leaves a negative remainder. For -1 the
  // day goes from 0 to -1 and the remainder to 86399999, giving 1969-12-31 23:59:59.
  if (in_day < 0) {
    in_day += kMillisPerDay;
    --day_count;
  }
  const std::chrono::year_month_day ymd{sys_days{days{day_count}}};
  const auto secs = static_cast<unsigned>(in_day / kMillisPerSecond);
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          secs / 3600,
          secs / 60 % 60,
          secs % 60};
}

// A cursor over the text; every reader fails (returns false) without moving
// past what it could not read.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool digits(std::size_t n, int& out) {
    // The subtraction cannot wrap, because pos_ never passes the end of the text.
    if (s_.size() - pos_ < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  [[nodiscard]] bool at_end() const { return pos_ == s_.size(); }
  // At the end this gives a character that is no digit, which stops the fraction loop.
  [[nodiscard]] char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  // Has no bounds check: call it only after peek() has shown a real character.
  void skip() { ++pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string rfc3339_from_millis(std::int64_t millis) {
  const auto t = civil_from_millis(millis);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string rfc3339_now(const Clock& clock) { return rfc3339_from_millis(clock.wall_millis()); }

std::string log_time_stamp(std::int64_t millis) {
  const auto t = civil_from_millis(millis);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Fields are zero-padded with the largest first, so for four-digit years the names sort by time.
std::string file_time_stamp(std::int64_t millis) {
  const auto t = civil_from_millis(millis);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  Reader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') || !r.digits(2, day)) {
    return std::nullopt;
  }
  if (!r.literal('T') && !r.literal('t') && !r.literal(' ')) return std::nullopt;
  if (!r.digits(2, hour) || !r.literal(':') || !r.digits(2, minute) || !r.literal(':') || !r.digits(2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and counts
  // as second 0 of the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::int64_t fraction_millis = 0;
  if (r.literal('.')) {
    if (!is_digit(r.peek())) return std::nullopt;
    // ".5" gives 500. From the fourth digit on the scale is 0, so ".1239" gives 123: further
    // digits are accepted but cut off, not rounded.
    std::int64_t scale = 100;
    while (is_digit(r.peek())) {
      fraction_millis += (r.peek() - '0') * scale;
      scale /= 10;
      r.skip();
    }
  }

  std::int64_t offset_minutes = 0;
  // The zone is required; a time without Z or a numeric offset is refused.
  if (!r.literal('Z') && !r.literal('z')) {
    int sign = 0;
    if (r.literal('+')) {
      sign = 1;
    } else if (r.literal('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    int off_hour = 0, off_minute = 0;
    if (!r.digits(2, off_hour) || !r.literal(':') || !r.digits(2, off_minute) || off_hour > 23 || off_minute > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (off_hour * 60 + off_minute);
  }
  // Anything left over, even a trailing space, makes the whole text invalid.
  if (!r.at_end()) return std::nullopt;

  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t local_seconds = ((day_count * 24 + hour) * 60 + minute) * 60 + second;
  // Local time east of UTC is ahead, so the offset is subtracted: 1970-01-01T01:00:00+01:00 is
  // 3600 - 3600 = 0. The fraction is added before 1970 too: 1969-12-31T23:59:59.5Z is -1000 + 500
  // = -500.
  return (local_seconds - offset_minutes * 60) * kMillisPerSecond + fraction_millis;
}

}  // namespace tessaro
