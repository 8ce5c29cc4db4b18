// Adding files to the trip put together by hand, and the check of each one.
//
//   auto view = add_files_to_booking(core, {"/home/u/Reise/Voucher.pdf"});
//   if (!view) show(view.error().sentence);  // nothing was added
//
// Every path becomes a "checking" BookingFile at once; one detached check
// task per file then decides whether it goes with the trip:
//
//   checking stage   (counted in the busy count from its start to its end)
//     metadata, regular file, size <= maxFileBytes, the read, the PDF test,
//     the list-by-name rule; then, under one of the two intake permits, the
//     working copy in "work", the text worker and recognition;
//   storing stage    (no count, no permit)
//     the copy "booking/{sha256}.pdf" of an accepted file, then the outcome
//     written into the trip and saved.
//
// Unlike the folder intake the check never asks for the agency's marker,
// each refusal is a German sentence shown with the file, and a refusal as
// not a travel document or as unreadable may be overridden (take anyway).
//
// Locks: the Store lock twice for a moment (the size limit, the keyword
// lists) and the booking lock once (the outcome), never two at once and
// never across a file operation, the permit's wait or the text worker.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/core.hpp"
#include "core/records.hpp"
#include "pipeline/intake/intake.hpp"
#include "pipeline/trip/trip.hpp"
#include "runtime/result.hpp"

namespace tessaro {

// The refusals of a check, shown under the file.
namespace booking_sentence {
inline constexpr std::string_view kNotFound = "Die Datei wurde nicht gefunden.";
inline constexpr std::string_view kNotPdf = "Das ist keine PDF-Datei.";
// "{}": the size limit in whole MiB.
inline constexpr std::string_view kTooLarge = "Die Datei ist zu groß. Erlaubt sind höchstens {} MB.";
inline constexpr std::string_view kUnreadable = "Die Datei konnte nicht gelesen werden.";
inline constexpr std::string_view kList =
    "Das ist eine Liste aus dem Buchungsprogramm, keine Reiseunterlage. Sie wurde nicht übertragen.";
inline constexpr std::string_view kNotStored = "Die Datei konnte nicht zwischengespeichert werden.";
inline constexpr std::string_view kExtractionFailed =
    "Der Text dieser Datei ließ sich nicht lesen. Bitte legen Sie sie im Portal unter „Unterlagen ablegen“ ab.";
inline constexpr std::string_view kNoText =
    "In dieser Datei steht kein lesbarer Text. Bitte legen Sie sie im Portal unter „Unterlagen ablegen“ ab.";
inline constexpr std::string_view kPaperwork =
    "Das ist keine Reiseunterlage (Buchhaltung, Lohn, Steuer oder Bank). Sie wurde nicht übertragen.";
inline constexpr std::string_view kNotTravel =
    "Diese Datei sieht nicht nach einer Reiseunterlage aus und wurde nicht übertragen.";
// "{}": kMaxBookingFiles.
inline constexpr std::string_view kTooManyFiles = "Eine Reise nimmt höchstens {} Dateien auf.";
}  // namespace booking_sentence

// A check's refusal: the sentence and whether take anyway may override it.
struct BookingRefusal {
  std::string sentence;
  bool overridable = false;

  bool operator==(const BookingRefusal&) const = default;
};

// A check's acceptance: the bytes as read (they become the copy) and their
// SHA-256 in lower-case hex.
struct BookingAccepted {
  std::string bytes;
  std::string sha256;
};

using BookingCheck = std::variant<BookingAccepted, BookingRefusal>;

// A refusal with a fixed sentence that may not be overridden.
[[nodiscard]] BookingRefusal intake_refusal(std::string_view sentence);

struct BookingIntakeOptions {
  // Reads the working copy's text, on the check's task thread with no lock
  // held. The program's is the text worker in a child process.
  TextExtractor extract = child_text_extractor();
  // Test aid: called on the check's task thread, no lock held, after the
  // check's outcome was written into the trip and saved. Empty in the program.
  std::function<void(const std::string& file_id)> after_check;
  // Test aid: opens the file under check as ::open(path, flags) does (a
  // descriptor, or -1 with errno set). A failing one stands in for a file
  // without read permission, which root reads all the same. Empty in the
  // program: ::open.
  std::function<int(const std::filesystem::path& path, int flags)> open_for_reading;
};

// Any thread but the main thread (it saves booking.json); no lock held.
// Refuses, with the sentence in the error and nothing changed: not paired;
// the trip is being sent; more than kMaxBookingFiles files with the new
// ones (none of them is added then). Otherwise clears the trip's error,
// appends one "checking" file per path in the given order (no path is
// compared with another), saves, starts one check per new file and answers
// the view of that moment. An empty list only clears the error and saves.
// Takes the booking lock twice, never together with another lock.
[[nodiscard]] Result<BookingView> add_files_to_booking(Core& core, const std::vector<std::filesystem::path>& paths,
                                                       const BookingIntakeOptions& options = {});

// Files opened with the program (launch arguments, a second launch, the
// desktop's request to open files); CoreEvents::open_files runs it on
// core.tasks(). Any thread but the main thread: it saves booking.json. Asks
// for the main window (CoreEvents::show_main_window); once the guided setup is finished,
// adds the files and sends "show-booking" with add_files_to_booking's
// refusal, or null. No lock held by the caller.
void handle_opened_files(Core& core, const std::vector<std::filesystem::path>& paths,
                         const BookingIntakeOptions& options = {});

// The check of one file, both stages, on the calling thread: it
// blocks for its file work, an intake permit and the text worker, so
// run it on core.tasks (add_files_to_booking and spawn_take_anyway do).
// Writes its outcome into the file `file_id` of the trip, if it is still
// there, and saves; an accepted file whose SHA-256 a "ready" or "sent" file
// of the trip already has is removed instead (a "refused" file, even one
// the portal turned away with its SHA-256 kept, is nobody's twin).
// `take_anyway`: a refusal as unreadable or as not a travel document is
// overridden.
void booking_intake_task(Core& core, const std::string& file_id, const std::filesystem::path& path, bool take_anyway,
                         const BookingIntakeOptions& options = {});

// The checking stage alone: everything up to the SHA-256, with the intake
// count held throughout and the permit from before the working copy to the
// end, both given back on every path. Records the SkippedItem of a refusal
// by recognition or by the list-by-name rule. Blocks like
// booking_intake_task; no lock held by the caller.
[[nodiscard]] BookingCheck check_booking_file(Core& core, const std::filesystem::path& path, bool take_anyway,
                                              const BookingIntakeOptions& options = {});

// Any thread. Starts booking_intake_task with take anyway on core.tasks() and
// returns at once. The command has already set the file back to
// "checking" and saved; `path` is the file's source.
void spawn_take_anyway(Core& core, std::string file_id, std::filesystem::path path, BookingIntakeOptions options = {});

}  // namespace tessaro
