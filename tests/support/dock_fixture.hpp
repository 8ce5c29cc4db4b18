// Test aid: a CoreFixture's core with the trip loaded and a dock over a
// scripted window reader and a recording window host, the trip's changes
// reaching the dock as App wires them, and the dock's six commands.
// Header only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/trip/trip.hpp"
#include "shell/commands/commands.hpp"
#include "shell/dock/dock.hpp"
#include "shell/dock/dock_commands.hpp"
#include "support/core_fixture.hpp"
#include "support/scripted_window_reader.hpp"

namespace tessaro::test {

// An order as the reader delivers it: the order number and the
// descriptions of its documents, none preselected.
inline ShownVorgang shown_order(std::string auftrag, const std::vector<std::string>& descriptions,
                                std::uint64_t window = 0x2a) {
  ShownVorgang v;
  v.auftrag = std::move(auftrag);
  int n = 0;
  for (const auto& d : descriptions) {
    v.documents.push_back(VorgangDocument{"RE", std::to_string(++n), d, "01.03.2026", false});
  }
  v.geometry.window = window;
  return v;
}

class DockFixture {
 public:
  // With `reader` null the dock reads the window as on Linux.
  explicit DockFixture(std::shared_ptr<ScriptedWindowReader> scripted = std::make_shared<ScriptedWindowReader>(),
                       DockSeams seams = {})
      : reader(std::move(scripted)) {
    load_booking(core());
    std::shared_ptr<BookingWindowReader> used = reader;
    if (!used) used = linux_window_reader();
    slot = std::make_shared<DockSlot>(fx.clock, used, &host, std::move(seams));
    fx.events.on_refresh_dock = [this](bool any_refused) { dock_after_booking_change(core(), *slot, any_refused); };
    register_dock_commands(table, *slot);
  }

  Core& core() { return fx.core(); }

  // The order the dock shows, set as the dock watch sets it.
  void show(const ShownVorgang& shown) { slot->lock()->shown = shown; }
  [[nodiscard]] DockState state() { return *slot->lock(); }

  CommandOutcome call(std::string_view name, std::string_view args = "") {
    std::optional<CommandOutcome> got;
    dispatch_command(core(), table, name, args, Responder([&](CommandOutcome o) { got = std::move(o); }));
    EXPECT_TRUE(got.has_value()) << name << " was not answered inline";
    return got.value_or(CommandOutcome::refuse("<unanswered>"));
  }

  // The payloads of "dock", each checked to have gone to the dock window alone.
  std::vector<std::string> dock_events() {
    std::vector<std::string> out;
    for (const auto& e : fx.shell.events_named(kDockEvent)) {
      EXPECT_EQ(e.window, std::optional<std::string>(kDockWindow));
      out.push_back(e.payload);
    }
    return out;
  }

  void add_file(std::string name, BookingFileState state, std::optional<std::string> message = std::nullopt,
                bool overridable = false) {
    BookingFile f;
    f.id = "file-" + std::to_string(++files_);
    f.file_name = std::move(name);
    f.state = state;
    f.message = std::move(message);
    f.overridable = overridable;
    lock_booking(core())->files.push_back(std::move(f));
  }

  CoreFixture fx;
  RecordingDockWindowHost host;
  std::shared_ptr<ScriptedWindowReader> reader;
  std::shared_ptr<DockSlot> slot;
  CommandTable table;

 private:
  int files_ = 0;
};

}  // namespace tessaro::test
