// The page commands over the trip put together by hand ("Neue Reise"):
// get_booking, booking_add, booking_pick, booking_remove,
// booking_take_anyway, booking_discard, booking_confirm; the PDF dialog they
// share with the tray; and the tray's upload item.
//
//   CommandTable table;
//   register_booking_commands(table);
//
// Every command that succeeds replies with the whole BookingView; a refusal
// is one German sentence and leaves the trip as it was. The booking lock is
// held only for a check and a change, never across save_booking (which takes
// it itself), a dialog or a request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/trip/trip.hpp"
#include "pipeline/trip/trip_intake.hpp"
#include "runtime/result.hpp"

namespace tessaro {

class Core;
class CommandTable;

inline constexpr std::string_view kCannotTakeAnywaySentence = "Diese Datei kann nicht mitgenommen werden.";

// What the file dialog of the trip looks like; the shell draws it.
inline constexpr std::string_view kPickDocumentsTitle = "Unterlagen einer Reise auswählen";

struct BookingCommandOptions {
  // How added and taken-anyway files are checked (the text worker).
  BookingIntakeOptions intake;
};

// Registers the seven commands above.
void register_booking_commands(CommandTable& table, BookingCommandOptions options = {});

// ---- the bodies; any thread but the main thread, no lock held ----

// Removes every file with `id` (an unknown id removes nothing) and clears the
// error, then saves. Refuses only while the trip is being sent.
[[nodiscard]] Result<BookingView> booking_remove(Core& core, std::string_view id);

// Puts the first file with `id` that was refused overridably back to
// "checking", saves, and checks it again from its source with the refusal
// set aside. Refuses, in this order: sending; no such file
// (kCannotTakeAnywaySentence); the file has no source ("Die Datei wurde
// nicht gefunden.").
[[nodiscard]] Result<BookingView> booking_take_anyway(Core& core, std::string_view id,
                                                      const BookingIntakeOptions& options = {});

// Shows the PDF dialog (unless unpaired: then the refusal and no dialog),
// waits for its answer and adds the chosen files with add_files_to_booking.
// A cancelled dialog, or one that could not be shown, answers the trip
// unchanged without saving. Its starting folder is the folder of the newest
// recent document, when there is one.
[[nodiscard]] Result<BookingView> pick_documents_for_booking(Core& core, const BookingIntakeOptions& options = {});

// The tray's upload item: pick_documents_for_booking, then "show-booking"
// with its refusal or null (also after a cancelled dialog). A task of the
// core's pool: it waits for the dialog.
void pick_documents_from_tray(Core& core, const BookingIntakeOptions& options = {});

}  // namespace tessaro
