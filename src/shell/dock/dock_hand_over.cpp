/*
 * Brings the ticked documents of the shown order into the trip and, for a send, transfers the
 * whole trip. dock_hand_over tests and sets the phase under one dock lock, then gives a task its
 * own copies of the order and the chosen documents. There hand_over_documents runs
 * open_vorgang_documents, then send_booking if nothing failed, and passes the outcome to
 * finish_hand_over. The phase is what keeps a second hand-over out, so each path past the phase
 * change has to reach finish_hand_over. Waiting is done by polling through pause, which also
 * notices that the program is stopping.
 */
#include "shell/dock/dock_hand_over.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/core.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"
#include "pipeline/intake/intake.hpp"
#include "pipeline/trip/trip.hpp"
#include "pipeline/trip/trip_intake.hpp"
#include "pipeline/trip/trip_transfer.hpp"
#include "runtime/permit.hpp"
#include "runtime/text.hpp"
#include "shell/dock/dock_names.hpp"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

// How a keep or a send ended: a failure's sentence, or (a send) its result.
struct HandOverEnd {
  // Decides the outcome: finish_hand_over uses the result only when this is empty. After a keep
  // that went well both fields are empty.
  std::optional<std::string> failure;
  std::optional<DockResult> result;
};

// Waits `d` on the core's clock. False when the program is stopping: the
// hand-over gives up at once.
bool pause(DockSlot& dock, Millis d) {
  (void)dock.stopping().wait_for(d);
  // The wait's own result is dropped; the state of the signal decides, whether it was closed
  // before or during the wait.
  return !dock.stopping().is_closed();
}

// A file that stat cannot read counts as 0 bytes, which await_opened_file takes as not written
// yet, so a file that vanishes after the search does not end the wait by itself.
std::uint64_t size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// A seam, when set, replaces the whole call, so callers go through here and not straight to
// add_files_to_booking.
Result<BookingView> add_files(Core& core, DockSlot& dock, const std::vector<fs::path>& paths) {
  const auto& seam = dock.seams().add_files;
  return seam ? seam(core, paths) : add_files_to_booking(core, paths);
}

Result<BookingView> confirm(Core& core, DockSlot& dock) {
  const auto& seam = dock.seams().confirm;
  return seam ? seam(core) : confirm_booking(core);
}

