#include "shell/window/page_bridge.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <memory>

#include "shell/window/app_config.hpp"

namespace tessaro {

PageMessage read_page_message(std::string_view text) {
  if (text.size() > kMaxPageMessageBytes) return RefusedMessage{"the page's message is larger than 1 MiB"};
  const auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return RefusedMessage{"the page's message is not JSON"};
  if (!message.is_object()) return RefusedMessage{"the page's message is not a JSON object"};
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return RefusedMessage{"the page's message has no kind"};
  if (*kind == "invoke") {
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string()) {
      return RefusedMessage{"the page's message names no command"};
    }
    const auto args = message.find("args");
    std::string args_json = "{}";
    // The dispatcher judges the arguments (an object, or none).
    if (args != message.end() && !args->is_null()) args_json = args->dump();
    return InvokeMessage{command->get<std::string>(), std::move(args_json)};
  }
  if (*kind == "shell") {
    const auto function = message.find("function");
    if (function == message.end() || !function->is_string()) {
      return RefusedMessage{"the page's message names no shell function"};
    }
    return ShellMessage{function->get<std::string>()};
  }
  return RefusedMessage{fmt::format("the page's message is of no known kind: {}", kind->get<std::string>())};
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
