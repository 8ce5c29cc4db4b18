/*
 * Checks the log from a single record to the files on disk: the text of a line, the folding of
 * messages to ASCII, the filter by level and target, and the size limit with its moved-aside
 * files. Logging goes through free functions without a handle, so the open file is shared state
 * and the fixture closes it after each test. A file test puts earlier files in place, calls
 * start(), logs, and compares the bytes with lines rebuilt from the same FakeClock. Expected lines
 * must therefore be built at the clock time of the logging.
 */
#include "core/log.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "runtime/time_text.hpp"
#include "support/file_modes.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'738'332'309'000;  // 2025-01-31T14:05:09Z
// The same moment as kStart in the form used in file names, where dashes replace the colons of the
// time.
constexpr std::string_view kStartStamp = "2025-01-31_14-05-09";

// ---- the line ----------------------------------------------------------------

TEST(FormatLogLine, TimeTargetLevelAndMessage) {
  // The target constant is written out in full here, so a change to its text is noticed by this
  // test and not just carried along.
  EXPECT_EQ(format_log_line("server reachable again", log_target::kCore, LogLevel::Info, kStart),
            "[2025-01-31][14:05:09][pelora_tessaro_lib::core][INFO] server reachable again");
  // The fraction of a second is dropped, never rounded up.
  EXPECT_EQ(format_log_line("x", "t", LogLevel::Error, kStart + 999), "[2025-01-31][14:05:09][t][ERROR] x");
  EXPECT_EQ(format_log_line("x", "t", LogLevel::Warn, kStart), "[2025-01-31][14:05:09][t][WARN] x");
  EXPECT_EQ(format_log_line("x", "t", LogLevel::Debug, kStart), "[2025-01-31][14:05:09][t][DEBUG] x");
  EXPECT_EQ(format_log_line("x", "t", LogLevel::Trace, kStart), "[2025-01-31][14:05:09][t][TRACE] x");
  // Only the message is folded.
  EXPECT_EQ(format_log_line("Gr\xC3\xBC\xC3\x9F"
                            "e",
                            "t", LogLevel::Info, kStart),
            "[2025-01-31][14:05:09][t][INFO] Gruesse");
}

struct FoldCase {
  std::string in;
  std::string out;
};

