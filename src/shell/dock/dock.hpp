// The dock: a small second window that stands in the booking program's
// order window as one more button. Clicked, it lists the documents of the
// order the booking program shows; the office ticks some and keeps them
// for the trip put together by hand or hands everything over as one trip
// (dock_hand_over.hpp). This module holds the dock's state (DockSlot, the
// core's dock() member), the view the dock page receives, the window's
// height rule and the commands dock_view, dock_open, dock_close, dock_fit.
//
//   auto slot = std::make_shared<DockSlot>(core.clock(), linux_window_reader());
//   core.set_dock(slot);                     // once, before any command
//   dock_open(core);                         // a page's dock_open
//   dock_after_booking_change(core, false);  // CoreEvents::refresh_dock
//
// On Linux no order is ever shown (window_auftrag.hpp): dock_view gives the
// empty view with the trip's files as `kept`, dock_open and dock_close
// change nothing and no window is built.
//
// Locks: the dock lock (DockSlot::lock) guards DockState, held for short
// work only and never together with another lock: where both are needed
// the booking lock is taken and released first (a debug build asserts). No
// holder posts, emits or waits under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "pipeline/trip/trip.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"
#include "runtime/lifeline.hpp"
#include "runtime/result.hpp"
#include "runtime/wake_signal.hpp"
#include "shell/dock/window_auftrag.hpp"

namespace tessaro {

class Core;
class DockWindowHost;

inline constexpr std::string_view kDockTarget = "pelora_tessaro_lib::dock";
inline constexpr std::string_view kDockEvent = "dock";

// The dock window's measures in logical pixels. The dock page's style sheet
// and its PANEL_WIDTH/LIST_MAX hold the same values: change both together.
namespace dock_measure {
inline constexpr double kPanelWidth = 400;
inline constexpr double kHead = 64;      // the open list's title row
inline constexpr double kFoot = 68;      // the open list's button row
inline constexpr double kHeadings = 68;  // "Für diese Reise gemerkt" and "Auftrag …", with kept files only
inline constexpr double kRow = 56;       // a document, a kept file, or the "no documents" line
inline constexpr double kListMax = 392;  // beyond it the list scrolls
inline constexpr double kFailure = 92;   // the failure sentence above the list
inline constexpr double kResult = 104;
inline constexpr double kResultWithAddress = 196;  // the result and the customer's e-mail form
}  // namespace dock_measure

enum class DockPhase { Idle, Collecting, Sending, Failed };

// "idle", "collecting", "sending", "failed".
[[nodiscard]] std::string_view dock_phase_name(DockPhase phase);

// What the last successful send became.
struct DockResult {
  ActivityStatus status = ActivityStatus::Queued;
  std::optional<Trip> trip;
  std::optional<std::string> draft_id;
  std::string message;          // the transfer's outcome sentence
  std::uint64_t documents = 0;  // the trip's files that went into it

  bool operator==(const DockResult&) const = default;
};

// (order number, normalised description) of a document handed over.
using HandedOverDocument = std::pair<std::string, std::string>;

// The dock's state. Memory only: empty at every start, never saved.
struct DockState {
  // The open list's height as the page measured it (whole pixels, at most
  // kListMax); replaces the estimate of the height rule.
  std::optional<double> fitted_height;
  std::optional<ShownVorgang> shown;
  std::optional<std::string> message;  // why the last keep or send failed
  std::optional<DockResult> result;
  // Documents handed over during this run; only ever grows.
  std::set<HandedOverDocument> handed_over;
  bool open = false;  // the list is open (else the window is the button)
  DockPhase phase = DockPhase::Idle;
};

// ---- the view the dock page receives ----

struct DockDocument {
  std::string description;
  std::string kind;
  std::string number;
  std::string created;
  bool chosen = false;
  bool sent = false;  // handed over as part of a trip during this run
  bool kept = false;  // the trip put together by hand holds it

  bool operator==(const DockDocument&) const = default;
};

struct DockKeptFile {
  std::string id;
  std::string name;  // strip_pdf_suffix of the fileName
  BookingFileState state = BookingFileState::Checking;
  std::optional<std::string> message;
  bool overridable = false;

  bool operator==(const DockKeptFile&) const = default;
};

// Payload of "dock" and the reply of dock_view.
struct DockView {
  std::string auftrag;  // "" when no order is shown
  std::vector<DockDocument> documents;
  std::vector<DockKeptFile> kept;  // the trip's files, whether or not an order is shown
  bool open = false;
  DockPhase phase = DockPhase::Idle;
  std::optional<std::string> message;
  std::optional<DockResult> result;

