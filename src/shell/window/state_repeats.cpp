#include "shell/window/state_repeats.hpp"

namespace tessaro {

bool StateRepeats::should_send(std::string_view event, const std::string& payload_json) {
  if (event != kStateEvent) return true;
  if (sent_ && *sent_ == payload_json) return false;
  sent_ = payload_json;
  return true;
}

}  // namespace tessaro
