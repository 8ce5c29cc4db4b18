#include "shell/dock/dock_watch.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "core/core.hpp"
#include "shell/dock/dock.hpp"

namespace tessaro {

namespace {

bool hand_over_runs(DockPhase phase) { return phase == DockPhase::Collecting || phase == DockPhase::Sending; }

// What the page shows of an order; the geometry alone moves only the window.
bool same_for_page(const ShownVorgang& a, const ShownVorgang& b) {
  return a.auftrag == b.auftrag && a.documents == b.documents;
}

void run_dock_watch(Core& core, DockSlot& dock) {
  WakeSignal& wake = dock.watch_wake();
  DockWatch watch(core, dock, core.clock().now());
  while (!wake.is_closed()) {
    const Instant next = watch.step(core.clock().now());
    if (wake.wait_until(next) && !wake.is_closed()) watch.woken(core.clock().now());
  }
}

}  // namespace

DockWatch::DockWatch(Core& core, DockSlot& dock, Instant start) : core_(core), dock_(dock), next_round_at_(start) {}

Instant DockWatch::step(Instant now) {
  if (now < next_round_at_) return next_round_at_;
  round();
  next_round_at_ = core_.clock().now() + kDockWatchPeriod;
  return next_round_at_;
}

void DockWatch::woken(Instant now) { next_round_at_ = std::min(next_round_at_, now + kDockWatchWakeDelay); }

void DockWatch::round() {
  DockSlot& dock = dock_;
  if (hand_over_runs(dock.lock()->phase)) return;
  std::optional<ShownVorgang> reported = dock.reader().shown_order();
  bool place = false;
  bool emit = false;
  bool hide = false;
  {
    auto state = dock.lock();
    // A hand-over may have started while the reader was asked; it works on
    // its own copy, but the dock's order stays until it ends.
    if (hand_over_runs(state->phase)) return;
    if (state->open && reported) return;
    if (!state->result && state->phase != DockPhase::Failed) state->open = false;
    std::optional<ShownVorgang> before = std::exchange(state->shown, std::nullopt);
    if (reported && !state->open) {
      emit = !before || !same_for_page(*before, *reported);
      state->shown = std::move(reported);
      place = true;
    } else if (before) {
      emit = true;
      // With a result or a failure showing, the window keeps it in view
      // until the office closes the list.
      hide = !state->open;
    }
  }
  if (place) dock_height(core_, dock);
  if (emit) emit_dock_state(core_, dock);
  if (hide) {
    core_.shell().post_to_main([life = dock.life()] { (void)life.run([](DockSlot& d) { hide_dock_window(d); }); });
  }
}

bool DockWatchDuty::start() {
  if (thread_.joinable()) return true;
  // No window to watch: the watch ends on its first run, before its loop.
  if (!dock_.reader().available()) return true;
  try {
    thread_ = std::thread([&core = core_, &dock = dock_] { run_dock_watch(core, dock); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void DockWatchDuty::stop() {
  if (!thread_.joinable()) return;
  dock_.watch_wake().close();
  thread_.join();
}

}  // namespace tessaro
