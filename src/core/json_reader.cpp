/*
 * Turns JSON text into a tree of JsonNode values that remember where they ended, and supplies the
 * checks, error texts and plain-type readers the record codecs build on. parse_json_tree feeds
 * nlohmann's SAX parser through a CountingIterator; at each value TreeBuilder takes the shared
 * byte count and hangs the value under the innermost open container. The codecs then walk the
 * finished tree and throw through fail with a node's offset, which json_position turns into a line
 * and column.
 */
#include "core/json_reader.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <unordered_set>

namespace tessaro {
namespace {

// Walks the text for nlohmann's lexer and remembers how far it has read, so
// every value can carry where it ended.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `pos` must outlive the iterator and its copies: they all advance the one counter, so the count
  // stays right when nlohmann copies or moves the iterator.
  CountingIterator(const char* p, std::size_t* pos) : p_(p), pos_(pos) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*pos_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  // Compares the place in the text only; the begin and end iterators count into different
  // variables.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  std::size_t* pos_;
};

// Returning false from an event stops the parse. A container is built on stack_ and handed to its
// parent only when it closes, so `root` is set once the outermost value is complete.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(const std::size_t* pos) : pos_(pos) {}

  bool null() override { return add(JsonNode{}); }
  bool boolean(bool v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = v;
    return add(std::move(n));
  }
  // nlohmann reports only numbers with a minus sign here, so -0 becomes Signed and 0 Unsigned. A
  // whole number too big for 64 bits, such as 18446744073709551616, arrives in number_float
  // instead.
  bool number_integer(number_integer_t v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Signed;
    n.i = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.u = v;
    return add(std::move(n));
  }
  // Keeps the raw text rather than the double, so error messages quote the number as written and
  // 1.0 stays distinct from 1.
  bool number_float(number_float_t, const string_t& raw) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.text = raw;
    return add(std::move(n));
  }
  bool string(string_t& v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
  // The key waits in the slot of the innermost open object until its value is complete; a nested
  // container has a slot of its own and cannot overwrite it.
  bool key(string_t& k) override {
    pending_keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann counts the bytes read starting from 1, the last one read included; error_offset
    // counts from 0.
    error_offset = position > 0 ? position - 1 : 0;
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    if (auto p = what.find("]: "); p != std::string::npos) what = what.substr(p + 3);
    if (auto p = what.find(": "); p != std::string::npos && what.rfind("parse error", 0) != std::string::npos)
      what = what.substr(p + 2);
    else if (auto q = what.find("] "); q != std::string::npos)
      what = what.substr(q + 2);
    error = what;
    return false;
  }

  std::optional<JsonNode> root;
  bool too_deep = false;
  std::string error;
  std::size_t error_offset = 0;

 private:
  bool add(JsonNode n) {
    // The lexer has just read the value's last byte, so this is the offset after it. A number ends
    // only when the next byte is seen, so its offset lies one further unless the text ends there.
    n.offset = *pos_;
    if (stack_.empty()) {
      root = std::move(n);
      return true;
    }
    JsonNode& parent = stack_.back();
    if (parent.kind == JsonNode::Kind::Array) {
      parent.items.push_back(std::move(n));
    } else {
      parent.members.push_back({std::move(pending_keys_.back()), std::move(n)});
    }
    return true;
  }
  bool open(JsonNode::Kind kind) {
    // Checked before the push: with 64 containers open the 65th is refused, so no deeper tree ever
    // exists to be walked or destroyed.
    if (stack_.size() >= kMaxJsonDepth) {
      error = fmt::format("nested deeper than {} levels", kMaxJsonDepth);
      too_deep = true;
      error_offset = *pos_;
      return false;
    }
    JsonNode n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    // Arrays get a slot too, though they never use it, so that both stacks keep the same height.
    pending_keys_.emplace_back();
    return true;
  }
  bool close() {
    // Both stacks are popped before add, which then sees the parent and the key waiting for this
    // container.
    JsonNode n = std::move(stack_.back());
    stack_.pop_back();
    pending_keys_.pop_back();
    return add(std::move(n));
  }

  const std::size_t* pos_;
  std::vector<JsonNode> stack_;
  std::vector<std::string> pending_keys_;
};

}  // namespace

std::string json_position(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  // An offset past the end counts as the end of the text.
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (column == 0 && end == 0) column = 1;
  return fmt::format("line {} column {}", line, column);
}

Result<JsonNode> parse_json_tree(std::string_view text) {
  // nlohmann's lexer would skip the mark silently, so it has to be refused before the parse.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error::parse("byte-order mark is not allowed at line 1 column 1");
  }
  std::size_t pos = 0;
  TreeBuilder builder(&pos);
  CountingIterator first(text.data(), &pos);
  // The end iterator needs a counter too, but it must not be `pos`, which the builder reads.
  std::size_t end_pos = 0;
  CountingIterator last(text.data() + text.size(), &end_pos);
  bool ok = false;
  try {
    // The two flags are strict, which makes text after the value an error, and ignore_comments,
    // which is off.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Error::parse(std::string(e.what()));
  }
  // Tested before the general failure, since a depth refusal also leaves `ok` false but must carry
  // kind Invalid.
  if (builder.too_deep)
    return Error{ErrorKind::Invalid, {}, builder.error + " at " + json_position(text, builder.error_offset)};
  if (!ok || !builder.root) {
    std::string what = builder.error.empty() ? "invalid JSON" : builder.error;
    return Error::parse(what + " at " + json_position(text, builder.error_offset));
  }
  return std::move(*builder.root);
}

