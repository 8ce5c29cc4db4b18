/*
 * Changes the hand-made trip on behalf of the page and the tray. A change follows one path: check
 * and edit under the booking lock, let the lock go at the end of the block, save, then read a
 * fresh view for the reply. Refusals return from inside the block before anything is edited, so
 * they neither change nor save the trip. The dialog path instead waits for an answer from the main
 * thread and hands the chosen paths to the intake.
 */
#include "shell/commands/booking_commands.hpp"

#include <memory>
#include <utility>

#include "core/core.hpp"
#include "pipeline/trip/trip_transfer.hpp"
#include "runtime/channel.hpp"
#include "shell/commands/commands.hpp"
#include "shell/commands/dialog_answer.hpp"
#include "shell/commands/recent_documents.hpp"

namespace tessaro {
namespace {

Error refusal(std::string_view sentence) { return Error{ErrorKind::Invalid, std::string(sentence), {}}; }

// Only the error's sentence reaches the page; its kind is dropped here.
CommandOutcome view_outcome(const Result<BookingView>& view) {
  if (!view) return CommandOutcome::refuse(view.error().sentence);
  return CommandOutcome::reply(booking_view_json(*view));
}

// The folder of the newest recent document, or "" for the dialog's own
// choice. The scan lists folders, so it runs on the blocking pool.
std::string dialog_start_folder(Core& core) {
  // The folders are copied into the closure, so the pool's job doesn't depend on this frame. The
  // caller still blocks in recv() until the scan is done, and a failed scan counts the same as an
  // empty one.
  const std::vector<std::filesystem::path> folders = recent_document_folders(core.sources());
  const std::int64_t now = now_millis(core);
  auto scan = core.blocking().submit([folders, now] { return scan_recent_documents(folders, now); });
  Result<std::vector<RecentCandidate>> candidates = scan.recv();
  if (!candidates || candidates->empty()) return {};
  return candidates->front().path.parent_path().string();
}

}  // namespace

Result<BookingView> booking_remove(Core& core, std::string_view id) {
  {
    // The block ends the lock before save_booking, which takes it itself and would otherwise wait
    // on its own caller.
    BookingLock trip = lock_booking(core);
    if (trip->sending) return refusal(kBookingSendingSentence);
    // An id that matches nothing still goes on to clear the error and save.
    std::erase_if(trip->files, [&](const BookingFile& f) { return f.id == id; });
    trip->error.reset();
  }
  // The copy of a removed document goes with this save's tidying (or the
  // first one after the last check ends).
  save_booking(core);
  return booking_view(core);
}

Result<BookingView> booking_take_anyway(Core& core, std::string_view id, const BookingIntakeOptions& options) {
  // Copies that outlive the lock: once it is released, another thread may change the file list and
  // leave `file` dangling.
  std::string file_id;
  std::filesystem::path source;
  {
    BookingLock trip = lock_booking(core);
    if (trip->sending) return refusal(kBookingSendingSentence);
    BookingFile* file = nullptr;
    for (BookingFile& f : trip->files) {
      // The state test also stops a repeat: after the first call the file is Checking, so a second
      // call for the same id finds no match unless another refused file shares it.
      if (f.id == id && f.state == BookingFileState::Refused && f.overridable) {
        file = &f;
        break;
      }
    }
    if (file == nullptr) return refusal(kCannotTakeAnywaySentence);
    if (!file->source) return refusal(booking_sentence::kNotFound);
    // Set under the same lock as the test above, so two callers can't both start a check of this
    // file.
    file->state = BookingFileState::Checking;
    file->message.reset();
    trip->error.reset();
    file_id = file->id;
    source = std::filesystem::path(*file->source);
  }
  save_booking(core);
  spawn_take_anyway(core, std::move(file_id), std::move(source), options);
  return booking_view(core);
}

Result<BookingView> pick_documents_for_booking(Core& core, const BookingIntakeOptions& options) {
  if (!is_paired(core)) return refusal(kNotPairedSentence);
  // Comes after the pairing check, so an unpaired program doesn't scan folders for a dialog it
  // won't show.
  std::string start = dialog_start_folder(core);

  // The dialog answers on the main thread; this task waits for it. A
  // closure the shell drops unrun destroys the sender, which ends the wait
  // as cancelled.
  auto [sender, receiver] = OneShot<std::vector<std::string>>::create(core.clock());
  // Shared ownership lets the callback be copied while all its copies refer to the one sender.
  auto shared_sender = std::make_shared<OneShotSender<std::vector<std::string>>>(std::move(sender));
  core.shell().pick_pdf_files(
      std::string(kPickDocumentsTitle), std::move(start),
      [shared_sender](std::vector<std::string> files) { (void)shared_sender->send(std::move(files)); });
  // Gives up this function's share, leaving the callback as the only owner. If it were kept,
  // dropping the callback unrun would not destroy the sender, and recv() below would wait on.
  shared_sender.reset();
  Result<std::vector<std::string>> answer = receiver.recv();
  if (!answer || answer->empty()) return booking_view(core);

  std::vector<std::filesystem::path> paths;
  paths.reserve(answer->size());
  for (const std::string& entry : *answer) {
    // Entries that yield no path are left out and the rest keep their order: three entries with
    // one unusable pass on two paths.
    if (auto path = dialog_answer_path(entry)) paths.push_back(std::move(*path));
  }
  return add_files_to_booking(core, paths, options);
}

void pick_documents_from_tray(Core& core, const BookingIntakeOptions& options) {
  const Result<BookingView> picked = pick_documents_for_booking(core, options);
  // Sent on success as well, with nullopt in place of a sentence, so the page is shown either way.
  emit_show_booking(core.shell(), picked ? std::nullopt : std::optional<std::string>(picked.error().sentence));
}

void register_booking_commands(CommandTable& table, BookingCommandOptions options) {
  // The handlers run after this function has returned, so those that need the options share
  // ownership of one constant copy instead of referring to the parameter.
  auto shared = std::make_shared<const BookingCommandOptions>(std::move(options));

  table.add({"get_booking", RunOn::Task, {}, [](Core& core, const CommandArgs&) {
               return CommandOutcome::reply(booking_view_json(booking_view(core)));
             }});
  table.add({"booking_add", RunOn::Task, {{"paths", ArgKind::Texts}}, [shared](Core& core, const CommandArgs& args) {
               // Unfiltered and in their order: the check of each file
               // refuses what is no PDF or not there.
               const std::vector<std::string>& texts = args.texts("paths");
               std::vector<std::filesystem::path> paths(texts.begin(), texts.end());
               return view_outcome(add_files_to_booking(core, paths, shared->intake));
             }});
  // Must not run on the main thread: the dialog answers there, and waiting for it on that thread
  // would block the answer.
  table.add({"booking_pick", RunOn::Task, {}, [shared](Core& core, const CommandArgs&) {
               return view_outcome(pick_documents_for_booking(core, shared->intake));
             }});
  table.add({"booking_remove", RunOn::Task, {{"id", ArgKind::Text}}, [](Core& core, const CommandArgs& args) {
               return view_outcome(booking_remove(core, args.text("id")));
             }});
  table.add(
      {"booking_take_anyway", RunOn::Task, {{"id", ArgKind::Text}}, [shared](Core& core, const CommandArgs& args) {
         return view_outcome(booking_take_anyway(core, args.text("id"), shared->intake));
       }});
  table.add({"booking_discard", RunOn::Task, {}, [](Core& core, const CommandArgs&) {
               return view_outcome(booking_discard(core));
             }});
  table.add({"booking_confirm", RunOn::Task, {}, [](Core& core, const CommandArgs&) {
               return view_outcome(confirm_booking(core));
             }});
}

}  // namespace tessaro