std::string capitalized(std::string_view word) {
  std::string out(word);
  // The cast is needed because toupper is undefined for negative values, which bytes from 0x80 up
  // have where char is signed.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The first refused file of the trip stops the keep or send, also one kept
// from an earlier order: the office removes it or takes it anyway.
std::optional<std::string> refused_file_sentence(Core& core) {
  std::optional<BookingFile> refused;
  {
    // The file is copied out so that the sentence is put together after the booking lock is
    // released.
    BookingLock trip = lock_booking(core);
    const auto it = std::find_if(trip->files.begin(), trip->files.end(),
                                 [](const BookingFile& f) { return f.state == BookingFileState::Refused; });
    if (it != trip->files.end()) refused = *it;
  }
  if (!refused) return std::nullopt;
  const std::string name = strip_pdf_suffix(refused->file_name);
  if (refused->overridable) return fmt::format(fmt::runtime(dock_sentence::kNotTravelOverridable), name);
  // "Rechnung.pdf" without a message of its own gives „Rechnung“: Das ist keine Reiseunterlage.
  return fmt::format(fmt::runtime(dock_sentence::kRefusedFile), name,
                     refused->message.value_or(std::string(dock_sentence::kNoTravelDocument)));
}

// Waits for the booking program to write the file of `document`, opened at
// `since_millis`: a file counts once it is not empty and its size holds
// still over the settle wait. None when it did not come within `wait`.
std::optional<fs::path> await_opened_file(Core& core, DockSlot& dock, const VorgangDocument& document,
                                          std::int64_t since_millis, Millis wait, bool& stopping) {
  // The deadline is tested after a search, so even a wait of zero gets one search unless the
  // program stops, and a file found just before the deadline may still settle. The call can
  // therefore outlast `wait` by a poll, a search and a settle wait.
  const Instant deadline = core.clock().now() + wait;
  while (true) {
    if (!pause(dock, kDockPollPeriod)) {
      stopping = true;
      return std::nullopt;
    }
    if (auto found = find_opened_document(core, dock, document, since_millis)) {
      const std::uint64_t first = size_of(*found);
      if (!pause(dock, kDockSettleWait)) {
        stopping = true;
        return std::nullopt;
      }
      // Sizes of 40000 and then 52000 bytes send the loop round again; 52000 twice, 400 ms apart,
      // returns the file. Each round searches afresh, so a newer file of the same name takes over.
      if (first != 0 && size_of(*found) == first) return found;
    }
    if (core.clock().now() > deadline) return std::nullopt;
  }
}

HandOverEnd send_booking(Core& core, DockSlot& dock) {
  std::uint64_t ready = 0;
  {
    BookingLock trip = lock_booking(core);
    // Counted before the confirmation, because a transfer that went well leaves the trip without
    // files and a later count would give 0. Two Ready files and one Sent file give 3.
    ready = static_cast<std::uint64_t>(std::count_if(trip->files.begin(), trip->files.end(), [](const BookingFile& f) {
      return f.state == BookingFileState::Ready || f.state == BookingFileState::Sent;
    }));
  }
  // So that a result found afterwards is this transfer's.
  lock_booking(core)->last_result.reset();
  Result<BookingView> confirmed = confirm(core, dock);
  if (!confirmed) {
    // An error without a sentence would leave the office with an empty message, so the general one
    // stands in.
    const std::string& sentence = confirmed.error().sentence;
    return {sentence.empty() ? std::string(dock_sentence::kHandOverFailed) : sentence, std::nullopt};
  }
  const Instant deadline = core.clock().now() + kDockTransferDeadline;
  // The lock is a temporary of the condition and is gone before the body runs, so the transfer can
  // take it while this task pauses.
  while (lock_booking(core)->sending) {
    if (core.clock().now() > deadline) return {std::string(dock_sentence::kHandOverFailed), std::nullopt};
    if (!pause(dock, kDockPollPeriod)) return {std::string(kShuttingDownSentence), std::nullopt};
  }
  BookingLock trip = lock_booking(core);
  if (trip->error) return {*trip->error, std::nullopt};
  // Success needs both a result and an emptied trip. Since the old result was cleared before the
  // confirmation, a missing one means that this transfer brought none.
  if (!trip->last_result || !trip->files.empty()) return {std::string(dock_sentence::kHandOverFailed), std::nullopt};
  const BookingResult& last = *trip->last_result;
  // `last` refers into the locked trip; the values are copied into the return value before `trip`
  // lets go of the lock.
  return {std::nullopt, DockResult{last.status, last.trip, last.draft_id, last.message, ready}};
}

// The dock after the hand-over: its state, the log line, the window, the
// page, and the dock watch woken to look at the booking program again.
void finish_hand_over(Core& core, DockSlot& dock, HandOverMode mode, const ShownVorgang& order,
                      const std::vector<VorgangDocument>& chosen, const HandOverEnd& end) {
  {
    auto state = dock.lock();
    // This is all a successful keep needs, as dock_hand_over has already closed the list; a
    // failure or a sent trip opens it again.
    state->phase = DockPhase::Idle;
    if (end.failure) {
      state->phase = DockPhase::Failed;
      state->message = end.failure;
      state->open = true;  // the list shows the sentence above the documents
    } else if (mode == HandOverMode::Send) {
      for (const VorgangDocument& d : chosen) {
        // Notes just the documents ticked for this send. Files kept from earlier orders are not
        // noted here, though the result's document count includes them.
        state->handed_over.emplace(order.auftrag, normalize_document_name(d.description));
      }
      state->result = end.result;
      state->open = true;
    }
  }
  if (end.failure) {
    log_info(kDockTarget, "dock: {} documents of a Vorgang not {}", chosen.size(),
             mode == HandOverMode::Keep ? "kept" : "handed over");
  } else if (mode == HandOverMode::Keep) {
    log_info(kDockTarget, "dock: {} documents of a Vorgang kept for the trip", chosen.size());
  } else {
    log_info(kDockTarget, "dock: {} documents handed over as one trip ({})", end.result ? end.result->documents : 0,
             capitalized(end.result ? json_enum_name(end.result->status) : "failed"));
  }
  dock_height(core, dock);
  emit_dock_state(core, dock);
  // Comes after the phase has changed, because the dock watch skips its rounds while the phase is
  // collecting or sending.
  dock.watch_wake().notify();
}

bool any_unrefused_file(Core& core) {
  // Files still under check count too, since open_vorgang_documents waits for them before the
  // send.
  BookingLock trip = lock_booking(core);
  return std::any_of(trip->files.begin(), trip->files.end(),
                     [](const BookingFile& f) { return f.state != BookingFileState::Refused; });
}

}  // namespace

