// The intake: takes one settled PDF of a watched folder in, or drops it.
//
//   spawn_intake(core, path, DocumentOrigin::Downloads);  // from the settle loop
//
// Checks, in this order: an intake permit; the booking program's window read
// (myjack-temp only); paired, not paused, automatic import on; the file's
// direct parent is a switched-on watched folder; a file below the system's
// temporary folder is reached through no link and belongs, with every
// folder on the way below it, to this user, and one in a watched folder
// that others may write into is no link and belongs to this user
// (temp_folder.hpp); 1,024 bytes <= size <= maxFileBytes;
// "%PDF-" in the first 1,024 bytes; the SHA-256 neither seen nor recently
// refused nor being taken in by another intake. Then the working copy in
// "work", the list-by-name rule, the text worker and recognition decide:
//
//   accepted  "outbox/{sha256}.pdf", a QueueItem with its queued ActivityItem,
//             the upload worker woken, the state published;
//   refused   a SkippedItem and "skipped", the key among the recently refused;
//   dropped   nothing recorded; one debug line ("skipped a file: {}"), which
//             the log does not write.
//
// Locks: the Store lock, the lock of `recently_refused` and that of
// `window_reads` (core/window_reads.hpp) are each held only for a moment,
// never two at once and never across a file operation, the window read's
// wait or the text worker.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/window_reads.hpp"
#include "pipeline/intake/extract_text.hpp"
#include "pipeline/intake/recognize.hpp"
#include "pipeline/intake/temp_folder.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"

namespace tessaro {

inline constexpr std::uint64_t kMinPdfBytes = 1'024;
// "%PDF-" must stand entirely within this many leading bytes.
inline constexpr std::size_t kPdfHeaderWindow = 1'024;
// How long an intake waits for a window read that is under way.
inline constexpr Millis kWindowReadWait{1'000};

// ---- window reads of the booking program (core/window_reads.hpp) ----

[[nodiscard]] std::string_view window_read_failure_name(WindowReadFailure failure);

// Any thread, no lock of the core held. Registers a read for `path`; the
// reader answers through the sender (dropping it unsent means NoAnswer).
[[nodiscard]] OneShotSender<WindowReadAnswer> register_window_read(WindowReads& reads, std::filesystem::path path,
                                                                   Clock& clock);

// Takes the entry for `path` (paths equal as same_path), if there is one.
// Holds the entries' lock only for the lookup.
[[nodiscard]] std::optional<OneShotReceiver<WindowReadAnswer>> take_window_read(WindowReads& reads,
                                                                                const std::filesystem::path& path);

// ---- the intake ----

// Reads a PDF's text; called on the intake's own task thread with the
// working copy and the "work" folder for its output file, no lock held. It
// may block for as long as the text worker runs.
using TextExtractor =
    std::function<ExtractOutcome(const std::filesystem::path& pdf, const std::filesystem::path& work_dir)>;

// The text worker in a child process of this program (extract_text_in_child).
[[nodiscard]] TextExtractor child_text_extractor();

struct IntakeOptions {
  TextExtractor extract = child_text_extractor();
  // Test aid: called between the size check and the read, with the path.
  // Empty in the program.
  std::function<void(const std::filesystem::path&)> before_read;
  // Where the system's temporary folder is and whose files are the user's.
  TempFolderRules temp_folder = TempFolderRules::of_this_process();
  // With it the run does not wait for its changes to reach the disk: what
  // must follow them (the events, the state, the upload worker's wake-up)
  // is handed to it, and the run ends once its permit is back, so that its
  // thread takes the next file meanwhile. Without it (none) the run waits
  // for its batch and does those steps itself before it returns.
  AfterDisk* after_disk = nullptr;
};

// How a run ended. The settle loop ignores it; it exists for the tests and
// for the debug line.
enum class IntakeEnd {
  Closed,    // the permits are closed: the program is ending
  Dropped,   // a check or a failure; `text` says which
  Refused,   // recognition (or the list-by-name rule) turned it away
  Accepted,  // queued for upload
};

struct IntakeOutcome {
  IntakeEnd end = IntakeEnd::Dropped;
  std::string text;                // Dropped: the check's or the failure's text
  std::optional<Refusal> refusal;  // Refused: reason and kind
  std::string key;                 // the SHA-256, once known
  // Dropped by a failure that may pass (is_transient_file_error) on the
  // open, read or rename of the file or its working copy: worth another try.
  bool transient = false;
};

// EIO, EAGAIN, EINTR, EMFILE, ENFILE and ENOSPC: a disk, a share or a
// system limit that may recover, where the file itself is fine.
[[nodiscard]] bool is_transient_file_error(int err);

// An intake task (an intake thread of the settle loop, or core.tasks()):
// blocks for a permit, for its file work and for the text worker; never
// call it on the main thread.
// Holds an intake permit from its start until the text is read (or the run
// ends before), and counts in the busy count from the permit to its end, on
// every path. Its changes of the Store go to disk in the Store's batches;
// it waits for them once, at its end, with the permit already given back,
// or leaves that wait to `options.after_disk`. Either way the queued
// document's entry and the state are announced, and the upload worker
// woken, only once queue.json holding the document is on disk; the run
// counts in the busy count until then.
IntakeOutcome intake_file(Core& core, const std::filesystem::path& path, DocumentOrigin origin,
                          const IntakeOptions& options = {});

// Any thread (the settle loop's task): starts intake_file on core.tasks() and
// returns at once. The core's pool joins the task before the core goes.
void spawn_intake(Core& core, std::filesystem::path path, DocumentOrigin origin, IntakeOptions options = {});

// ---- helpers; any thread ----

// The label of the first watched folder (switched on or not) whose path
// equals `folder`. Takes the Store lock; the caller must not hold it.
[[nodiscard]] std::optional<std::string> folder_label_for(Core& core, const std::filesystem::path& folder);

// Adds one to that folder's counter, making its entry when missing; nothing
// without a folder. The caller holds the Store lock and saves.
void count_folder_seen(Settings& settings, const std::optional<std::string>& folder);
void count_folder_recognized(Settings& settings, const std::optional<std::string>& folder);

// The agency's keyword lists, for recognition without the Store lock.
[[nodiscard]] Markers clone_markers(const Markers& markers);

// A modification time in ms since the epoch; 0 before the epoch.
[[nodiscard]] std::int64_t system_time_millis(const struct timespec& time);

// The log name of a reason: List, Paperwork, NotTravel, OtherAgency, Unreadable.
[[nodiscard]] std::string_view skipped_reason_log_name(SkippedReason reason);

}  // namespace tessaro
