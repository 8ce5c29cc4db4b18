// The dock's hand-over: the ticked documents of the shown order fetched as
// PDFs into the trip put together by hand ("Weiteren Auftrag dazu",
// dock_keep), or fetched and then the whole trip sent as one
// ("Übergeben", dock_send).
//
//   dock_keep(core, {"Rechnung 4711"});   // null, or a refusal sentence
//
// A command checks, sets the phase (collecting or sending) under the dock
// lock and starts one background task; the phase turns away a second start
// until the task has ended. The task fetches each document: one the booking
// program opened lately is taken from its temporary folders, any other is
// opened through the booking program's window reader and its PDF awaited;
// then it adds them to the trip, waits for their checks, and for a send
// confirms the trip and waits for the transfer. It ends with the phase idle
// (the list closed after a keep; open with the result after a send) or
// failed (the list open with the sentence).
//
// Locks: the booking lock and the dock lock are taken one at a time, never
// together, and neither while the task waits, asks the reader or scans the
// folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "shell/dock/dock.hpp"
#include "shell/dock/window_auftrag.hpp"

namespace tessaro {

class Core;

namespace dock_sentence {
inline constexpr std::string_view kChooseOne = "Bitte wählen Sie mindestens ein Dokument.";
inline constexpr std::string_view kNotInView =
    "Der Vorgang ist nicht mehr im Bild. Bitte öffnen Sie seine Dokumente noch einmal.";
inline constexpr std::string_view kDocumentNotInView =
    "Ein Dokument ist nicht im Bild. Bitte scrollen Sie die Liste so, dass es zu sehen ist, oder öffnen Sie es mit "
    "Doppelklick.";
inline constexpr std::string_view kNotOpened =
    "Das Dokument hat sich nicht geöffnet. Bitte öffnen Sie es einmal mit Doppelklick und versuchen Sie es dann noch "
    "einmal.";
inline constexpr std::string_view kNotChecked =
    "Die Dokumente wurden nicht rechtzeitig geprüft. Bitte versuchen Sie es noch einmal.";
// "{}": the file's name without ".pdf".
inline constexpr std::string_view kNotTravelOverridable =
    "„{}“ wurde nicht als Reiseunterlage erkannt. Gehört es zur Reise, wählen Sie „Trotzdem mitnehmen“.";
// "{}": the name, "{}": the file's sentence.
inline constexpr std::string_view kRefusedFile = "„{}“: {}";
inline constexpr std::string_view kNoTravelDocument = "Das ist keine Reiseunterlage.";
inline constexpr std::string_view kHandOverFailed =
    "Die Übergabe hat nicht geklappt. Bitte versuchen Sie es noch einmal.";
}  // namespace dock_sentence

inline constexpr Millis kDockPollPeriod{300};
inline constexpr Millis kDockSettleWait{400};
inline constexpr Millis kDockCheckingDeadline{180'000};
inline constexpr Millis kDockTransferDeadline{180'000};

enum class HandOverMode { Keep, Send };

// The commands' bodies; the main thread (inline), no lock held. None: the
// hand-over started, or one runs already; else the refusal.
//   dock_keep: kChooseOne for an empty list, then as dock_hand_over.
//   dock_send: kChooseOne for an empty list when the trip holds no file
//              that is not refused, then as dock_hand_over.
[[nodiscard]] std::optional<std::string> dock_keep(Core& core, DockSlot& dock,
                                                   const std::vector<std::string>& descriptions);
[[nodiscard]] std::optional<std::string> dock_send(Core& core, DockSlot& dock,
                                                   const std::vector<std::string>& descriptions);

// kNotInView while no order is shown; nothing while a hand-over runs;
// otherwise takes a copy of the order, sets the phase and closes the list,
// and starts hand_over_documents with the documents chosen by the
// descriptions.
[[nodiscard]] std::optional<std::string> dock_hand_over(Core& core, DockSlot& dock,
                                                        const std::vector<std::string>& descriptions,
                                                        HandOverMode mode);

// The documents of `documents` whose normalised description equals that of
// one of `descriptions`, in the order's order; each once, and two documents
// of one description both.
[[nodiscard]] std::vector<VorgangDocument> next_chosen_document(const std::vector<VorgangDocument>& documents,
                                                                const std::vector<std::string>& descriptions);

// The task body: the keep or the send, then the dock's final state, the log
// line, the window, the page and the dock watch's wake-up. Blocks for up to
// the deadlines above; run it on a task thread.
void hand_over_documents(Core& core, DockSlot& dock, HandOverMode mode, const ShownVorgang& order,
                         const std::vector<VorgangDocument>& chosen);

// Fetches the chosen documents into the trip and waits for their checks.
// None on success, else the sentence. Blocks; a task thread only.
[[nodiscard]] std::optional<std::string> open_vorgang_documents(Core& core, DockSlot& dock, const ShownVorgang& order,
                                                                const std::vector<VorgangDocument>& chosen);

// The newest recent PDF of the booking program named after `document`,
// modified at `since_millis` (wall time) or later when given. Scans; a task
// thread only.
[[nodiscard]] std::optional<std::filesystem::path> find_opened_document(Core& core, DockSlot& dock,
                                                                        const VorgangDocument& document,
                                                                        std::optional<std::int64_t> since_millis);

}  // namespace tessaro