// The result points into `node`'s tree and is good only while that tree lives unchanged. Nodes
// added last are visited first, so with several objects at fault the one reported need not be the
// earliest in the text.
const JsonMember* repeated_key_anywhere(const JsonNode& node) {
  // Depth first over a list of our own: no recursion per level.
  std::vector<const JsonNode*> open{&node};
  while (!open.empty()) {
    const JsonNode* n = open.back();
    open.pop_back();
    if (const JsonMember* repeated = json_detail::repeated_member(*n)) return repeated;
    for (const auto& item : n->items) open.push_back(&item);
    for (const auto& member : n->members) open.push_back(&member.value);
  }
  return nullptr;
}

// Recurses once per level, which kMaxJsonDepth bounds for a parsed tree. A key given twice keeps
// its last value, because each assignment replaces the one before.
nlohmann::json json_value_of(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return nullptr;
    case JsonNode::Kind::Bool: return node.boolean;
    case JsonNode::Kind::Unsigned: return node.u;
    case JsonNode::Kind::Signed: return node.i;
    case JsonNode::Kind::Float: {
      // The number as nlohmann reads its own text.
      auto number = nlohmann::json::parse(node.text, nullptr, /*allow_exceptions=*/false);
      return number.is_discarded() ? nlohmann::json(nullptr) : number;
    }
    case JsonNode::Kind::String: return node.text;
    case JsonNode::Kind::Array: {
      // Made explicitly as an array, so an empty one stays [] and does not turn into null; the
      // object below likewise.
      nlohmann::json array = nlohmann::json::array();
      for (const auto& item : node.items) array.push_back(json_value_of(item));
      return array;
    }
    case JsonNode::Kind::Object: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, value] : node.members) object[key] = json_value_of(value);
      return object;
    }
  }
  return nullptr;
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
  // An indent of -1 puts everything on one line. The replace handler matters: by default dump
  // throws on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace json_detail {

std::string quoted_part(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached only at the start of character 81, so a text of exactly 80 is returned whole and the
    // cut never splits a valid character. With 81 two-byte letters, i is 160 here.
    if (chars == kQuotedChars) return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
    ++chars;
  }
  return std::string(text);
}

// Declared noreturn, so the readers below need no return after it. read_json_node catches the
// Failure and adds the position.
void fail(const JsonNode& at, std::string what) { throw Failure{std::move(what), at.offset}; }

const JsonMember* repeated_member(const JsonNode& object) {
  // The views borrow the members' keys, which stay put during the loop.
  std::unordered_set<std::string_view> keys;
  for (const auto& member : object.members) {
    if (!keys.insert(member.key).second) return &member;
  }
  return nullptr;
}

void refuse_repeated_key(const JsonNode& object) {
  if (const JsonMember* repeated = repeated_member(object)) {
    // Reports the position of the later value, not of the first one.
    fail(repeated->value, "duplicate field `" + quoted_part(repeated->key) + "`");
  }
}

// Names arrays and objects by kind only, so a message never carries their contents.
std::string describe(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
    case JsonNode::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case JsonNode::Kind::Signed: return fmt::format("integer `{}`", n.i);
    case JsonNode::Kind::Float: return fmt::format("floating point `{}`", n.text);
    case JsonNode::Kind::String: return fmt::format("string \"{}\"", quoted_part(n.text));
    case JsonNode::Kind::Array: return "sequence";
    case JsonNode::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace json_detail

using json_detail::describe;
using json_detail::fail;

void JsonCodec<bool>::read(const JsonNode& n, bool& out) {
  if (n.kind != JsonNode::Kind::Bool) fail(n, "invalid type: " + describe(n) + ", expected a boolean");
  out = n.boolean;
}

void JsonCodec<std::string>::read(const JsonNode& n, std::string& out) {
  if (n.kind != JsonNode::Kind::String) fail(n, "invalid type: " + describe(n) + ", expected a string");
  out = n.text;
}

// -1 is an invalid value and 1.0 an invalid type: the first is a whole number out of range, the
// second no whole number at all. `out` is written only on success.
void JsonCodec<std::uint64_t>::read(const JsonNode& n, std::uint64_t& out) {
  if (n.kind == JsonNode::Kind::Unsigned) {
    out = n.u;
    return;
  }
  if (n.kind == JsonNode::Kind::Signed) fail(n, "invalid value: " + describe(n) + ", expected u64");
  fail(n, "invalid type: " + describe(n) + ", expected u64");
}

void JsonCodec<std::uint32_t>::read(const JsonNode& n, std::uint32_t& out) {
  // The range is tested before the cast, which would otherwise wrap: 4294967295 is taken, while
  // 4294967296 would become 0.
  if (n.kind == JsonNode::Kind::Unsigned && n.u <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(n.u);
    return;
  }
  if (n.kind == JsonNode::Kind::Unsigned || n.kind == JsonNode::Kind::Signed)
    fail(n, "invalid value: " + describe(n) + ", expected u32");
  fail(n, "invalid type: " + describe(n) + ", expected u32");
}

void JsonCodec<std::int64_t>::read(const JsonNode& n, std::int64_t& out) {
  if (n.kind == JsonNode::Kind::Signed) {
    out = n.i;
    return;
  }
  // Numbers without a minus sign come as Unsigned, so both kinds must be accepted here.
  // 9223372036854775807 still fits; one more fails as an invalid value.
  if (n.kind == JsonNode::Kind::Unsigned &&
      n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(n.u);
    return;
  }
  if (n.kind == JsonNode::Kind::Unsigned) fail(n, "invalid value: " + describe(n) + ", expected i64");
  fail(n, "invalid type: " + describe(n) + ", expected i64");
}

}  // namespace tessaro
