#include "shell/window/page_bridge.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <memory>

#include "core/json_reader.hpp"
#include "shell/window/app_config.hpp"

namespace tessaro {

PageMessage read_page_message(std::string_view text) {
  if (text.size() > kMaxPageMessageBytes) return RefusedMessage{"the page's message is larger than 1 MiB"};
  // The strict reader's tree, not nlohmann's: its depth is bounded, so a
  // message of a few hundred kilobytes nested 80,000 levels deep is refused
  // here instead of overflowing the main thread's stack in a walk over it.
  auto tree = parse_json_tree(text);
  if (!tree) {
    if (tree.error().kind == ErrorKind::Invalid) {
      return RefusedMessage{fmt::format("the page's message is nested deeper than {} levels", kMaxJsonDepth)};
    }
    return RefusedMessage{"the page's message is not JSON"};
  }
  // A key twice would leave the choice to the reader ("command" twice: the
  // last one won), so a message that says two things is refused whole.
  if (const JsonMember* repeated = repeated_key_anywhere(tree.value())) {
    return RefusedMessage{
        fmt::format("the page's message gives the key {} twice",
                    nlohmann::json(repeated->key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
  }
  const JsonNode& message = tree.value();
  if (message.kind != JsonNode::Kind::Object) return RefusedMessage{"the page's message is not a JSON object"};
  const auto member = [&message](std::string_view key) -> const JsonNode* {
    for (const auto& m : message.members) {
      if (m.key == key) return &m.value;
    }
    return nullptr;
  };
  const auto text_of = [](const JsonNode* n) -> const std::string* {
    return n != nullptr && n->kind == JsonNode::Kind::String ? &n->text : nullptr;
  };
  const std::string* kind = text_of(member("kind"));
  if (kind == nullptr) return RefusedMessage{"the page's message has no kind"};
  if (*kind == "invoke") {
    const std::string* command = text_of(member("command"));
    if (command == nullptr) return RefusedMessage{"the page's message names no command"};
    const JsonNode* args = member("args");
    std::string args_json = "{}";
    // The dispatcher judges the arguments (an object, or none).
    if (args != nullptr && args->kind != JsonNode::Kind::Null) args_json = json_value_of(*args).dump();
    return InvokeMessage{*command, std::move(args_json)};
  }
  if (*kind == "shell") {
    const std::string* function = text_of(member("function"));
    if (function == nullptr) return RefusedMessage{"the page's message names no shell function"};
    return ShellMessage{*function};
  }
  return RefusedMessage{fmt::format("the page's message is of no known kind: {}", *kind)};
}

std::string page_reply_json(std::string_view value_json) {
  std::string out = R"({"ok":)";
  out += value_json;
  out += '}';
  return out;
}

std::string page_refusal_json(std::string_view sentence) {
  return nlohmann::json{{"err", std::string(sentence)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void handle_page_message(const AppContext& context, std::string_view label, std::string_view text,
                         const PageCallHandler& calls, const PageShellActions& actions,
                         std::function<void(std::string answer_json)> answer) {
  PageMessage message = read_page_message(text);
  if (auto* refused = std::get_if<RefusedMessage>(&message)) {
    answer(page_refusal_json(refused->text));
    return;
  }
  if (auto* shell = std::get_if<ShellMessage>(&message)) {
    if (!shell_function_granted(context, label, shell->function)) {
      answer(page_refusal_json(fmt::format("shell function {} is not allowed", shell->function)));
    } else if (shell->function == kShellAppVersion) {
      answer(page_reply_json(nlohmann::json(context.version).dump()));
    } else if (shell->function == kShellCloseWindow) {
      // Answered first: the page goes with its window.
      answer(page_reply_json("null"));
      if (actions.close_window) actions.close_window(label);
    } else {
      // Listening is the page script's own bookkeeping: every page gets
      // every event.
      answer(page_reply_json("null"));
    }
    return;
  }
  auto& invoke = std::get<InvokeMessage>(message);
  if (!calls) {
    answer(page_refusal_json(fmt::format("state not managed for field `core` on command `{}`", invoke.command)));
    return;
  }
  // The reply text of a command is JSON from our writers; a sentence is
  // any text and goes through the JSON writer.
  calls(std::string(label), std::move(invoke.command), std::move(invoke.args_json),
        [answer = std::move(answer)](bool refused, const std::string& reply) {
          answer(refused ? page_refusal_json(reply) : page_reply_json(reply));
        });
}

}  // namespace tessaro