std::optional<std::string> dock_keep(Core& core, DockSlot& dock, const std::vector<std::string>& descriptions) {
  if (descriptions.empty()) return std::string(dock_sentence::kChooseOne);
  return dock_hand_over(core, dock, descriptions, HandOverMode::Keep);
}

std::optional<std::string> dock_send(Core& core, DockSlot& dock, const std::vector<std::string>& descriptions) {
  // With nothing ticked the files kept before go as they are.
  if (descriptions.empty() && !any_unrefused_file(core)) return std::string(dock_sentence::kChooseOne);
  return dock_hand_over(core, dock, descriptions, HandOverMode::Send);
}

std::optional<std::string> dock_hand_over(Core& core, DockSlot& dock, const std::vector<std::string>& descriptions,
                                          HandOverMode mode) {
  ShownVorgang order;
  {
    auto state = dock.lock();
    if (!state->shown) return std::string(dock_sentence::kNotInView);
    // The caller gets the same answer as for a start. The test and the phase change below share
    // one lock, so two commands cannot both pass.
    if (state->phase == DockPhase::Collecting || state->phase == DockPhase::Sending) return std::nullopt;
    order = *state->shown;
    state->phase = mode == HandOverMode::Keep ? DockPhase::Collecting : DockPhase::Sending;
    state->message.reset();
    state->result.reset();
    state->open = false;
    state->fitted_height.reset();
  }
  // May be empty, as for a send with nothing ticked; the task then goes straight to waiting for
  // the checks of the files already in the trip.
  std::vector<VorgangDocument> chosen = next_chosen_document(order.documents, descriptions);
  // The window turns into the busy button.
  dock_height(core, dock);
  emit_dock_state(core, dock);

  // The core's task pool is joined while the dock's owner still exists.
  Core* c = &core;
  DockSlot* d = &dock;
  // The order and the documents are captured by value, because this function can return while the
  // task is still running.
  auto task = [c, d, mode, order, chosen] { hand_over_documents(*c, *d, mode, order, chosen); };
  const auto& start = dock.seams().start_task;
  const bool started = start ? start(task) : core.tasks().spawn(task);
  // Without this the phase would stay busy and the test above would turn away every later
  // hand-over. The sentence reaches the page through the dock's state, not through the return
  // value.
  if (!started) finish_hand_over(core, dock, mode, order, chosen, {std::string(kShuttingDownSentence), std::nullopt});
  return std::nullopt;
}

std::vector<VorgangDocument> next_chosen_document(const std::vector<VorgangDocument>& documents,
                                                  const std::vector<std::string>& descriptions) {
  // The set makes the order and repeats of the ticks irrelevant. With documents "Rechnung",
  // "Ticket", "Rechnung", a tick of "<b>Rechnung</b>" picks the first and the third.
  std::set<std::string> wanted;
  for (const std::string& d : descriptions) wanted.insert(normalize_document_name(d));
  std::vector<VorgangDocument> chosen;
  for (const VorgangDocument& doc : documents) {
    if (wanted.contains(normalize_document_name(doc.description))) chosen.push_back(doc);
  }
  return chosen;
}

