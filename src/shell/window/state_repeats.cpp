#include "shell/window/state_repeats.hpp"

#include <utility>

namespace tessaro {

bool StateRepeats::should_send(std::string_view event, const std::string& payload_json) {
  if (event != kStateEvent) return true;
  if (!listening_) return true;  // dropped by the page: it holds what it held
  if (held_ && *held_ == payload_json) return false;
  held_ = payload_json;
  return true;
}

void StateRepeats::page_answered(std::string_view command, std::string reply_json) {
  if (command == kStateCommand) {
    page_read_state(std::move(reply_json));
    return;
  }
  // The state's writer puts "paired" first; no other reply starts so.
  constexpr std::string_view kStateStart = R"({"paired":)";
  if (std::string_view(reply_json).substr(0, kStateStart.size()) == kStateStart) held_.reset();
}

void StateRepeats::page_read_state(std::string state_json) {
  held_ = std::move(state_json);
  listening_ = false;
}

}  // namespace tessaro
