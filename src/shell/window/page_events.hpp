// Which of the core's events a page is sent. The core sends "state-changed"
// after every status round and update check, changed or not. A page holds
// the whole state it was sent last, so the same text again changes nothing
// in it, yet it costs the page's process a wake-up, the IPC and the
// allocator's and the script engine's clean-up after it: for a window at
// rest, most of what it does.
//
// A page that came too late for a state (it subscribes after it loaded)
// reads the state itself once it listens, so it never needs an old one
// again. Every other event is sent as it comes: an item or a request to
// show something may rightly come twice.
//
// Main thread only, like the windows it is asked for.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tessaro {

class PageEvents {
 public:
  // Whether `event` with `payload` goes to the page of the window `label`;
  // a state that goes is noted as that page's.
  [[nodiscard]] bool admit(std::string_view label, std::string_view event, const std::string& payload);
  // The window of `label` went: one opened again under that label starts
  // with a page of its own.
  void forget(std::string_view label);

 private:
  std::map<std::string, std::string, std::less<>> last_state_;
};

}  // namespace tessaro
