// The one door from the pages to the core: a command is a name and a JSON
// object of arguments, answered exactly once by a reply (a JSON value) or a
// refusal (a sentence).
//
// The table holds every command with its arguments in reading order, its
// run mode and its body. `dispatch_command` matches the name exactly, reads
// the arguments, runs an inline body at once on the calling (main) thread
// and moves a task body onto the core's task pool. A body never sees a
// malformed call: the dispatcher refuses it first with the shell's own
// English text.
//
// Usage:
//   CommandTable table;
//   table.add({"pair", RunOn::Task, {{"code", ArgKind::Text}},
//              [](Core& core, const CommandArgs& args) {
//                return pair_body(core, args.text("code"));
//              }});
//   dispatch_command(core, table, "pair", R"({"code":"K7PX-M3QD"})",
//                    Responder([](CommandOutcome outcome) { ... }));
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaro {

class Core;

enum class ArgKind {
  Text,          // a JSON string; required
  OptionalText,  // a JSON string; null and a missing key both mean none
  Flag,          // true or false; required
  Number,        // a JSON number, read as a double; required
  Texts,         // an array of strings; required (empty is valid)
};

struct ArgSpec {
  std::string key;
  ArgKind kind = ArgKind::Text;
};

// Inline: answered before the dispatcher returns, on the main thread; the
// body takes short locks only and never waits. Task: run on the core's task
// pool; the body may wait on the network, a dialog or a lock.
enum class RunOn { Inline, Task };

// The arguments of one call, read and checked by the dispatcher in the
// table's order. A body asks only for keys of its own row, with the kind the
// row gives; anything else is a programming error and asserts.
class CommandArgs {
 public:
  using Value = std::variant<std::string, std::optional<std::string>, bool, double, std::vector<std::string>>;

  [[nodiscard]] const std::string& text(std::string_view key) const;
  [[nodiscard]] const std::optional<std::string>& optional_text(std::string_view key) const;
  [[nodiscard]] bool flag(std::string_view key) const;
  [[nodiscard]] double number(std::string_view key) const;
  [[nodiscard]] const std::vector<std::string>& texts(std::string_view key) const;

  void set(std::string key, Value value);

 private:
  [[nodiscard]] const Value& at(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

// What a call is answered with: a reply holds compact JSON text ("null" for
// a command that returns nothing); a refusal holds the sentence the page
// shows unchanged (German from a body, English from the dispatcher).
class CommandOutcome {
 public:
  [[nodiscard]] static CommandOutcome reply(std::string json) { return {false, std::move(json)}; }
  [[nodiscard]] static CommandOutcome null_reply() { return {false, "null"}; }
  [[nodiscard]] static CommandOutcome refuse(std::string sentence) { return {true, std::move(sentence)}; }
  // A body that answers nothing or a sentence (std::optional<std::string>
  // refusals): the sentence refuses, none replies `json_on_success`.
  [[nodiscard]] static CommandOutcome from_refusal(const std::optional<std::string>& refusal,
                                                   std::string json_on_success = "null");

  [[nodiscard]] bool refused() const { return refused_; }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  CommandOutcome(bool refused, std::string text) : refused_(refused), text_(std::move(text)) {}
  bool refused_ = false;
  std::string text_;
};

// A one-shot answer channel. It is called at most once; a Responder that is
// destroyed unanswered (its task was dropped at shutdown) answers then with
// the refusal "Pelora Tessaro wird gerade beendet.", so
// every call is answered exactly once. Move-only. The callback runs on the
// thread that answers (the main thread for inline commands, a task thread
// otherwise); the shell posts the reply to the main thread itself.
class Responder {
 public:
  using Callback = std::function<void(CommandOutcome)>;
  Responder() = default;
  explicit Responder(Callback callback) : callback_(std::move(callback)) {}
  ~Responder();
  Responder(Responder&& other) noexcept : callback_(std::exchange(other.callback_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void answer(CommandOutcome outcome);
  [[nodiscard]] bool answered() const { return !callback_; }

 private:
  Callback callback_;
};

using CommandBody = std::function<CommandOutcome(Core& core, const CommandArgs& args)>;

struct CommandSpec {
  std::string name;
  RunOn run = RunOn::Task;
  std::vector<ArgSpec> args;  // in reading order
  CommandBody body;
};

class CommandTable {
 public:
  // A name given twice replaces the earlier row (a later issue's body
  // replaces a placeholder).
  void add(CommandSpec spec);
  // Exact match: letter case and blanks count.
  [[nodiscard]] const CommandSpec* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandSpec, std::less<>> rows_;
};

// What a page hears when a command's body failed in a way it did not word
// itself (it threw).
inline constexpr std::string_view kCommandFailed = "Das hat nicht geklappt. Bitte versuchen Sie es noch einmal.";

// Largest arguments text a page may send.
inline constexpr std::size_t kMaxCommandArgsBytes = 1024 * 1024;

// One call from a page. `args_json` is the arguments object as JSON text;
// an empty text counts as no arguments ({}). Refused with the shell's
// English text, before any body runs:
//   "Command {} not found"                         the name is not in the table
//   "command {} missing required key {}"           a required key is missing
//   "invalid args `{}` for command `{}`: {}"       a value of the wrong kind
//   "invalid args for command `{}`: {}"            not JSON, not an object,
//                                                  or over kMaxCommandArgsBytes
// Main thread. Never throws; a body that throws is logged as an ERROR with
// the command's name and refused with kCommandFailed.
void dispatch_command(Core& core, const CommandTable& table, std::string_view name, std::string_view args_json,
                      Responder responder);

}  // namespace tessaro
