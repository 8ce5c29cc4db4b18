// The native half of the page bridge, apart from the window system: what a
// page's message says, who answers it, and the answer as the page's
// injected script reads it. The GTK shell hands every message of a page to
// handle_page_message on the main thread (never inside the web view's
// signal) and sends the answer back; the tests drive the same function.
//
// A message is JSON text, at most kMaxPageMessageBytes, nested at most
// kMaxJsonDepth levels and with each key once in every object (else it is
// refused whole, as a record of a file or a portal answer would be):
//   {"kind": "invoke", "command": NAME, "args": {...}}   a command of ours
//   {"kind": "shell", "function": NAME}                    the shell itself
// The answer is {"ok": VALUE} or {"err": "sentence"}; the page's script
// resolves with VALUE or rejects with the sentence as a plain string.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/shell.hpp"

namespace tessaro {

struct AppContext;

inline constexpr std::size_t kMaxPageMessageBytes = 1024 * 1024;

struct InvokeMessage {
  std::string command;
  std::string args_json;  // "{}" when the page sent none
};
struct ShellMessage {
  std::string function;
};
struct RefusedMessage {
  std::string text;  // English: a malformed message is a fault of the page
};
using PageMessage = std::variant<InvokeMessage, ShellMessage, RefusedMessage>;

[[nodiscard]] PageMessage read_page_message(std::string_view text);

// The answer texts the injected script reads.
[[nodiscard]] std::string page_reply_json(std::string_view value_json);
[[nodiscard]] std::string page_refusal_json(std::string_view sentence);

// What the shell does for its own granted functions.
struct PageShellActions {
  std::function<void(std::string_view label)> close_window;
};

// One message from the page of window `label`, on the main thread. A
// command goes to `calls` (the dispatcher); a shell function is answered
// here when `context` grants it to that window; everything else is refused.
// `answer` is called exactly once, with the answer text, on the thread that
// answers (a task's for a task command).
void handle_page_message(const AppContext& context, std::string_view label, std::string_view text,
                         const PageCallHandler& calls, const PageShellActions& actions,
                         std::function<void(std::string answer_json)> answer);

}  // namespace tessaro
