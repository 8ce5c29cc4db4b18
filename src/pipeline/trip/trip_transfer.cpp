#include "pipeline/trip/trip_transfer.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/core.hpp"
#include "core/lists.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "core/settings_json.hpp"
#include "core/snapshot.hpp"
#include "pipeline/upload/queue.hpp"
#include "portal/bookings.hpp"
#include "portal/diagnostics.hpp"
#include "runtime/permit.hpp"
#include "runtime/time_text.hpp"
#include "runtime/unicode.hpp"
#include "runtime/uuid.hpp"

namespace tessaro {
namespace {

// Every document of a trip put together by hand was added by the office.
constexpr std::string_view kManualSource = "manual";

Error refusal(std::string_view sentence) { return Error{ErrorKind::Invalid, std::string(sentence), {}}; }

// What the requests of one transfer came to: the close answer, or the
// failure that ended them.
using TransferEnd = std::variant<BookingClosed, BookingFailure>;

BookingFailure token_gone() { return BookingFailure{BookingFailure::Kind::TokenRejected, {}}; }

// The next file to upload, copied out of the trip so that no lock is held
// while it is sent.
struct NextUpload {
  std::string id;
  std::string file_name;
  std::string sha256;
};

std::optional<NextUpload> first_ready_file(Core& core) {
  BookingLock trip = lock_booking(core);
  for (const BookingFile& f : trip->files) {
    if (f.state == BookingFileState::Ready) return NextUpload{f.id, f.file_name, f.sha256.value_or("")};
  }
  return std::nullopt;
}

// Marks one answered upload. The file is looked up by id again: while the
// lock was free the trip may have been emptied by a reset.
void mark_uploaded(Core& core, const std::string& file_id, const DocumentResponse& answer) {
  BookingLock trip = lock_booking(core);
  BookingFile* file = find_booking_file(*trip, file_id);
  if (file == nullptr) return;
  if (answer.status == kHeldStatus) {
    file->state = BookingFileState::Sent;
  } else {
    file->state = BookingFileState::Refused;
    file->message = answer.message;
  }
}

// Steps from the token to the close answer, on the transfer's task; the
// caller holds the upload permit throughout. The booking lock is taken for
// each read and change and released before every request. `token` is left
// with the token used, if any.
TransferEnd send_trip(Core& core, const BookingRequests& requests, std::optional<std::string>& token) {
  token = device_token(core);
  if (!token) return token_gone();

  std::uint64_t count = 0;
  std::optional<std::string> server_id;
  {
    BookingLock trip = lock_booking(core);
    for (const BookingFile& f : trip->files) {
      if (f.state == BookingFileState::Ready || f.state == BookingFileState::Sent) ++count;
    }
    server_id = trip->server_id;
  }

  if (!server_id) {
    ApiResult<BookingOpened> opened = requests.open(core, *token, count);
    if (!opened) return classify_booking_error(core, opened.error());
    server_id = opened->id;
    {
      BookingLock trip = lock_booking(core);
      trip->server_id = server_id;
    }
    // Before the first upload, so that a restart carries on in this transfer.
    save_booking(core);
  }

  // Each answered upload takes its file out of "ready", so every pass finds
  // another file and none is sent twice in one transfer.
  while (const std::optional<NextUpload> next = first_ready_file(core)) {
    const DocumentUpload upload{
        .path = booking_file_path(core.data_dir(), next->sha256),
        .sha256 = next->sha256,
        .file_name = next->file_name,
        .source = std::string(kManualSource),
        .detected_at = rfc3339_now(core.clock()),
        .window_auftrag = std::nullopt,
        .booking = server_id,
    };
    ApiResult<DocumentResponse> answer = requests.upload(core, *token, upload);
    if (!answer) return classify_booking_error(core, answer.error());
    set_online(core, true);
    mark_uploaded(core, next->id, *answer);
    save_booking(core);
  }

  ApiResult<BookingClosed> closed = requests.close(core, *token, *server_id);
  if (!closed) return classify_booking_error(core, closed.error());
  return std::move(closed).value();
}

// `sending` false and the view sent to the pages, without writing the
// trip: nothing stored has changed, or (token rejected) the reset is about
// to write it.
void end_sending_unsaved(Core& core) {
  BookingView view;
  {
    BookingLock trip = lock_booking(core);
    trip->sending = false;
    view = booking_snapshot(*trip);
  }
  core.shell().emit_all(kBookingEvent, booking_view_json(view));
}

void record_failure(Core& core, const BookingFailure& failure, const std::optional<std::string>& token) {
  switch (failure.kind) {
    case BookingFailure::Kind::RetryLater: {
      // Server id and "sent" files stay: the next confirmation uploads the
      // rest into the same transfer and closes it.
      {
        BookingLock trip = lock_booking(core);
        trip->sending = false;
        trip->error = failure.sentence;
      }
      save_booking(core);
      return;
    }
    case BookingFailure::Kind::Refused: {
      // The portal has dropped the transfer: the files it held are gone
      // with it, so all of them go out again into a new one.
      {
        BookingLock trip = lock_booking(core);
        trip->sending = false;
        trip->server_id.reset();
        for (BookingFile& f : trip->files) {
          if (f.state == BookingFileState::Sent) f.state = BookingFileState::Ready;
        }
        trip->error = failure.sentence;
      }
      save_booking(core);
      return;
    }
    case BookingFailure::Kind::TokenRejected: {
      // Published before the reset, which empties the trip only while a
      // token is held: without one the page would otherwise go on showing
      // a transfer that has stopped.
      end_sending_unsaved(core);
      if (token) token_rejected(core, *token);
      return;
    }
  }
}

// After the permit went back. The booking lock and the Store lock are each
// taken on their own; record_activity and add_new_trip take their locks
// themselves.
void record_success(Core& core, const BookingClosed& closed) {
  std::vector<BookingFile> sent;
  {
    BookingLock trip = lock_booking(core);
    for (const BookingFile& f : trip->files) {
      if (f.state == BookingFileState::Sent) sent.push_back(f);
    }
  }

  const ActivityStatus status = activity_status_from_server(closed.status);
  // Made so that recording them in this order leaves the first file result
  // (or the last file) on top of the activity list.
  std::vector<ActivityItem> items;
  if (!closed.files.empty()) {
    for (auto it = closed.files.rbegin(); it != closed.files.rend(); ++it) {
      items.push_back(activity_for_booking_file(closed, it->file_name, it->status, it->message, core.clock()));
    }
  } else {
    for (const BookingFile& f : sent) {
      items.push_back(activity_for_booking_file(closed, f.file_name, closed.status, closed.message, core.clock()));
    }
  }

  bool notifications = false;
  {
    auto store = core.store().lock();
    for (const BookingFile& f : sent) {
      if (f.sha256) remember_seen(*store, *f.sha256);
    }
    store->settings.stats.sent += sent.size();
    store->settings.last_transfer_at = rfc3339_now(core.clock());
    save_settings(*store);
    notifications = store->settings.notifications;
  }

  for (const ActivityItem& item : items) record_activity(core.store(), core.shell(), item);
  if (notifications) notify_trip_result(core, status, closed.trip);
  if (status == ActivityStatus::Created && !items.empty()) {
    ActivityItem top = items.back();
    top.status = ActivityStatus::Created;
    add_new_trip(core.new_trips(), core.shell(), top);
  }

  {
    BookingLock trip = lock_booking(core);
    trip->sending = false;
    clear_booking(*trip);
    trip->last_result = BookingResult{status, closed.message, closed.trip, closed.draft_id};
  }
  save_booking(core);
  core.events().diagnostics_wanted();
  emit_state(core);
}

BookingTaskStarter pool_starter(Core& core) {
  return [&core](std::function<void()> task) { return core.tasks().spawn(std::move(task)); };
}

}  // namespace

BookingRequests portal_booking_requests() {
  // A core built without a portal client (tests that need none) reaches nobody.
  return BookingRequests{
      .open = [](Core& core, const std::string& token, std::uint64_t files) -> ApiResult<BookingOpened> {
        if (!core.has_api()) return ApiError::offline();
        return open_booking(core.api(), token, files);
      },
      .upload = send_upload,
      .close = [](Core& core, const std::string& token, const std::string& id) -> ApiResult<BookingClosed> {
        if (!core.has_api()) return ApiError::offline();
        return close_booking(core.api(), token, id);
      },
      .discard = [](Core& core, const std::string& token, const std::string& id) -> ApiResult<Ok> {
        if (!core.has_api()) return ApiError::offline();
        return discard_booking(core.api(), token, id);
      },
  };
}

Result<BookingView> confirm_booking(Core& core) {
  return confirm_booking(core, portal_booking_requests(), pool_starter(core));
}

Result<BookingView> confirm_booking(Core& core, BookingRequests requests, const BookingTaskStarter& start) {
  if (!is_paired(core)) return refusal(kNotPairedSentence);
  std::optional<std::string> previous_error;
  {
    BookingLock trip = lock_booking(core);
    if (trip->sending) return refusal(kBookingSendingSentence);
    if (any_file_in(*trip, BookingFileState::Checking)) return refusal(kBookingFilesCheckingSentence);
    if (!any_file_in(*trip, BookingFileState::Ready) && !any_file_in(*trip, BookingFileState::Sent)) {
      return refusal(kBookingNothingToSendSentence);
    }
    // Set under the same hold as the checks: a second confirmation (or any
    // other trip command) that comes after this refuses.
    trip->sending = true;
    previous_error = std::exchange(trip->error, std::nullopt);
  }
  save_booking(core);

  Core* c = &core;
  const bool started = start([c, requests = std::move(requests)] { transfer_booking(*c, requests); });
  if (!started) {
    {
      BookingLock trip = lock_booking(core);
      trip->sending = false;
      trip->error = std::move(previous_error);
    }
    save_booking(core);
    return Error{ErrorKind::Cancelled, std::string(kShuttingDownSentence), "the task pool refused the transfer"};
  }
  return booking_view(core);
}

void transfer_booking(Core& core, const BookingRequests& requests) {
  std::optional<std::string> token;
  std::optional<TransferEnd> end;
  {
    Result<PermitGuard> permit = core.upload_permit().acquire();
    if (!permit) {
      // The program is stopping; the trip stays as it is for the next start.
      end_sending_unsaved(core);
      return;
    }
    end = send_trip(core, requests, token);
  }  // The permit goes back before the outcome is recorded.

  if (const auto* failure = std::get_if<BookingFailure>(&*end)) {
    record_failure(core, *failure, token);
  } else {
    record_success(core, std::get<BookingClosed>(*end));
  }
}

ActivityItem activity_for_booking_file(const BookingClosed& closed, std::string_view file_name, std::string_view status,
                                       std::string_view message, const Clock& clock) {
  ActivityItem item;
  item.id = new_uuid_v4();
  item.at = rfc3339_now(clock);
  item.file_name = std::string(file_name);
  item.status = activity_status_from_server(status);
  item.message = has_non_white_space(message) ? std::string(message) : closed.message;
  item.trip = closed.trip;
  item.draft_id = closed.draft_id;
  return item;
}

Result<BookingView> booking_discard(Core& core) {
  return booking_discard(core, portal_booking_requests(), pool_starter(core));
}

Result<BookingView> booking_discard(Core& core, BookingRequests requests, const BookingTaskStarter& start) {
  std::optional<std::string> server_id;
  {
    BookingLock trip = lock_booking(core);
    if (trip->sending) return refusal(kBookingSendingSentence);
    server_id = std::exchange(trip->server_id, std::nullopt);
    clear_booking(*trip);
  }
  // No file is left, so this save removes every copy of the booking folder.
  save_booking(core);

  const std::optional<std::string> token = device_token(core);
  if (server_id && token) {
    Core* c = &core;
    // Fire and forget: a pool that no longer starts tasks leaves the
    // transfer to expire on the portal, as a failed request would.
    (void)start([c, token = *token, id = *server_id, requests = std::move(requests)] {
      discard_booking_on_server(*c, token, id, requests);
    });
  }
  return booking_view(core);
}

void discard_booking_on_server(Core& core, const std::string& token, const std::string& booking_id) {
  discard_booking_on_server(core, token, booking_id, portal_booking_requests());
}

void discard_booking_on_server(Core& core, const std::string& token, const std::string& booking_id,
                               const BookingRequests& requests) {
  const ApiResult<Ok> discarded = requests.discard(core, token, booking_id);
  if (!discarded) {
    log_info(log_target::kBooking, "booking not thrown away on the server: {}", api_error_message(discarded.error()));
  }
}

}  // namespace tessaro
