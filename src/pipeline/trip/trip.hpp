// The trip put together by hand ("Neue Reise"): its model under the booking
// lock, booking.json, the folder "booking" with the copies of the accepted
// documents, and the view the pages receive.
//
//   load_booking(core);                      // once, right after create_core
//   {
//     BookingLock trip = lock_booking(core);
//     trip->error.reset();
//   }
//   save_booking(core);                      // file, tidying, "booking", dock
//
// Locks: the booking lock (BookingSlot::lock) guards the whole Booking. It
// is held only for short work and for save_booking's write of booking.json
// and tidying of the booking folder; never across a request, a wait, a
// child process or a read of a document, and never together with the Store
// lock or the dock's lock. A debug build asserts when a thread takes it a
// second time.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/booking.hpp"
#include "core/json_reader.hpp"
#include "core/records.hpp"
#include "platform/shell.hpp"
#include "runtime/guarded.hpp"
#include "runtime/result.hpp"

namespace tessaro {

class Core;

// ---- the model (Booking and its lock: core/booking.hpp) ----

// The trip as the pages see it: payload of "booking" and the reply of every
// booking command.
struct BookingView {
  std::vector<BookingFile> files;
  bool sending = false;
  std::optional<std::string> error;

  bool operator==(const BookingView&) const = default;
};

inline constexpr std::size_t kMaxBookingFiles = 30;

inline constexpr std::string_view kBookingFileName = "booking.json";
inline constexpr std::string_view kBookingFolderName = "booking";

inline constexpr std::string_view kBookingEvent = "booking";
inline constexpr std::string_view kShowBookingEvent = "show-booking";

inline constexpr std::string_view kBookingSendingSentence =
    "Die Reise wird gerade übertragen. Bitte warten Sie, bis sie fertig ist.";
inline constexpr std::string_view kNotPairedSentence = "Dieser Computer ist noch nicht mit Ihrem Reisebüro verbunden.";

// ---- the booking lock ----

// The core's trip locked.
[[nodiscard]] BookingLock lock_booking(Core& core);

// ---- start-up ----

// Main thread, once, right after create_core and before any task or
// command: reads booking.json (unreadable: an empty trip, silently;
// unparsable: WARN and set aside as booking.json.bad), prunes it
// (prune_loaded_booking) and puts it into the core's slot. The pruned trip is
// not written back. Takes no lock.
void load_booking(Core& core);

// Drops what cannot go on after a restart, keeping the order of the rest:
// "checking" files always; "ready" and "sent" files without a sha256 or
// whose copy in the booking folder cannot be stat'ed. "refused" files,
// server id and error stay; `sending` false, no last result. Names the file
// gave that would be joined into a path are checked first, each failure
// logged WARN: a file whose sha256 is no document key (is_document_key) is
// dropped ("booking.json: file {n} dropped, its sha256 is not a document
// key", n counting from 1), a serverId that is no portal identifier
// (is_valid_id) is forgotten ("booking.json: serverId dropped, it is not a
// portal identifier"). No lock.
[[nodiscard]] Booking prune_loaded_booking(Booking loaded, const std::filesystem::path& data_dir);

// ---- saving ----

// Any thread but the main thread (it writes and fsyncs a file); the caller
// holds no lock. Under the booking lock: writes booking.json (a failure is
// logged "could not write booking.json: ..." and otherwise ignored), tidies
// the booking folder unless some file is "checking", takes the view.
// Without a lock: sends "booking" with the view. Then the dock refresh: the
// booking lock once more for the refused test, released before the dock
// hook runs. Never fails.
void save_booking(Core& core);

// Removes every entry of the booking folder that is not the copy
// "{sha256}.pdf" of some file of `trip`. An unlistable folder or an entry
// that cannot be removed is skipped silently. The caller holds the booking
// lock (so no check can make its file ready meanwhile) and has made sure no
// file is "checking".
void tidy_booking_folder(const std::filesystem::path& data_dir, const Booking& trip);

// "{data_dir}/booking/{name}.pdf": the copy of the file whose sha256 is `name`.
[[nodiscard]] std::filesystem::path booking_file_path(const std::filesystem::path& data_dir, std::string_view name);

// Writes `bytes` as the copy of `sha256` in the booking folder (made with
// its parents when missing): a uniquely named temporary file in that folder,
// written, fsynced, closed, renamed over "{sha256}.pdf", the folder fsynced.
// A failure removes the temporary file and leaves no file under the copy's
// name that was not there before, so a name that claims a SHA-256 always
// holds the whole document. Blocking: call it on the blocking pool. No lock.
[[nodiscard]] Result<void> write_booking_copy(const std::filesystem::path& data_dir, std::string_view sha256,
                                              std::string_view bytes);

// ---- small operations on the trip; the caller holds the booking lock ----

// Empties the files and drops server id and error; `sending` and the last
// result stay. The caller saves afterwards.
void clear_booking(Booking& trip);

[[nodiscard]] BookingView booking_snapshot(const Booking& trip);
[[nodiscard]] std::vector<BookingFile> clone_booking_files(const std::vector<BookingFile>& files);

[[nodiscard]] bool any_file_in(const Booking& trip, BookingFileState state);
// The first file with `id`, or null.
[[nodiscard]] BookingFile* find_booking_file(Booking& trip, std::string_view id);

// Takes the booking lock for the snapshot; the caller must not hold it.
[[nodiscard]] BookingView booking_view(Core& core);

// ---- JSON ----

// Compact JSON of the view: {"files":[...],"sending":false,"error":null};
// each file's "source" key left out when it has none, "message" and
// "sha256" null when absent.
[[nodiscard]] std::string booking_view_json(const BookingView& view);
void write_booking_view_json(const BookingView& view, std::string& out);

// Pretty text of booking.json for the stored part of `trip`.
[[nodiscard]] std::string booking_file_json(const Booking& trip);

// ---- events ----

// Any thread, no lock held. Logs a given refusal at INFO ("files not
// added: {}"), then sends "show-booking" to every page with the sentence as
// a JSON string, or null.
void emit_show_booking(Shell& shell, const std::optional<std::string>& refusal);

// ---- field tables ----

template <>
struct JsonEnum<BookingFileState> {
  static constexpr std::array<std::pair<BookingFileState, std::string_view>, 4> names = {{
      {BookingFileState::Checking, "checking"},
      {BookingFileState::Ready, "ready"},
      {BookingFileState::Refused, "refused"},
      {BookingFileState::Sent, "sent"},
  }};
  static constexpr std::string_view what = "a BookingFileState";
};

// "id", "fileName" and "state" required; "message" and "sha256" may be
// missing or null; "source" left out when absent; "overridable" false when
// missing.
template <>
struct JsonRecord<BookingFile> {
  static constexpr std::string_view name = "struct BookingFile";
  static const std::vector<JsonField<BookingFile>>& fields();
};

// booking.json: "files", "serverId", "error"; each may be missing.
template <>
struct JsonRecord<Booking> {
  static constexpr std::string_view name = "struct Booking";
  static const std::vector<JsonField<Booking>>& fields();
};

template <>
struct JsonRecord<BookingView> {
  static constexpr std::string_view name = "struct BookingView";
  static const std::vector<JsonField<BookingView>>& fields();
};

}  // namespace tessaro