void hand_over_documents(Core& core, DockSlot& dock, HandOverMode mode, const ShownVorgang& order,
                         const std::vector<VorgangDocument>& chosen) {
  HandOverEnd end{open_vorgang_documents(core, dock, order, chosen), std::nullopt};
  // A failed fetch ends a send here, so the trip is not confirmed with some of its documents
  // missing.
  if (mode == HandOverMode::Send && !end.failure) end = send_booking(core, dock);
  finish_hand_over(core, dock, mode, order, chosen, end);
}

std::optional<std::string> open_vorgang_documents(Core& core, DockSlot& dock, const ShownVorgang& order,
                                                  const std::vector<VorgangDocument>& chosen) {
  // A copy taken under the lock, so that the loop below can scan, open and wait without holding
  // it.
  const std::vector<BookingFile> files = clone_booking_files(lock_booking(core)->files);
  std::vector<fs::path> paths;
  bool opened = false;
  for (const VorgangDocument& document : chosen) {
    // The file's state does not matter here: a refused one is not fetched again, but
    // refused_file_sentence still reports it at the end.
    if (booking_has_document_named(document.description, files)) continue;
    // Opened lately in the booking program, and its file is still there.
    if (auto found = find_opened_document(core, dock, document, std::nullopt)) {
      paths.push_back(std::move(*found));
      continue;
    }
    // Taken before the document is opened, so that a file written during the call counts as new.
    // It is wall time because it is compared with file modification times.
    const std::int64_t since = core.clock().wall_millis();
    const std::optional<Millis> wait =
        dock.reader().open_document(core.window_reads(), order.auftrag, document.description);
    // Returns before add_files, so no file of this run has reached the trip yet. On another try,
    // documents opened until now can be picked up by the search above.
    if (!wait) return std::string(dock_sentence::kDocumentNotInView);
    bool stopping = false;
    auto found = await_opened_file(core, dock, document, since, *wait, stopping);
    if (stopping) return std::string(kShuttingDownSentence);
    if (!found) return std::string(dock_sentence::kNotOpened);
    paths.push_back(std::move(*found));
    opened = true;
  }
  // Called once for the run, and only if the reader itself opened a document; files found by the
  // first search do not count.
  if (opened) dock.reader().documents_opened(order.geometry.window);
  if (!paths.empty()) {
    Result<BookingView> added = add_files(core, dock, paths);
    if (!added) return added.error().sentence;
  }
  // Also with nothing fetched: files kept before may still be under check.
  const Instant deadline = core.clock().now() + kDockCheckingDeadline;
  while (any_file_in(*lock_booking(core), BookingFileState::Checking)) {
    if (core.clock().now() > deadline) return std::string(dock_sentence::kNotChecked);
    if (!pause(dock, kDockPollPeriod)) return std::string(kShuttingDownSentence);
  }
  return refused_file_sentence(core);
}

std::optional<fs::path> find_opened_document(Core& core, DockSlot& dock, const VorgangDocument& document,
                                             std::optional<std::int64_t> since_millis) {
  const RecentPdfScan& scan = dock.seams().scan;
  if (!scan) return std::nullopt;
  const std::vector<RecentPdf> candidates = scan(core, core.clock().wall_millis());
  const RecentPdf* best = nullptr;
  for (const RecentPdf& candidate : candidates) {
    // Milliseconds are brought to nanoseconds: a start of 2000 ms is 2000000000 ns, so a file
    // modified at 1999999999 is passed over and one at exactly 2000000000 stays.
    if (since_millis && candidate.modified_ns < *since_millis * 1'000'000) continue;
    if (!same_document_name(document.description, utf8_lossy(candidate.path.filename().native()))) continue;
    // With equal times the later candidate wins.
    if (best == nullptr || candidate.modified_ns >= best->modified_ns) best = &candidate;
  }
  if (best == nullptr) return std::nullopt;
  // `best` points into the local candidates, so the path is returned as a copy.
  return best->path;
}

}  // namespace tessaro
