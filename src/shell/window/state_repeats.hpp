// What a window's page holds of the program's state, so that a state event
// that repeats it is not sent again. The core announces its whole state on
// every change of any part (an update check that found nothing, a tray
// host, a heartbeat); a page that receives the state it shows does nothing
// with it, but the delivery alone wakes the web process and runs its
// script. Only "state-changed" is kept: it carries the whole state, so the
// newest one is all a page needs; every other event goes through.
//
// A page holds a state it read ("get_state", its start) and every state
// event that reached it while it listened; a page that does not listen yet
// drops what reaches it. The reply of another call that is a whole state
// (a setting changed, a pairing) may or may not be what the page took, so
// after one the next state goes through whatever it is; other replies carry
// no state. Where it is not sure, it sends: a repeat costs a wake-up, a
// state kept back would leave the page behind.
//
// One per window, on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

inline constexpr std::string_view kStateEvent = "state-changed";
inline constexpr std::string_view kStateCommand = "get_state";

class StateRepeats {
 public:
  // Whether `event` with `payload_json` is to be sent to the page.
  [[nodiscard]] bool should_send(std::string_view event, const std::string& payload_json);
  // The page read the state `state_json` (the reply of "get_state"): a
  // page starting anew, which listens again after it.
  void page_read_state(std::string state_json);
  // A call of the page was answered with `reply_json`: "get_state" is
  // page_read_state, another reply that is a whole state unsettles what the
  // page holds.
  void page_answered(std::string_view command, std::string reply_json);
  // The page subscribed to events.
  void page_listening() { listening_ = true; }

 private:
  std::optional<std::string> held_;
  bool listening_ = false;
};

}  // namespace tessaro
