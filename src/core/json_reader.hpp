// The strict reader of every JSON record the program reads, from a file of
// the data folder or from a portal answer, and the matching writers.
//
// A record type is described once by a field table (JsonRecord<T>) that
// drives both reading and writing. Reading rules:
// - exactly one value, nothing but white space around it, no byte-order mark;
// - object form: keys in any order, unknown keys skipped, a known key given
//   twice refused, a missing key takes the member's default or fails when
//   the field is required;
// - array form: values in field order, only the trailing optional fields may
//   be missing, more values than fields refused;
// - null only where the member is std::optional; u64 counters strictly
//   non-negative whole numbers without fraction or exponent.
// Failures carry an English description ending in "at line L column C".
// Arrays and objects nest at most kMaxJsonDepth levels, whatever the source.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace tessaro {

using OrderedJson = nlohmann::ordered_json;

struct JsonMember;

// A parsed JSON value that keeps object members in text order, duplicates
// included, and where each value ended in the text (for error positions).
struct JsonNode {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string text;  // String value, or the raw text of a Float
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;
  std::size_t offset = 0;
};

// An object's member. Not a std::pair: clang, and so clang-tidy, cannot
// instantiate std::pair<std::string, JsonNode> with libstdc++ 12 in C++20
// mode (the pair's conditionally explicit default constructor asks whether a
// JsonNode can be made, which needs the vector of members to be complete).
struct JsonMember {
  std::string key;
  JsonNode value;
};

// How deep arrays and objects may nest in any JSON the program reads: a
// page's message, a portal answer, a file of the data folder. Our deepest
// record nests five levels. The tree below, its destructor and every walk
// over it recurse once per level, so a text from outside must not choose
// the depth: 80,000 levels fit in a page's 1 MiB and would end the program
// on a full stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// One strict JSON value: no BOM, no trailing text. Object members keep
// their text order, a key given twice included: the records refuse it, maps
// keyed by text keep the value given last. A text nested deeper than
// kMaxJsonDepth is refused with kind Invalid (it may be JSON, only deeper
// than we read), every other fault with kind Parse.
[[nodiscard]] Result<JsonNode> parse_json_tree(std::string_view text);

// For a message that has no record type of its own (a page's call), which
// is refused as a record is when it says one thing twice: the first member,
// in any object at any level, whose key an earlier member of the same
// object has; null when every object has each key once.
[[nodiscard]] const JsonMember* repeated_key_anywhere(const JsonNode& node);

// A parsed value back as nlohmann's JSON, for code that works on that.
[[nodiscard]] nlohmann::json json_value_of(const JsonNode& node);

// "line L column C" for a byte offset of `text`.
[[nodiscard]] std::string json_position(std::string_view text, std::size_t offset);

namespace json_detail {
// Thrown inside the reader only; read_json turns it into an Error.
struct Failure {
  std::string what;
  std::size_t offset;
};
[[noreturn]] void fail(const JsonNode& at, std::string what);
// The first member of an object whose key an earlier member already has;
// null when every key is there once.
[[nodiscard]] const JsonMember* repeated_member(const JsonNode& object);
// Fails at that member with "duplicate field `KEY`".
void refuse_repeated_key(const JsonNode& object);
[[nodiscard]] std::string describe(const JsonNode& n);  // "null", "string \"x\"", ...
// A text from the file as an error quotes it: at most kQuotedChars
// characters, then "…", so a huge value cannot make a huge log line.
inline constexpr std::size_t kQuotedChars = 80;
[[nodiscard]] std::string quoted_part(std::string_view text);
}  // namespace json_detail

// ---- codecs: how one C++ type is read from and written to JSON ----

template <class T, class Enable = void>
struct JsonCodec;  // static void read(const JsonNode&, T&); static OrderedJson write(const T&);

// Enumerations written by name. Specialise with
//   static constexpr std::array<std::pair<E, std::string_view>, N> names = {...};
//   static constexpr std::string_view what = "an ActivityStatus";
template <class E>
struct JsonEnum;

// Field tables. Specialise with
//   static constexpr std::string_view name = "struct Trip";
//   static const std::vector<JsonField<T>>& fields();
template <class T>
struct JsonRecord;