  bool operator==(const DockView&) const = default;
};

// Compact JSON, keys in this order: auftrag, documents (description, kind,
// number, created, chosen, sent, kept), kept (id, name, state, message,
// overridable), open, phase, message, result (status, trip, draftId,
// message, documents); every absent value null.
[[nodiscard]] std::string dock_view_json(const DockView& view);

// ---- what the hand-over uses of its neighbours ----

// A PDF the booking program left in one of its temporary folders.
struct RecentPdf {
  std::filesystem::path path;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch
};

// The booking program's recent PDFs at wall time `now_millis`: those of
// its temporary folders modified in the last 12 hours, newest first, at
// most 20. Called on the hand-over's task, no lock held; it may block on
// the directory listing.
using RecentPdfScan = std::function<std::vector<RecentPdf>(Core& core, std::int64_t now_millis)>;

struct DockSeams {
  // The recent-documents scan. Empty: the booking program left nothing.
  RecentPdfScan scan;
  // Empty: add_files_to_booking and confirm_booking of the trip.
  std::function<Result<BookingView>(Core&, const std::vector<std::filesystem::path>&)> add_files;
  std::function<Result<BookingView>(Core&)> confirm;
  // Starts the hand-over task; false when it will never run. Empty: the
  // core's task pool.
  std::function<bool(std::function<void()>)> start_task;
};

// The dock's state: made and owned by the composition root, handed by
// reference to the dock watch, the dock's commands and the trip's hooks.
class DockSlot {
 public:
  // `clock` outlives the slot. `host` may be null (no window system) and
  // may be set later, on the main thread, before the first window is built.
  DockSlot(Clock& clock, std::shared_ptr<BookingWindowReader> reader, DockWindowHost* host = nullptr,
           DockSeams seams = {});
  DockSlot(const DockSlot&) = delete;
  DockSlot& operator=(const DockSlot&) = delete;

  // Any thread. The caller holds no other lock of the core (a debug build
  // asserts for the booking lock).
  [[nodiscard]] Guarded<DockState>::Lock lock();

  [[nodiscard]] BookingWindowReader& reader() const { return *reader_; }
  // Main thread.
  [[nodiscard]] DockWindowHost* host() const { return host_; }
  void set_host(DockWindowHost* host) { host_ = host; }
  [[nodiscard]] const DockSeams& seams() const { return seams_; }

  // The dock watch's wake-up: one pending wake-up, fired by dock_close and
  // at the end of every hand-over.
  [[nodiscard]] WakeSignal& watch_wake() { return watch_wake_; }
  // Closed when the program stops: the hand-over's waits end at once and
  // the hand-over fails with the shutdown sentence.
  [[nodiscard]] WakeSignal& stopping() { return stopping_; }

  // What a closure posted to the main thread holds instead of the slot's
  // address: the main loop may run it after the slot's owner is gone.
  [[nodiscard]] Lifeline<DockSlot>::Ref life() const { return life_.ref(); }

 private:
  Guarded<DockState> state_;
  std::shared_ptr<BookingWindowReader> reader_;
  DockWindowHost* host_;
  DockSeams seams_;
  WakeSignal watch_wake_;
  WakeSignal stopping_;
  // Last, so that it ends first: a posted closure running now finishes
  // before any member goes.
  Lifeline<DockSlot> life_{this};
};

// ---- the dock's operations; any thread, no lock held ----

// The height rule: the window's height in logical pixels for `state` with
// `kept` files in the trip; none while no order is shown.
[[nodiscard]] std::optional<double> dock_window_height(const DockState& state, std::size_t kept);

// Main thread. Looks the dock window up, building it when missing (a
// failure is logged ERROR "dock: window not built ({})" and nothing else
// happens; the next dock_height tries again), then hands it to the reader's
// placement with the order's geometry, the open flag, the open list's width
// and `height` (logical pixels), both in device pixels at the window's
// scale (1.0 when it cannot be read). Without a window host: nothing.
void create_dock_window(DockSlot& dock, const ShownVorgang& shown, double height, bool open);

// Main thread. Hides the dock window when it exists: the order it stood in
// is gone. Without a window host: nothing.
void hide_dock_window(DockSlot& dock);

// Computes the height and posts create_dock_window with a copy of the shown
// order to the main thread. Nothing while no order is shown.
void dock_height(Core& core, DockSlot& dock);

// The view now: the trip's files, then the dock's state.
[[nodiscard]] DockView build_dock_state(Core& core, DockSlot& dock);

// "dock" with the view to the dock window alone.
void emit_dock_state(Core& core, DockSlot& dock);

// The commands' bodies (answered inline by the dispatcher).
void dock_open(Core& core, DockSlot& dock);
void dock_close(Core& core, DockSlot& dock);
void dock_fit(Core& core, DockSlot& dock, double height);

// The customer's e-mail address was set for `trip` (set_trip_email): a
// result showing that trip takes it over, then the window and the page
// follow (the address form goes); a result of another trip, or none,
// changes nothing.
void dock_trip_updated(Core& core, DockSlot& dock, const Trip& trip);

// The dock's part of every change of the trip (CoreEvents::refresh_dock,
// after save_booking released the booking lock): with an order shown the
// measured height is forgotten; a failure is cleared once no file of the
// trip is refused; then the height rule (a window only with an order shown)
// and the "dock" event.
void dock_after_booking_change(Core& core, DockSlot& dock, bool any_refused);

}  // namespace tessaro
