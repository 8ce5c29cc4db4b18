// The state snapshot the pages receive, and emit_state: the one way a
// change that the pages or the tray show is published.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/records.hpp"
#include "core/source.hpp"

namespace tessaro {

class Core;

// The event that carries the whole state to every page.
inline constexpr std::string_view kStateChangedEvent = "state-changed";

// Must not be called with the Store or update-status lock held.
[[nodiscard]] AppState snapshot_state(Core& core);
void write_app_state_json(const AppState& state, std::string& out);
[[nodiscard]] std::string app_state_json(const AppState& state);

[[nodiscard]] UpdateStatus update_status(Core& core);
[[nodiscard]] std::vector<SourceDetection> source_statuses(Core& core);

// The tray's recent trips from the activity list (newest first): each trip
// once, with a trip code, at most three.
[[nodiscard]] std::vector<TrayTrip> recent_tray_trips(const std::deque<ActivityItem>& activity);

// Snapshot, the tray model handed on (CoreEvents::refresh_tray), then
// "state-changed" to every page. Any thread; must not be called
// with the Store or update-status lock held.
void emit_state(Core& core);

}  // namespace tessaro