struct FieldRule {
  bool required = false;          // a missing key fails the reading
  bool needed_in_array = false;   // the array form may not end before this field
  bool omit_when_absent = false;  // the writer leaves out an absent optional value
};
inline constexpr FieldRule kRequired{true, true, false};
inline constexpr FieldRule kOptional{false, false, false};
// A default when the key is missing, but needed in the array form.
inline constexpr FieldRule kInArray{false, true, false};
inline constexpr FieldRule kOmitWhenAbsent{false, false, true};

template <class T>
struct JsonField {
  std::string_view name;
  FieldRule rule;
  std::function<void(const JsonNode&, T&)> read;
  std::function<void(const T&, OrderedJson&)> write;  // adds the member to the object
};

template <class T, class M>
JsonField<T> field(std::string_view name, M T::*member, FieldRule rule = kOptional) {
  return JsonField<T>{name, rule, [member](const JsonNode& n, T& t) { JsonCodec<M>::read(n, t.*member); },
                      [member, name, rule](const T& t, OrderedJson& obj) {
                        (void)rule;  // read only for optional members; clang warns on the others
                        if constexpr (requires { (t.*member).has_value(); }) {
                          if (rule.omit_when_absent && !(t.*member).has_value()) return;
                        }
                        obj[std::string(name)] = JsonCodec<M>::write(t.*member);
                      }};
}

// ---- the entry points ----

template <class T>
[[nodiscard]] Result<T> read_json(std::string_view text);

template <class T>
[[nodiscard]] Result<T> read_json_node(const JsonNode& node, std::string_view text);

template <class T>
[[nodiscard]] OrderedJson to_json_value(const T& value) {
  return JsonCodec<T>::write(value);
}

// Pretty form of the data folder's files: two spaces, no final newline,
// invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string dump_pretty(const OrderedJson& value);
// Compact form of events and request bodies.
[[nodiscard]] std::string dump_compact(const OrderedJson& value);

template <class T>
[[nodiscard]] std::string write_json_pretty(const T& value) {
  return dump_pretty(to_json_value(value));
}
template <class T>
[[nodiscard]] std::string write_json_compact(const T& value) {
  return dump_compact(to_json_value(value));
}

// ---- implementation of the templates ----

template <>
struct JsonCodec<bool> {
  static void read(const JsonNode& n, bool& out);
  static OrderedJson write(bool v) { return v; }
};
template <>
struct JsonCodec<std::string> {
  static void read(const JsonNode& n, std::string& out);
  static OrderedJson write(const std::string& v) { return v; }
};
template <>
struct JsonCodec<std::uint64_t> {
  static void read(const JsonNode& n, std::uint64_t& out);
  static OrderedJson write(std::uint64_t v) { return v; }
};
template <>
struct JsonCodec<std::uint32_t> {
  static void read(const JsonNode& n, std::uint32_t& out);
  static OrderedJson write(std::uint32_t v) { return v; }
};
template <>
struct JsonCodec<std::int64_t> {
  static void read(const JsonNode& n, std::int64_t& out);
  static OrderedJson write(std::int64_t v) { return v; }
};

template <class V>
struct JsonCodec<std::optional<V>> {
  static void read(const JsonNode& n, std::optional<V>& out) {
    if (n.kind == JsonNode::Kind::Null) {
      out.reset();
      return;
    }
    V v{};
    JsonCodec<V>::read(n, v);
    out = std::move(v);
  }
  static OrderedJson write(const std::optional<V>& v) { return v ? JsonCodec<V>::write(*v) : OrderedJson(nullptr); }
};

namespace json_detail {
template <class C>
void read_sequence(const JsonNode& n, C& out) {
  if (n.kind != JsonNode::Kind::Array) fail(n, "invalid type: " + describe(n) + ", expected a sequence");
  out.clear();
  for (const auto& item : n.items) {
    typename C::value_type v{};
    JsonCodec<typename C::value_type>::read(item, v);
    out.push_back(std::move(v));
  }
}
template <class C>
OrderedJson write_sequence(const C& c) {
  OrderedJson a = OrderedJson::array();
  for (const auto& v : c) a.push_back(JsonCodec<typename C::value_type>::write(v));
  return a;
}
}  // namespace json_detail

