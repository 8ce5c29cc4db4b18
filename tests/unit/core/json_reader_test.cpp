/*
 * Covers reading JSON text into a record, the limit on nesting, the search for repeated keys and
 * writing a record back. The record Sample is described once, by a field table that serves both
 * read_json and the writers. Failures come back as a result holding an error, so the tests ask
 * ok() before they look at the value or the error text.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

namespace tessaro {

struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::uint64_t count = 7;
  std::vector<std::string> tags;
  std::optional<std::string> extra;
};

template <>
struct JsonRecord<Sample> {
  static constexpr std::string_view name = "struct Sample";
  static const std::vector<JsonField<Sample>>& fields() {
    // The order matters: it gives the positions of the array form and the order of writing. `note`
    // may be missing as a key but not as an array element, so ["a"] is refused while ["a", null]
    // is read and the last three members keep their defaults. The vector is static because a
    // reference to it is returned.
    static const std::vector<JsonField<Sample>> f = {
        field("name", &Sample::name, kRequired),
        field("note", &Sample::note, kInArray),
        field("count", &Sample::count),
        field("tags", &Sample::tags),
        field("extra", &Sample::extra, kOmitWhenAbsent),
    };
    return f;
  }
};

namespace {

struct ReadCase {
  const char* text;
  bool ok;
  const char* error_part;  // part of the error text when refused
};

TEST(JsonReader, Table) {
  // `count` takes whole numbers written as such: 1.0 and 1e3 are refused, 18446744073709551615
  // (2^64 - 1) is read and one more is refused. null suits the optional `note` but not `count` or
  // `tags`. White space may follow the value, a second value may not.
  const ReadCase cases[] = {
      {R"({"name":"a"})", true, ""},
      {R"({"name":"a","unknown":{"x":[1,null,{"y":2}]}})", true, ""},
      {R"({"name":"a","name":"b"})", false, "duplicate field `name`"},
      // A key the record does not know, twice: the file still says one thing twice.
      {R"({"name":"a","zusatz":1,"zusatz":2})", false, "duplicate field `zusatz`"},
      {R"({"name":"a","zusatz":{"x":1},"anders":1,"zusatz":{"x":1}})", false, "duplicate field `zusatz`"},
      {R"({"name":"a","zusatz":{"x":1,"x":2}})", true, ""},  // inside a value nobody reads
      {R"({"note":"x"})", false, "missing field `name`"},
      {R"(["a", null])", true, ""},
      {R"(["a"])", false, "invalid length 1, expected struct Sample with 5 elements"},
      {R"(["a", null, 1, [], null, 6])", false, "invalid length 6"},
      {R"({"name":"a","count":-1})", false, "expected u64"},
      {R"({"name":"a","count":1.0})", false, "expected u64"},
      {R"({"name":"a","count":1e3})", false, "expected u64"},
      {R"({"name":"a","count":18446744073709551616})", false, "expected u64"},
      {R"({"name":"a","count":18446744073709551615})", true, ""},
      {R"({"name":"a","count":null})", false, "invalid type: null"},
      {R"({"name":"a","tags":null})", false, "invalid type: null"},
      {R"({"name":"a","note":null})", true, ""},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", false, "byte-order mark"},
      {R"({"name":"a"} {"name":"b"})", false, "line 1"},
      {R"({"name":"a"}   )", true, ""},
      {"", false, "line 1 column 1"},
      {"null", false, "expected struct Sample"},
      {R"("text")", false, "expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto r = read_json<Sample>(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : " -> " + r.error().detail);
    if (!r.ok() && !c.ok) {
      EXPECT_NE(r.error().detail.find(c.error_part), std::string::npos) << c.text << " -> " << r.error().detail;
      EXPECT_NE(r.error().detail.find(" at line "), std::string::npos) << r.error().detail;
    }
  }
}

TEST(JsonReader, MissingKeysKeepMemberDefaults) {
  auto r = read_json<Sample>(R"({"name":"a"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->count, 7u);
  EXPECT_FALSE(r->note.has_value());
}

TEST(JsonReader, ErrorNamesLineAndColumn) {
  auto r = read_json<Sample>("{\n  \"name\": \"a\",\n  \"name\": \"b\"\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().detail.find("duplicate field `name` at line 3"), std::string::npos) << r.error().detail;
}

TEST(JsonReader, AnErrorQuotesAtMostEightyCharactersOfAValue) {
  struct QuoteCase {
    std::string value;
    std::string quoted;  // as the error shows it
  };
  // The last value has 81 characters in 83 bytes. The cut falls after the 80th character, the
  // two-byte ä, which stays whole, and the ellipsis stands for the rest.
  const QuoteCase cases[] = {
      {"kurz", "kurz"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::string(80, 'a') + "\u2026"},
      // Characters, not bytes: a cut never splits one.
      {std::string(79, 'a') + "\u00e4\u00f6", std::string(79, 'a') + "\u00e4\u2026"},
  };
  for (const auto& c : cases) {
    auto r = read_json<Sample>(R"({"name":"a","count":")" + c.value + R"("})");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().detail.find("string \"" + c.quoted + "\", expected u64"), std::string::npos)
        << r.error().detail;
  }
  auto huge = read_json<Sample>(R"({"name":"a","count":")" + std::string(3'000'000, 'z') + R"("})");
  ASSERT_FALSE(huge.ok());
  EXPECT_LT(huge.error().detail.size(), 300u);
}

// `levels` arrays or objects, one inside the next, around a 1.
std::string nested(std::size_t levels, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? R"({"k":)" : "[";
  text += "1";
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonReader, NestingDeeperThanTheLimitIsRefusedWithASentenceNotACrash) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth, false), true},
      {"objects at the limit", nested(kMaxJsonDepth, true), true},
      {"arrays one beyond", nested(kMaxJsonDepth + 1, false), false},
      {"objects one beyond", nested(kMaxJsonDepth + 1, true), false},
      // Far beyond what a stack survives when something recurses per level.
      {"80,000 levels, closed", nested(80'000, false), false},
      {"100,000 open brackets", std::string(100'000, '['), false},
      {"deep inside a record's unknown key", R"({"name":"a","x":)" + nested(80'000, true) + "}", false},
  };
  for (const auto& c : cases) {
    auto tree = parse_json_tree(c.text);
    EXPECT_EQ(tree.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(tree.error().kind, ErrorKind::Invalid) << c.name;
    }
    auto record = read_json<Sample>(c.text);
    // Texts within the limit are no valid Sample either: the arrays hold no name and the objects
    // lack that key. So this only rules out a record read from a text that is too deep.
    ASSERT_FALSE(record.ok() && !c.ok) << c.name;
    if (!c.ok) {
      // The limit is met on the way down, so even the unclosed brackets are refused for their
      // depth and not for the missing end. The 64 is spelled out here and has to follow
      // kMaxJsonDepth.
      EXPECT_NE(tree.error().detail.find("nested deeper than 64 levels at line 1 column "), std::string::npos)
          << c.name << ": " << tree.error().detail;
      EXPECT_NE(record.error().detail.find("nested deeper than 64 levels"), std::string::npos) << c.name;
    }
  }
}

TEST(JsonMessage, AKeyTwiceIsFoundAtAnyLevel) {
  struct Case {
    const char* text;
    const char* repeated;  // none: each object has each key once
    std::size_t offset;    // where the repeated member's value ends
  };
  // The offset is the index just past the value, counted from 0: "quit_app" with its quotes runs
  // from 49 to 58, which gives 59. For a number it is one more: the 3 stands at 28 and gives 30,
  // not 29.
  const Case cases[] = {
      {R"({"kind":"invoke","command":"get_state"})", nullptr, 0},
      {R"({"a":{"x":1},"b":{"x":1}})", nullptr, 0},  // one key in two objects
      {R"([{"x":1},{"x":2}])", nullptr, 0},
      {R"({"kind":"invoke","command":"get_state","command":"quit_app"})", "command", 59},
      {R"({"args":{"path":"a","path":"b"}})", "path", 30},
      {R"([[{"deep":[{"x":1,"y":2,"x":3}]}]])", "x", 30},  // a number ends a character later
      {R"({"":1,"":2})", "", 11},
  };
  for (const auto& c : cases) {
    // The tree accepts a repeated key, and a separate search finds it. read_json refuses one among
    // the record's own keys, but not inside an unknown member's value.
    auto tree = parse_json_tree(c.text);
    ASSERT_TRUE(tree.ok()) << c.text;
    const JsonMember* found = repeated_key_anywhere(tree.value());
    if (c.repeated == nullptr) {
      EXPECT_EQ(found, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.text;
    EXPECT_EQ(found->key, c.repeated) << c.text;
    EXPECT_EQ(found->value.offset, c.offset) << c.text;
  }
}

TEST(JsonMessage, AValueComesBackAsNlohmannJson) {
  const std::string text = R"({"a":[1,-2,2.5,"x\u00e4",true,null,{}],"b":{"c":18446744073709551615}})";
  auto tree = parse_json_tree(text);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(json_value_of(tree.value()), nlohmann::json::parse(text));
}

// An absent optional is written as null unless its field is marked: `note` appears, while `extra`
// is left out until it is set and then takes its place after `tags`. An empty list is written as
// [].
TEST(JsonWriter, PrettyFormKeepsFieldOrderAndOmitsOnlyMarkedFields) {
  Sample s;
  s.name = "a\x01\"\\";
  s.tags = {};
  EXPECT_EQ(write_json_pretty(s),
            "{\n  \"name\": \"a\\u0001\\\"\\\\\",\n  \"note\": null,\n  \"count\": 7,\n  \"tags\": []\n}");
  s.extra = "x";
  EXPECT_EQ(write_json_compact(s), R"({"name":"a\u0001\"\\","note":null,"count":7,"tags":[],"extra":"x"})");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  Sample s;
  // The byte 0xFF cannot occur in UTF-8. The writer puts U+FFFD, the bytes EF BF BD, in its place
  // and does not fail.
  s.name = "a\xFF";
  EXPECT_NE(write_json_compact(s).find("a\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace tessaro
