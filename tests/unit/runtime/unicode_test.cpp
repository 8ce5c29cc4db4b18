#include "runtime/unicode.hpp"

#include <gtest/gtest.h>

#include "runtime/text.hpp"

namespace tessaro {
namespace {

struct LowerCase {
  std::string in;
  std::string out;
};

TEST(ToLowerFull, MapsWithTheRootLocale) {
  const LowerCase cases[] = {
      {"", ""},
      {"REISE Nr. 42", "reise nr. 42"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"ß", "ß"},                        // full mapping keeps it; upper-casing would not
      {"\xE1\xBA\x9E", "ß"},             // capital sharp s
      {"İstanbul", "i\xCC\x87stanbul"},  // i + combining dot above, not Turkish rules
      {"ISTANBUL", "istanbul"},          // dotted i, not the Turkish dotless one
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},          // final sigma by context
      {"RÉSUMÉ", "résumé"},
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

struct WhiteCase {
  std::string text;
  bool has_non_white;
};

TEST(HasNonWhiteSpace, CountsUnicodeWhiteSpace) {
  const WhiteCase cases[] = {
      {"", false},
      {" \t\r\n\v\f", false},
      {"\xC2\xA0", false},                  // no-break space
      {"\xC2\x85", false},                  // next line
      {"\xE2\x80\x83\xE3\x80\x80", false},  // em space, ideographic space
      {"\xE2\x80\xA8\xE2\x80\xA9", false},  // line and paragraph separator
      {"  x  ", true},
      {"\xC2\xA0"
       "Fehler",
       true},
      {"\xFF", true},  // an invalid byte is not white space
      {" \xE2\x82", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_non_white_space(c.text), c.has_non_white) << c.text;
}

struct DecodeCase {
  std::string bytes;
  char32_t value;
  std::size_t length;
  bool valid;
};

TEST(DecodeUtf8At, DecodesOneCodePoint) {
  const DecodeCase cases[] = {
      {"a", U'a', 1, true},
      {"\n", U'\n', 1, true},
      {"\xC3\xA4x", 0xE4, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xFF", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},              // stray continuation byte
      {"\xE2\x82", 0xFFFD, 2, false},          // truncated at the end
      {"\xE2\x82x", 0xFFFD, 2, false},         // truncated before ASCII
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    const CodePoint cp = decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(cp.value), static_cast<std::uint32_t>(c.value)) << c.bytes;
    EXPECT_EQ(cp.length, c.length) << c.bytes;
    EXPECT_EQ(cp.valid, c.valid) << c.bytes;
  }
}

TEST(DecodeUtf8At, WalkingATextAgreesWithUtf8Lossy) {
  const std::string texts[] = {
      "Reise \xE2\x80\x9E"
      "Mallorca\xE2\x80\x9C",
      "a\xFF"
      "b\xE2\x82"
      "c\xED\xA0\x80\xC0\xAF\xF0\x9F\x98",
      "\xF0\x9F\x98\x80\xF0\x9F",
      "\xE2\x82\xAC\x80\x80\xE1\x80",
  };
  for (const auto& t : texts) {
    std::string rebuilt;
    for (std::size_t i = 0; i < t.size();) {
      const CodePoint cp = decode_utf8_at(t, i);
      ASSERT_GE(cp.length, 1u);
      rebuilt += cp.valid ? t.substr(i, cp.length) : "\xEF\xBF\xBD";
      i += cp.length;
    }
    EXPECT_EQ(rebuilt, utf8_lossy(t));
  }
}

struct LowerCharCase {
  char32_t c;
  std::u32string lower;
};

TEST(LowerFull, MapsOneCharacterWithoutContext) {
  const LowerCharCase cases[] = {
      {U'A', U"a"},
      {U'7', U"7"},
      {U'\u00C4', U"\u00E4"},  // Ä
      {U'\u00DF', U"\u00DF"},
      {U'\u1E9E', U"\u00DF"},          // capital sharp s
      {U'\u0130', U"i\u0307"},         // İ: two characters
      {U'\u03A3', U"\u03C3"},          // Σ on its own is never final
      {U'\u212A', U"k"},               // Kelvin sign
      {U'\U0001D400', U"\U0001D400"},  // no mapping, outside the BMP
      {U'\U00010400', U"\U00010428"},  // Deseret, outside the BMP
      {char32_t{0xD800}, U"\uFFFD"},   // a surrogate is no character
  };
  for (const auto& c : cases) {
    const LowerMapping m = lower_full(c.c);
    EXPECT_EQ(std::u32string(m.chars.data(), m.size), c.lower) << static_cast<std::uint32_t>(c.c);
  }
}

TEST(UnicodeProperties, AlphabeticAndNumeric) {
  for (char32_t c : {U'a', U'\u00E9', U'\u00DF', U'\u526F', U'\u2167'}) {  // Ⅷ is Alphabetic too
    EXPECT_TRUE(is_unicode_alphabetic(c)) << static_cast<std::uint32_t>(c);
    EXPECT_TRUE(is_unicode_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'7', U'\u00B2', U'\u00BD', U'\u0663'}) {  // digits, ², ½, Arabic-Indic three
    EXPECT_FALSE(is_unicode_alphabetic(c)) << static_cast<std::uint32_t>(c);
    EXPECT_TRUE(is_unicode_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U' ', U'-', U'.', U'\u0308', U'\u00AD', U'\u20AC'}) {
    EXPECT_FALSE(is_unicode_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(AppendUtf8, EncodesEveryLength) {
  std::string out;
  for (char32_t c : {U'a', U'\u00FC', U'\u20AC', U'\U0001F600', char32_t{0xDFFF}, char32_t{0x110000}}) {
    append_utf8(c, out);
  }
  EXPECT_EQ(out, "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tessaro
