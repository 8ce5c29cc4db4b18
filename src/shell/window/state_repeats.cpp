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

void StateRepeats::page_read_state(std::string state_json) {
  held_ = std::move(state_json);
  listening_ = false;
}

}  // namespace tessaro
