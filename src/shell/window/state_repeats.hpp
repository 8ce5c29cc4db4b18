// What a window's page holds of the program's state, so that a state event
// that repeats it is not sent again. The core announces its whole state on
// every change of any part (an update check that found nothing, a tray host,
// a heartbeat); a page that receives the state it shows does nothing with it,
// but the delivery alone wakes the web process and runs its script. Only
// "state-changed" is kept: it carries the whole state, so the newest one is
// all a page needs; every other event goes through.
//
// A page that has not subscribed yet drops what reaches it, so a new
// subscription forgets what was sent before it (`page_listening`): the next
// state goes through whatever it holds.
//
// One per window, on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

inline constexpr std::string_view kStateEvent = "state-changed";

class StateRepeats {
 public:
  // Whether `event` with `payload_json` is to be sent to the page; a state
  // that is sent is remembered.
  [[nodiscard]] bool should_send(std::string_view event, const std::string& payload_json);
  // The page subscribed to events (again).
  void page_listening() { sent_.reset(); }

 private:
  std::optional<std::string> sent_;
};

}  // namespace tessaro
