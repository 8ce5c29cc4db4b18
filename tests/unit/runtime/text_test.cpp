/*
 * Table tests for helpers that repair, cut and trim UTF-8 text held in byte strings. Invalid input
 * is an ordinary case here: it is replaced or kept, depending on the helper.
 */
#include "runtime/text.hpp"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

struct LossyCase {
  std::string in;
  std::string out;
};

// A cut-off but so far valid start such as E2 82 becomes one U+FFFD. ED may not be followed by A0,
// so in ED A0 80 no two bytes belong together and three come out.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"\xC3\xA4", "\xC3\xA4"},  // ä stays
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                         // stray byte
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated € is one U+FFFD
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

TEST(Utf8Boundary, NeverSplitsACharacter) {
  const std::string s =
      "ab\xE2\x82\xAC"
      "c";  // a b € c
  // The euro sign fills bytes 2 to 4, so 3 and 4 step back to 2, while 5 is already the start of
  // c.
  EXPECT_EQ(utf8_floor_boundary(s, 2), 2u);
  EXPECT_EQ(utf8_floor_boundary(s, 3), 2u);
  EXPECT_EQ(utf8_floor_boundary(s, 4), 2u);
  EXPECT_EQ(utf8_floor_boundary(s, 5), 5u);
  EXPECT_EQ(utf8_floor_boundary(s, 99), s.size());
}

}  // namespace
}  // namespace tessaro

namespace tessaro {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r a\n", "a"},
      {"\xC2\xA0"
       "x"
       "\xE3\x80\x80",
       "x"},                 // no-break space, ideographic space
      {"\xE2\x80\xA8", ""},  // line separator alone
      {"", ""},
      {"\xFF ", "\xFF"},  // invalid bytes are kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace tessaro