TEST(FoldToAscii, FoldsByTheTable) {
  // Some literals are split after a hex escape because the escape would otherwise take a following
  // "a" to "f" as a further digit. In the last rows, a cut-off sequence such as E2 82 is one "?",
  // while ED A0 80 gives three: A0 may not follow ED, so each byte is invalid on its own.
  const FoldCase cases[] = {
      {"", ""},
      {"plain \x01\t\"text\"\r\nnext line\x7F", "plain \x01\t\"text\"\r\nnext line\x7F"},
      {"\xC3\x9C"
       "bertragung \xE2\x80\x9EReise\xE2\x80\x9C \xE2\x80\x93 fertig\xE2\x80\xA6",
       "Uebertragung \"Reise\" - fertig..."},
      {"\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", "AeOeUeaeoeuess"},
      {"a\xC2\xA0"
       "b",
       "a b"},
      {"\xC2\xAB"
       "x\xC2\xBB \xE2\x80\x9C"
       "y\xE2\x80\x9D \xE2\x80\x9E"
       "z",
       "\"x\" \"y\" \"z"},
      {"\xE2\x80\x98"
       "a\xE2\x80\x99 \xE2\x80\x9A",
       "'a' '"},
      {"1\xE2\x80\x93"
       "2\xE2\x80\x94"
       "3",
       "1-2-3"},
      // Every other character is one "?", whatever the length of its encoding.
      {"caf\xC3\xA9", "caf?"},
      {"5 \xE2\x82\xAC", "5 ?"},
      {"\xE2\x80\x9B"
       "a\xE2\x80\x9F",
       "?a?"},  // reversed quotation marks
      {"\xF0\x9F\x98\x80!", "?!"},
      {"e\xCC\x81", "e?"},  // a combining accent is a character of its own
      // Ill-formed UTF-8: one "?" per invalid sequence, ASCII around it kept.
      {"a\xFF"
       "b",
       "a?b"},
      {"\xE2\x82", "?"},
      {"\xE2\x82"
       "x",
       "?x"},
      {"\xED\xA0\x80", "???"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_to_ascii(c.in), c.out) << c.in;
}

// ---- the filter --------------------------------------------------------------

struct FilterCase {
  LogLevel level;
  std::string_view target;
  bool written;
};

TEST(LogEnabled, InfoAndAboveAndQuietLayersAtWarn) {
  // A quiet target is matched by its exact name or by that name followed by "::". So
  // "notify::stream" is held to Warn, while "notifyd" and "httpx" are ordinary targets. Error and
  // Warn pass in every row, Debug and Trace in none.
  const FilterCase cases[] = {
      {LogLevel::Error, log_target::kCore, true},
      {LogLevel::Warn, log_target::kCore, true},
      {LogLevel::Info, log_target::kCore, true},
      {LogLevel::Debug, log_target::kCore, false},
      {LogLevel::Trace, log_target::kCore, false},
      {LogLevel::Error, "http", true},
      {LogLevel::Warn, "http", true},
      {LogLevel::Info, "http", false},
      {LogLevel::Info, "http::client", false},
      {LogLevel::Warn, "http::client", true},
      {LogLevel::Info, "httpx", true},  // a prefix of the name is not a parent module
      {LogLevel::Info, "curl", false},
      {LogLevel::Info, "curl::multi", false},
      {LogLevel::Info, "notify", false},
      {LogLevel::Info, "notify::stream", false},
      {LogLevel::Warn, "notify::stream", true},
      {LogLevel::Info, "inotify", false},
      {LogLevel::Info, "notifyd", true},
      {LogLevel::Info, "pelora_tessaro_lib::http", true},  // our own module, not the layer
      {LogLevel::Info, log_target::kApi, true},
      {LogLevel::Debug, "http", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_enabled(c.level, c.target), c.written) << c.target << " " << log_level_name(c.level);
  }
}

TEST(LogCapture, EveryLiveCaptureGetsWhatPassesTheFilter) {
  // Captures nest: the inner one does not take records away from the outer one, and destroying it
  // leaves the outer one working.
  LogCapture first;
  {
    LogCapture second;
    log_info(log_target::kQueue, "upload {} done", 3);
    log_debug(log_target::kQueue, "not kept");
    log_record(LogLevel::Trace, log_target::kQueue, "not kept either");
    log_info(log_target::kHttp, "connection reused");
    log_warn(log_target::kHttp, "proxy refused");
    for (const LogCapture* c : {&first, &second}) {
      EXPECT_TRUE(c->contains(LogLevel::Info, "upload 3 done"));
      EXPECT_TRUE(c->contains(LogLevel::Warn, "proxy refused"));
      // Five records went in. The debug and trace records fail on level and the info from the http
      // layer on its target, which leaves two.
      EXPECT_EQ(c->entries().size(), 2u);
    }
  }
  log_error(log_target::kStore, "after");
  // The two from before plus the one logged after the inner capture was gone.
  EXPECT_EQ(first.entries().size(), 3u);
  EXPECT_EQ(first.entries().back().target, log_target::kStore);
}

// ---- the file ------------------------------------------------------------------

// Compares without printing half a megabyte when they differ.
::testing::AssertionResult holds(const fs::path& p, const std::string& expected) {
  const std::string actual = test::read_file(p);
  if (actual == expected) return ::testing::AssertionSuccess();
  // The form with both end iterators stops at the end of the shorter text, so files of different
  // length are handled. If one is the start of the other, the reported byte is the shorter length.
  const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure() << p.filename() << " holds " << actual.size() << " bytes, expected "
                                       << expected.size() << ", first difference at byte "
                                       << (diff.first - actual.begin());
}

// With a number the name becomes, for example, tessaro_2025-01-31_14-05-09_10.log; without one,
// the underscore before it goes too.
std::string aside(std::string_view stamp, std::string_view number = {}) {
  return fmt::format("tessaro_{}{}{}.log", stamp, number.empty() ? "" : "_", number);
}

class LogFileTest : public ::testing::Test {
 protected:
  // Runs before box_ and clock_ are destroyed, and keeps lines of later tests out of this test's
  // file.
  void TearDown() override { close_log_file(); }

  [[nodiscard]] fs::path folder() const { return box_.path() / "logs"; }
  [[nodiscard]] fs::path current() const { return folder() / "tessaro.log"; }

  // A file of the log folder with `size` bytes of earlier lines.
  void put(std::string_view name, std::size_t size) const {
    // Earlier content is made of "o" and padded messages of "m", so a comparison can tell old
    // bytes from newly written ones.
    box_.file("logs/" + std::string(name), std::string(size, 'o'));
  }

  void start() { init_log_file(folder(), clock_); }

  // The line as the log writes it now, line feed included.
  [[nodiscard]] std::string line(std::string_view message, std::string_view target = log_target::kCore,
                                 LogLevel level = LogLevel::Info) const {
    // Uses the clock's present time, so after an advance it no longer matches a line that was
    // logged before.
    return format_log_line(message, target, level, clock_.wall_millis()) + "\n";
  }

  // A message whose line is exactly `length` bytes long.
  [[nodiscard]] std::string message_for_line_of(std::size_t length) const {
    // The frame is all of the line except the message, 56 bytes with its line feed, so a length of
    // 200 takes 144 times "m". The length must not be below the frame, or the unsigned subtraction
    // wraps around. The filler is ASCII, which folding leaves at the same length.
    const std::size_t frame = line("").size();
    return std::string(length - frame, 'm');
  }

  // The moved-aside files, in name order.
  [[nodiscard]] std::vector<std::string> aside_files() const {
    std::vector<std::string> names;
    // This form of the iterator throws if the folder does not exist, so call it only after put()
    // or start() has made one.
    for (const auto& e : fs::directory_iterator(folder())) {
      const auto name = e.path().filename().string();
      if (name.starts_with("tessaro_") && name.ends_with(".log")) names.push_back(name);
    }
    // Plain text order is order of age for names without a number. Among numbered ones "_10" sorts
    // before "_9", so expected lists must follow the text order.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::Sandbox box_;
  FakeClock clock_{kStart};
};

TEST_F(LogFileTest, WritesTheExampleLine) {
  start();
  ASSERT_TRUE(log_file_open());
  log_info(log_target::kCore, "server reachable again");
  // 61 seconds take the stamp from 14:05:09 to 14:06:10, which shows that the time is read for
  // each record and not once at the start.
  clock_.advance(Millis(61'000));
  log_warn(log_target::kStore, "could not write {}: {}", "queue.json", "disk full");
  EXPECT_EQ(test::read_file(current()),
            "[2025-01-31][14:05:09][pelora_tessaro_lib::core][INFO] server reachable again\n"
            "[2025-01-31][14:06:10][pelora_tessaro_lib::store][WARN] could not write queue.json: disk full\n");
}

TEST_F(LogFileTest, AsciiMessageIsWrittenByteForByte) {
  start();
  const std::string message = "first\nsecond \"quoted\"\t{braces}\x01";
  // The message goes in as an argument, because its braces would be read as a placeholder if it
  // were the format string.
  log_info(log_target::kQueue, "{}", message);
  EXPECT_EQ(test::read_file(current()), "[2025-01-31][14:05:09][pelora_tessaro_lib::queue][INFO] " + message + "\n");
}

TEST_F(LogFileTest, WritesOnlyWhatPassesTheFilter) {
  start();
  log_debug(log_target::kCore, "debug record");
  log_record(LogLevel::Trace, log_target::kCore, "trace record");
  log_info(log_target::kHttp, "info of the http layer");
  log_warn(log_target::kHttp, "warning of the http layer");
  log_info(log_target::kFileEvents, "info of the notify layer");
  // Of the five records only this one is left, and the file holds nothing else, not even a heading
  // line.
  EXPECT_EQ(test::read_file(current()), line("warning of the http layer", log_target::kHttp, LogLevel::Warn));
}

TEST_F(LogFileTest, AppendsToAFileUnderTheLimit) {
  put("tessaro.log", 1000);
  start();
  log_info(log_target::kCore, "next");
  EXPECT_TRUE(holds(current(), std::string(1000, 'o') + line("next")));
  EXPECT_TRUE(aside_files().empty());
}

TEST_F(LogFileTest, NothingIsWrittenAfterClose) {
  start();
  log_info(log_target::kCore, "before");
  close_log_file();
  EXPECT_FALSE(log_file_open());
  // Logging without an open file is allowed and leaves the closed file as it was.
  log_info(log_target::kCore, "after");
  EXPECT_EQ(test::read_file(current()), line("before"));
}

// One start of the log. A log_size of 0 means that no tessaro.log is put in place beforehand.
struct StartCase {
  const char* name;
  std::vector<std::string> earlier_aside;
  std::size_t log_size;
  std::vector<std::string> aside_after;  // name order
  std::size_t log_size_after;
};

TEST_F(LogFileTest, AtStartMovesAFullFileAsideAndKeepsThreeMovedAside) {
  // The stamps run from oldest to newest, d1 to d4, and sort the same way as text.
  const std::string d1 = aside("2024-12-01_08-00-00"), d2 = aside("2024-12-02_08-00-00"),
                    d3 = aside("2024-12-03_08-00-00"), d4 = aside("2024-12-04_08-00-00");
  // The clock stays at kStart through all cases, so a file moved at start can be named in advance.
  const std::string moved = aside(kStartStamp);
  // The limit is 524,288 bytes and a file of just that size already counts as full at start. In
  // the first case the move makes four files aside, so the oldest, d1, is deleted. The fourth case
  // shows that surplus files are removed even when nothing is moved.
  const StartCase cases[] = {
      {"600,000 bytes: moved, the fourth-oldest goes", {d1, d2, d3}, 600'000, {d2, d3, moved}, 0},
      {"exactly at the limit: moved", {}, 524'288, {moved}, 0},
      {"one byte under the limit: kept", {}, 524'287, {}, 524'287},
      {"small file, too many moved aside: oldest go", {d1, d2, d3, d4}, 100, {d2, d3, d4}, 100},
      {"no file yet", {d4, d1}, 0, {d1, d4}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(folder(), ec);
    for (const auto& n : c.earlier_aside) put(n, 10);
    if (c.log_size > 0) put("tessaro.log", c.log_size);
    // Files that only look alike are never touched.
    put("tessaro_notes.txt", 1);
    // These names differ from a real one in a single point: an extra ending, the number 0, a month
    // of one digit. Their 2020 stamps would make them the first to go if they were counted.
    put(aside("2020-01-01_00-00-00") + ".bak", 1);
    put("tessaro_2020-01-01_00-00-00_0.log", 1);
    put("tessaro_2020-1-01_00-00-00.log", 1);

    start();
    ASSERT_TRUE(log_file_open());
    // After a move the log starts again with an empty file, hence the expected size of 0.
    EXPECT_EQ(fs::file_size(current()), c.log_size_after);
    auto names = aside_files();
    // Two of the lookalikes also pass the loose name test in aside_files(), so they are taken out
    // here and checked one by one below.
    std::erase_if(names, [](const std::string& n) { return n.starts_with("tessaro_2020"); });
    EXPECT_EQ(names, c.aside_after);
    if (c.log_size >= kLogSizeLimit) {
      // The moved file keeps its full size: moving it aside must not cut off earlier lines.
      EXPECT_EQ(fs::file_size(folder() / moved), c.log_size);
    }
    EXPECT_TRUE(fs::exists(folder() / "tessaro_notes.txt"));
    EXPECT_TRUE(fs::exists(folder() / (aside("2020-01-01_00-00-00") + ".bak")));
    EXPECT_TRUE(fs::exists(folder() / "tessaro_2020-01-01_00-00-00_0.log"));
    EXPECT_TRUE(fs::exists(folder() / "tessaro_2020-1-01_00-00-00.log"));
    close_log_file();
  }
}

struct LimitCase {
  const char* name;
  std::size_t log_size;
  std::size_t line_length;
  bool moved;
};

TEST_F(LogFileTest, MovesAsideBeforeAWriteThatWouldPassTheLimit) {
  // The limit may be reached but not passed: limit - 200 + 200 fits, limit - 199 + 200 is one byte
  // over. The last case is 10 bytes over by itself, but an empty file takes it, since a move would
  // gain no room.
  const LimitCase cases[] = {
      {"reaches the limit exactly: stays", kLogSizeLimit - 200, 200, false},
      {"one byte past the limit: moved", kLogSizeLimit - 199, 200, true},
      {"empty file takes a line longer than the limit", 0, kLogSizeLimit + 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(folder(), ec);
    put("tessaro.log", c.log_size);
    start();
    // Two seconds between start and write give the two moments different stamps, so the name of
    // the moved file shows which one was used.
    clock_.advance(Millis(2'000));
    const std::string message = message_for_line_of(c.line_length);
    log_info(log_target::kCore, "{}", message);
    const std::string written = line(message);
    // Guards the arithmetic of message_for_line_of: if the length were off, the boundary cases
    // would test some other size.
    ASSERT_EQ(written.size(), c.line_length);
    if (c.moved) {
      // Named by the time of the move, not of the start.
      const auto moved = folder() / aside(file_time_stamp(clock_.wall_millis()));
      EXPECT_EQ(aside_files(), std::vector<std::string>{moved.filename().string()});
      // The old file holds only the earlier bytes and the new one the whole line, so no line is
      // split across the two.
      EXPECT_TRUE(holds(moved, std::string(c.log_size, 'o')));
      EXPECT_TRUE(holds(current(), written));
    } else {
      EXPECT_TRUE(aside_files().empty());
      EXPECT_TRUE(holds(current(), std::string(c.log_size, 'o') + written));
    }
    close_log_file();
    clock_.advance(Millis(60'000));
  }
}

TEST_F(LogFileTest, AMoveKeepsTwoOlderAndTheNewOne) {
  const std::string d1 = aside("2024-12-01_08-00-00"), d2 = aside("2024-12-02_08-00-00"),
                    d3 = aside("2024-12-03_08-00-00");
  for (const auto& n : {d1, d2, d3}) put(n, 10);
  // Ten bytes of room are enough to leave the file alone at start, but too few for any line, so
  // the first record forces the move.
  put("tessaro.log", kLogSizeLimit - 10);
  start();
  EXPECT_EQ(aside_files(), (std::vector<std::string>{d1, d2, d3}));
  log_info(log_target::kCore, "this line does not fit");
  // The new file is counted among the three, so d1 has to make way for it.
  EXPECT_EQ(aside_files(), (std::vector<std::string>{d2, d3, aside(kStartStamp)}));
  EXPECT_EQ(test::read_file(current()), line("this line does not fit"));
}

TEST_F(LogFileTest, MovesWithinOneSecondNeverClobberAndKeepTheirOrder) {
  put(aside(kStartStamp), 7);  // a move earlier in this same second
  start();
  // Each line after the first fills the file past the limit, so every line
  // but the first moves the file aside, all within the same second.
  const std::string big = message_for_line_of(300'000);
  // One line of 300,000 bytes fits, but two make 600,000 and pass the limit. The plain name is
  // already taken by the file put there, so the first move has to use number 2.
  for (int i = 0; i < 12; ++i) log_info(log_target::kCore, "{}", big);
  // Eleven moves: numbers 2 to 12. The newest three remain, "_10" counted
  // after "_9".
  EXPECT_EQ(aside_files(),
            (std::vector<std::string>{aside(kStartStamp, "10"), aside(kStartStamp, "11"), aside(kStartStamp, "12")}));
  // Each file holds exactly one line, so no move wrote over or joined the content of another.
  for (const auto& n : aside_files()) EXPECT_TRUE(holds(folder() / n, line(big)));
  EXPECT_TRUE(holds(current(), line(big)));

  // A new second starts plain again.
  clock_.advance(Millis(1'000));
  log_info(log_target::kCore, "{}", big);
  // The move at 14:05:10 has no name to avoid and gets no number. It also counts as newer than
  // "_12" of the second before, so "_10" is the one deleted.
  EXPECT_EQ(aside_files(), (std::vector<std::string>{aside(kStartStamp, "11"), aside(kStartStamp, "12"),
                                                     aside("2025-01-31_14-05-10")}));
}

TEST_F(LogFileTest, FileHasMode0600WhateverTheUmask) {
  struct ModeCase {
    mode_t umask;
    int earlier_mode;  // -1: no file yet
  };
  // The rows cover a file created under an open and a usual umask, and an existing file whose
  // wider mode has to be narrowed.
  const ModeCase cases[] = {{0, -1}, {022, -1}, {0, 0644}, {077, 0666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << c.umask << " earlier " << c.earlier_mode);
    std::error_code ec;
    fs::remove_all(folder(), ec);
    if (c.earlier_mode >= 0) {
      put("tessaro.log", 10);
      ::chmod(current().c_str(), static_cast<mode_t>(c.earlier_mode));
    }
    // Set only after the earlier file has been made, so it governs just what the log creates. The
    // guard limits it to this case, since the umask belongs to the whole process.
    const test::ScopedUmask scope(c.umask);
    start();
    log_info(log_target::kCore, "x");
    EXPECT_EQ(test::mode_of(current()), 0600u);
    // Where an earlier file was put in place the folder existed too, so its mode must be set at
    // start and not only when it is created.
    EXPECT_EQ(test::mode_of(folder()), 0700u);
    // The file begun after a move, too.
    log_info(log_target::kCore, "{}", message_for_line_of(kLogSizeLimit));
    // The second line fills the limit by itself, so behind the short first line it cannot fit and
    // forces exactly one move.
    ASSERT_EQ(aside_files().size(), 1u);
    EXPECT_EQ(test::mode_of(current()), 0600u);
    close_log_file();
  }
}

TEST_F(LogFileTest, GoesOnWithoutALogWhenTheFolderCannotBeMade) {
  // A plain file stands where a parent folder would be needed, so making "logs" below it must
  // fail.
  const auto blocker = box_.file("not-a-folder", "x");
  LogCapture capture;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  init_log_file(blocker / "logs", clock_);
  // The result is stored and checked later, because a failure message printed now would end up in
  // the captured output.
  const bool open = log_file_open();
  log_error(log_target::kCore, "still running");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(open);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // A capture gets its records without a log file, so the rest of the program can go on logging
  // after a failed start.
  EXPECT_TRUE(capture.contains(LogLevel::Error, "still running"));
}

TEST_F(LogFileTest, RefusesALinkInPlaceOfTheFile) {
  fs::create_directories(folder());
  // The text and the mode set next are what would change if the log appended to the link's target
  // or narrowed its rights to 0600.
  const auto elsewhere = box_.file("elsewhere.txt", "keep");
  ::chmod(elsewhere.c_str(), 0644);
  fs::create_symlink(elsewhere, current());
  start();
  log_info(log_target::kCore, "x");
  EXPECT_EQ(test::read_file(elsewhere), "keep");
  EXPECT_EQ(test::mode_of(elsewhere), 0644u);
}

// Every line of `text` must be one of `expected`, whole, and none twice.
void expect_whole_lines(const std::string& text, const std::set<std::string>& expected, std::set<std::string>& seen) {
  // With a final line feed certain, the find below has a hit on each round and the loop ends
  // exactly at the end of the text.
  ASSERT_TRUE(text.empty() || text.back() == '\n');
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    const std::string l = text.substr(begin, end - begin + 1);
    ASSERT_TRUE(expected.count(l)) << "torn line: " << l.substr(0, 80);
    // insert() reports false for a line already there, which covers repeats within this file and
    // across earlier ones.
    ASSERT_TRUE(seen.insert(l).second) << "line twice: " << l.substr(0, 80);
    begin = end + 1;
  }
}

TEST_F(LogFileTest, ThreadsWriteWholeLines) {
  struct Load {
    const char* name;
    int threads;
    int lines;
    std::size_t extra;  // bytes of padding per line, grows with the line number
  };
  // The second load moves the file aside many times while threads write.
  const Load loads[] = {{"no move", 8, 250, 7}, {"with moves", 6, 120, 131}};
  for (const auto& load : loads) {
    SCOPED_TRACE(load.name);
    std::error_code ec;
    fs::remove_all(folder(), ec);
    start();
    std::set<std::string> expected;
    // Thread and line number make each message unique. Without that, two equal lines would look
    // like one line written twice.
    auto message = [&](int t, int i) {
      return fmt::format("thread {} line {} {}", t, i, std::string(load.extra * static_cast<std::size_t>(i % 40), 'x'));
    };
    for (int t = 0; t < load.threads; ++t) {
      // The expected lines are built before any thread starts. They stay right because the clock
      // is not advanced during the load, so all lines carry the same stamp.
      for (int i = 0; i < load.lines; ++i) expected.insert(line(message(t, i)));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < load.threads; ++t) {
      // The thread number is captured by value because the loop changes t while the thread runs.
      // The rest is captured by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < load.lines; ++i) log_info(log_target::kCore, "{}", message(t, i));
      });
    }
    for (auto& th : threads) th.join();
    close_log_file();

    std::set<std::string> seen;
    expect_whole_lines(test::read_file(current()), expected, seen);
    // The limit has to hold with several writers too: checking the size and writing the line must
    // be one step, or two threads could both find room for the last line.
    EXPECT_LE(fs::file_size(current()), kLogSizeLimit);
    for (const auto& n : aside_files()) {
      expect_whole_lines(test::read_file(folder() / n), expected, seen);
      EXPECT_LE(fs::file_size(folder() / n), kLogSizeLimit) << n;
    }
    // Without a move nothing may be missing, so the lines found must be all those expected. Once
    // files are moved, old ones may be deleted, so the check is only that the lines found are
    // whole and unique and that the full number of files is kept.
    if (aside_files().empty()) {
      EXPECT_EQ(seen, expected);
    } else {
      EXPECT_EQ(aside_files().size(), kMovedAsideKept);
    }
  }
}

}  // namespace
}  // namespace tessaro