template <class V>
struct JsonCodec<std::vector<V>> {
  static void read(const JsonNode& n, std::vector<V>& out) { json_detail::read_sequence(n, out); }
  static OrderedJson write(const std::vector<V>& v) { return json_detail::write_sequence(v); }
};
template <class V>
struct JsonCodec<std::deque<V>> {
  static void read(const JsonNode& n, std::deque<V>& out) { json_detail::read_sequence(n, out); }
  static OrderedJson write(const std::deque<V>& v) { return json_detail::write_sequence(v); }
};

// A map keyed by text (paths, not fields): a key given twice keeps the value
// given last; written in ascending byte order of the keys.
template <class V>
struct JsonCodec<std::map<std::string, V>> {
  static void read(const JsonNode& n, std::map<std::string, V>& out) {
    if (n.kind != JsonNode::Kind::Object)
      json_detail::fail(n, "invalid type: " + json_detail::describe(n) + ", expected a map");
    out.clear();
    for (const auto& [key, value] : n.members) {
      V v{};
      JsonCodec<V>::read(value, v);
      out.insert_or_assign(key, std::move(v));
    }
  }
  static OrderedJson write(const std::map<std::string, V>& m) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [key, value] : m) o[key] = JsonCodec<V>::write(value);
    return o;
  }
};

template <class E>
[[nodiscard]] std::string_view json_enum_name(E v) {
  for (const auto& [value, name] : JsonEnum<E>::names) {
    if (value == v) return name;
  }
  return {};
}

template <class E>
struct JsonCodec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static void read(const JsonNode& n, E& out) {
    if (n.kind != JsonNode::Kind::String)
      json_detail::fail(n,
                        "invalid type: " + json_detail::describe(n) + ", expected " + std::string(JsonEnum<E>::what));
    for (const auto& [value, name] : JsonEnum<E>::names) {
      if (n.text == name) {
        out = value;
        return;
      }
    }
    std::string expected;
    for (const auto& [value, name] : JsonEnum<E>::names) {
      if (!expected.empty()) expected += ", ";
      expected += "`" + std::string(name) + "`";
    }
    json_detail::fail(n, "unknown variant `" + json_detail::quoted_part(n.text) + "`, expected one of " + expected);
  }
  static OrderedJson write(E v) { return std::string(json_enum_name(v)); }
};

template <class T>
struct JsonCodec<T, std::void_t<decltype(JsonRecord<T>::name)>> {
  static void read(const JsonNode& n, T& out) {
    using json_detail::fail;
    const auto& fields = JsonRecord<T>::fields();
    const std::string rec(JsonRecord<T>::name);
    if (n.kind == JsonNode::Kind::Object) {
      std::vector<bool> seen(fields.size(), false);
      // Every key once, the unknown ones too: a file that says one thing
      // twice is not read.
      json_detail::refuse_repeated_key(n);
      for (const auto& [key, value] : n.members) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
          if (fields[f].name != key) continue;
          seen[f] = true;
          fields[f].read(value, out);
          break;
        }
      }
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (!seen[f] && fields[f].rule.required) fail(n, "missing field `" + std::string(fields[f].name) + "`");
      }
      return;
    }
    if (n.kind == JsonNode::Kind::Array) {
      const auto count = n.items.size();
      const auto expect = "invalid length " + std::to_string(count) + ", expected " + rec + " with " +
                          std::to_string(fields.size()) + " elements";
      if (count > fields.size()) fail(n, expect);
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (f < count) {
          fields[f].read(n.items[f], out);
        } else if (fields[f].rule.needed_in_array || fields[f].rule.required) {
          fail(n, expect);
        }
      }
      return;
    }
    fail(n, "invalid type: " + json_detail::describe(n) + ", expected " + rec);
  }
  static OrderedJson write(const T& v) {
    OrderedJson o = OrderedJson::object();
    for (const auto& f : JsonRecord<T>::fields()) f.write(v, o);
    return o;
  }
};

template <class T>
Result<T> read_json_node(const JsonNode& node, std::string_view text) {
  T out{};
  try {
    JsonCodec<T>::read(node, out);
  } catch (const json_detail::Failure& f) {
    return Error::parse(f.what + " at " + json_position(text, f.offset));
  }
  return out;
}

template <class T>
Result<T> read_json(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return tree.take_error();
  return read_json_node<T>(tree.value(), text);
}

}  // namespace tessaro
