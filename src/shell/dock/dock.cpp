/*
 * Turns the guarded dock state and the trip's files into two results: a window height posted to
 * the main thread, and a JSON view emitted to the dock page. An operation changes DockState inside
 * a short lock scope, leaves it, then calls dock_height and, dock_fit apart, emit_dock_state. Both
 * of these lock again, so they show the state as it is when they read it. Files of the trip are
 * copied or counted first, under the booking lock, because DockSlot::lock must not be entered with
 * that lock held.
 */
#include "shell/dock/dock.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "core/core.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"
#include "platform/shell.hpp"
#include "shell/commands/activity_commands.hpp"
#include "shell/dock/dock_names.hpp"
#include "shell/dock/dock_window.hpp"

namespace tessaro {

namespace {

OrderedJson document_json(const DockDocument& d) {
  OrderedJson o = OrderedJson::object();
  o["description"] = d.description;
  o["kind"] = d.kind;
  o["number"] = d.number;
  o["created"] = d.created;
  o["chosen"] = d.chosen;
  o["sent"] = d.sent;
  o["kept"] = d.kept;
  return o;
}

OrderedJson kept_json(const DockKeptFile& k) {
  OrderedJson o = OrderedJson::object();
  o["id"] = k.id;
  o["name"] = k.name;
  o["state"] = std::string(json_enum_name(k.state));
  o["message"] = JsonCodec<std::optional<std::string>>::write(k.message);
  o["overridable"] = k.overridable;
  return o;
}

OrderedJson result_json(const DockResult& r) {
  OrderedJson o = OrderedJson::object();
  o["status"] = std::string(json_enum_name(r.status));
  o["trip"] = JsonCodec<std::optional<Trip>>::write(r.trip);
  o["draftId"] = JsonCodec<std::optional<std::string>>::write(r.draft_id);
  o["message"] = r.message;
  o["documents"] = r.documents;
  return o;
}

std::size_t booking_file_count(Core& core) { return lock_booking(core)->files.size(); }

// The lock is a temporary that lives until the copy is made, so callers can walk the files and
// then take the dock lock.
std::vector<BookingFile> booking_files(Core& core) { return clone_booking_files(lock_booking(core)->files); }

}  // namespace

std::string_view dock_phase_name(DockPhase phase) {
  switch (phase) {
    case DockPhase::Idle: return "idle";
    case DockPhase::Collecting: return "collecting";
    case DockPhase::Sending: return "sending";
    case DockPhase::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can
  // still warn when a new phase has no case.
  return "idle";
}

std::string dock_view_json(const DockView& view) {
  OrderedJson o = OrderedJson::object();
  o["auftrag"] = view.auftrag;
  OrderedJson documents = OrderedJson::array();
  for (const auto& d : view.documents) documents.push_back(document_json(d));
  o["documents"] = std::move(documents);
  OrderedJson kept = OrderedJson::array();
  for (const auto& k : view.kept) kept.push_back(kept_json(k));
  o["kept"] = std::move(kept);
  o["open"] = view.open;
  o["phase"] = std::string(dock_phase_name(view.phase));
  o["message"] = JsonCodec<std::optional<std::string>>::write(view.message);
  o["result"] = view.result ? result_json(*view.result) : OrderedJson(nullptr);
  return dump_compact(o);
}

DockSlot::DockSlot(Clock& clock, std::shared_ptr<BookingWindowReader> reader, DockWindowHost* host, DockSeams seams)
    : reader_(std::move(reader)), host_(host), seams_(std::move(seams)), watch_wake_(clock), stopping_(clock) {}

Guarded<DockState>::Lock DockSlot::lock() {
  assert(!booking_lock_held_here() && "the booking lock and the dock lock are never held together");
  return state_.lock();
}

// A result replaces the list, so `kept` and the fitted height then play no part: 104 + 64 + 68 =
// 236, or 328 with the address form. The open flag is not consulted here; it travels beside the
// height to the placement.
std::optional<double> dock_window_height(const DockState& state, std::size_t kept) {
  using namespace dock_measure;
  if (!state.shown) return std::nullopt;
  double middle = 0;
  if (state.result) {
    // The address form shows only when the portal said the trip has none;
    // a trip it said nothing about gets no form.
    const bool wants_address = state.result->trip && state.result->trip->has_email == false;
    middle = wants_address ? kResultWithAddress : kResult;
  } else {
    const auto d = static_cast<double>(state.shown->documents.size());
    const auto k = static_cast<double>(kept);
    // Two documents and one kept file give 68 + 3 * 56 = 236. With neither, the "no documents"
    // line still takes one row, 56.
    const double list = state.fitted_height.value_or((kept > 0 ? kHeadings : 0.0) +
                                                     kRow * (k + d + (state.shown->documents.empty() ? 1.0 : 0.0)));
    // The failure sentence is added after the cap, so it takes no room from the list: a list of
    // 516 becomes 392, and 484 with the sentence.
    middle = std::min(list, kListMax);
    if (state.phase == DockPhase::Failed && state.message) middle += kFailure;
  }
  return middle + kHead + kFoot;
}

void create_dock_window(DockSlot& dock, const ShownVorgang& shown, double height, bool open) {
  if (dock.host() == nullptr) return;
  Result<DockWindow*> window = dock.host()->find_or_build(DockWindowSpec{});
  if (!window) {
    log_error(kDockTarget, "dock: window not built ({})", window.error().detail);
    return;
  }
  DockWindow& built = **window;
  const double scale = built.scale_factor().value_or(1.0);
  dock.reader().place_dock_window(built, shown.geometry, open, device_pixels(dock_measure::kPanelWidth, scale),
                                  device_pixels(height, scale));
}

void hide_dock_window(DockSlot& dock) {
  if (dock.host() == nullptr) return;
  dock.host()->hide(kDockWindow);
}

void dock_height(Core& core, DockSlot& dock) {
  const std::size_t kept = booking_file_count(core);
  std::optional<ShownVorgang> shown;
  double height = 0;
  bool open = false;
  {
    // Height, order and open flag are read under one lock, so the posted placement never mixes two
    // states.
    auto state = dock.lock();
    const auto h = dock_window_height(*state, kept);
    if (!h) return;
    height = *h;
    shown = state->shown;
    open = state->open;
  }
  // The closure owns copies, so the main thread places the window without taking the dock lock.
  core.shell().post_to_main([life = dock.life(), shown = std::move(*shown), height, open] {
    (void)life.run([&](DockSlot& d) { create_dock_window(d, shown, height, open); });
  });
}

// The files and the dock state are two separate snapshots. A trip change between them appears only
// in the next view built.
DockView build_dock_state(Core& core, DockSlot& dock) {
  const std::vector<BookingFile> files = booking_files(core);
  DockView view;
  view.kept.reserve(files.size());
  for (const BookingFile& f : files) {
    view.kept.push_back(DockKeptFile{f.id, strip_pdf_suffix(f.file_name), f.state, f.message, f.overridable});
  }
  auto state = dock.lock();
  view.open = state->open;
  view.phase = state->phase;
  view.message = state->message;
  view.result = state->result;
  if (state->shown) {
    const ShownVorgang& shown = *state->shown;
    view.auftrag = shown.auftrag;
    // A lone document of an order with nothing kept is what the office came
    // for, unless the booking program preselected something itself.
    const bool single = shown.documents.size() == 1 && files.empty() && !shown.documents.front().chosen;
    for (const VorgangDocument& doc : shown.documents) {
      DockDocument d{doc.description, doc.kind, doc.number, doc.created};
      d.kept = booking_has_document_named(doc.description, files);
      // The order number is part of the key, so the same description in another order is not
      // marked as sent. Being sent does not stop a document from being preselected.
      d.sent = state->handed_over.contains({shown.auftrag, normalize_document_name(doc.description)});
      // A kept document is never preselected, even if the booking program chose it.
      d.chosen = !d.kept && (doc.chosen || single);
      view.documents.push_back(std::move(d));
    }
  }
  return view;
}

void emit_dock_state(Core& core, DockSlot& dock) {
  // The view is complete, and both locks are released, before emit_to is called.
  core.shell().emit_to(kDockWindow, kDockEvent, dock_view_json(build_dock_state(core, dock)));
}

void dock_open(Core& core, DockSlot& dock) {
  {
    auto state = dock.lock();
    // A failed phase does not block opening, and its message stays, so the opened list still shows
    // why the last attempt stopped.
    if (!state->shown || state->phase == DockPhase::Collecting || state->phase == DockPhase::Sending) return;
    state->open = true;
    // Until the page reports a new measurement through dock_fit, the height rule falls back to its
    // estimate.
    state->fitted_height.reset();
  }
  log_info(kDockTarget, "dock: list opened");
  dock_height(core, dock);
  emit_dock_state(core, dock);
}

void dock_close(Core& core, DockSlot& dock) {
  std::optional<std::string> trip_id;
  {
    auto state = dock.lock();
    if (!state->open) return;
    // The id must be read before the result is reset below; it is used only after the lock is
    // released.
    if (state->result && state->result->trip) trip_id = state->result->trip->id;
    state->open = false;
    state->fitted_height.reset();
    state->result.reset();
    // Collecting and Sending stay as they are: closing the list does not end work under way.
    if (state->phase == DockPhase::Failed) {
      state->phase = DockPhase::Idle;
      state->message.reset();
    }
  }
  // A trip seen in the dock is no longer announced as new.
  if (trip_id) remove_seen_new_trips(core, {*trip_id});
  dock_height(core, dock);
  emit_dock_state(core, dock);
  dock.watch_wake().notify();
}

void dock_fit(Core& core, DockSlot& dock, double height) {
  // The finite check is needed for NaN, which would pass the `<= 0` comparison.
  if (!std::isfinite(height) || height <= 0) return;
  {
    auto state = dock.lock();
    if (!state->open || state->result) return;
    // std::round rounds half away from zero.
    const double h = std::round(std::min(height, dock_measure::kListMax));
    // A repeated measurement ends here, so a page that measures again after being resized causes
    // no further placement. 236.5 is stored as 237, and anything above 392 as 392.
    if (state->fitted_height == h) return;
    state->fitted_height = h;
  }
  // No event: the page shows the list it measured.
  dock_height(core, dock);
}

void dock_trip_updated(Core& core, DockSlot& dock, const Trip& trip) {
  {
    auto state = dock.lock();
    // A result that shows another trip (or none) keeps the window as it is.
    if (!state->result || !state->result->trip || state->result->trip->id != trip.id) return;
    // The whole trip is replaced, so once has_email is no longer false the height drops from 328
    // to 236.
    state->result->trip = trip;
  }
  dock_height(core, dock);
  emit_dock_state(core, dock);
}

void dock_after_booking_change(Core& core, DockSlot& dock, bool any_refused) {
  {
    auto state = dock.lock();
    // The number of kept rows may have changed, which makes the page's old measurement unusable.
    if (state->shown) state->fitted_height.reset();
    // Removing or taking anyway the refused file that stopped a keep or a
    // send clears the stop.
    if (!any_refused && state->phase == DockPhase::Failed) {
      state->phase = DockPhase::Idle;
      state->message.reset();
    }
  }
  // Without a shown order the height rule gives no window, but the page
  // still hears of the trip's change.
  dock_height(core, dock);
  emit_dock_state(core, dock);
}

}  // namespace tessaro
