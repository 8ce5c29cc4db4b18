/*
 * Drops a state event whose text equals, byte for byte, the one last admitted for that window
 * label, and lets first states and other events through.
 */
#include "shell/window/page_events.hpp"

#include "core/snapshot.hpp"

namespace tessaro {

bool PageEvents::admit(std::string_view label, std::string_view event, const std::string& payload) {
  if (event != kStateChangedEvent) return true;
  auto found = last_state_.find(label);
  if (found == last_state_.end()) {
    last_state_.emplace(std::string(label), payload);
    return true;
  }
  if (found->second == payload) return false;
  found->second = payload;
  return true;
}

// A label that was never sent a state is fine here: nothing happens.
void PageEvents::forget(std::string_view label) {
  auto found = last_state_.find(label);
  if (found != last_state_.end()) last_state_.erase(found);
}

}  // namespace tessaro
