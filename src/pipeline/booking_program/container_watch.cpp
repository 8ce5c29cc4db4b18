/*
 * Polls a reader for the order on show and passes a report on when it differs from the last
 * accepted one. ContainerWatch::step makes one round: check the timer, get the device token, read,
 * compare, send, handle the answer, set the next time. Only an accepted report is remembered,
 * together with its token, so a failed one is tried again in a later round. run_container_watch
 * repeats the step until its signal closes, and ContainerWatchTask gives that loop a thread.
 */
#include "pipeline/booking_program/container_watch.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/session.hpp"
#include "core/settings_json.hpp"

namespace tessaro {
namespace {

// A missing client becomes an ordinary offline error, so handle_answer treats it like a failed
// connection.
ApiResult<ContainerResponse> send_through_core(Core& core, const ContainerReport& report, const std::string& token) {
  // The portal client is plugged in at start-up, before any task runs, and
  // read without a lock afterwards.
  if (!core.has_api()) return ApiError::offline();
  return send_container_report(core.api(), report, token);
}

}  // namespace

const std::vector<JsonField<ContainerRow>>& JsonRecord<ContainerRow>::fields() {
  static const std::vector<JsonField<ContainerRow>> f = {
      field("auftrag", &ContainerRow::auftrag, kRequired),
      field("startDate", &ContainerRow::start_date, kInArray),
      field("endDate", &ContainerRow::end_date, kInArray),
  };
  return f;
}

// The entries' order is the order of the keys in the body, so moving one changes what is sent. The
// rows are written through the field list of ContainerRow.
const std::vector<JsonField<ContainerReport>>& JsonRecord<ContainerReport>::fields() {
  static const std::vector<JsonField<ContainerReport>> f = {
      field("shownAuftrag", &ContainerReport::shown_auftrag, kRequired),
      field("rows", &ContainerReport::rows, kRequired),
      field("sameCustomer", &ContainerReport::same_customer, kRequired),
  };
  return f;
}

const std::vector<JsonField<ContainerResponse>>& JsonRecord<ContainerResponse>::fields() {
  static const std::vector<JsonField<ContainerResponse>> f = {
      field("outcome", &ContainerResponse::outcome, kRequired),
  };
  return f;
}

std::optional<ContainerReport> read_shown_containers(Millis /*budget*/) {
  // No booking-program window exists on this platform to read from.
  return std::nullopt;
}

ApiResult<ContainerResponse> send_container_report(const ApiClient& client, const ContainerReport& report,
                                                   std::string_view token) {
  ApiRequest request = api_request(client, HttpMethod::Post, "/containers", token);
  request.set_json_text(write_json_compact(report));
  return send_and_read<ContainerResponse>(request);
}

ContainerWatch::ContainerWatch(Core& core, Instant start, ContainerReader reader, ContainerSender sender)
    : core_(core),
      reader_(std::move(reader)),
      sender_(std::move(sender)),
      next_read_at_(start + kContainerWatchInterval) {
  // The default sender holds a reference to the core, which must therefore outlive the watch.
  if (!sender_) {
    sender_ = [&core](const ContainerReport& report, const std::string& token) {
      return send_through_core(core, report, token);
    };
  }
}

// A call before the due time changes nothing and returns that time, so waking early is harmless. A
// round that starts at 3 s and ends at 5 s makes the next one due at 8 s.
Instant ContainerWatch::step(Instant now) {
  if (now < next_read_at_) return next_read_at_;

  // Nothing to report to without a pairing; the read itself would only
  // cost the window reader's budget.
  if (const std::optional<std::string> token = device_token(core_); token && reader_) {
    // The request finishes before handle_answer starts, so the store lock taken there never spans
    // it. One copy of the token serves the whole round: the answer is booked under the token it
    // was sent with, even if the pairing changes meanwhile.
    if (std::optional<ContainerReport> report = reader_(kContainerReadBudget);
        report && worth_sending(*report, *token)) {
      handle_answer(*report, *token, sender_(*report, *token));
    }
  }
  // The interval counts from the end of this round, so a slow request
  // never makes reads pile up.
  next_read_at_ = core_.clock().now() + kContainerWatchInterval;
  return next_read_at_;
}

bool ContainerWatch::worth_sending(const ContainerReport& report, const std::string& token) const {
  // The window shows the same order for minutes while someone works on it;
  // the portal has it already, until the window changes.
  return !(last_sent_ && *last_sent_ == report && last_sent_token_ == token);
}

void ContainerWatch::handle_answer(const ContainerReport& report, const std::string& token,
                                   ApiResult<ContainerResponse> answer) {
  const std::size_t rows = report.rows.size();
  if (answer) {
    log_info(log_target::kContainerWatch, "container read, {} rows, {}", rows, answer->outcome);
    failure_logged_ = false;
    last_sent_ = report;
    last_sent_token_ = token;
    // The lock lasts until the return and covers both the count and the saving of the settings.
    auto store = core_.store().lock();
    ++store->settings.stats.containers_sent;
    save_settings(*store);
    return;
  }

  const ApiError& error = answer.error();
  if (error.kind == ApiErrorKind::Unauthorized) {
    // Forgetting the last report lets the same order go out again once a new token exists.
    // token_rejected receives the token that was refused.
    last_sent_.reset();
    last_sent_token_.clear();
    token_rejected(core_, token);
    return;
  }
  // One line per run of failures, even if their cause changes; a success arms it again. A minute
  // offline is up to 20 failed rounds but one log entry.
  if (failure_logged_) return;
  const std::string why = error.kind == ApiErrorKind::Offline ? std::string("offline") : api_error_message(error);
  log_info(log_target::kContainerWatch, "container read, {} rows, not sent ({})", rows, why);
  failure_logged_ = true;
}

void run_container_watch(Core& core, WakeSignal& stop, ContainerReader reader) {
  ContainerWatch watch(core, core.clock().now(), std::move(reader));
  while (!stop.is_closed()) {
    const Instant next = watch.step(core.clock().now());
    // The clock may pass the due time between the two calls, so a negative wait is raised to zero.
    const Millis wait = std::max(next - core.clock().now(), Millis{0});
    (void)stop.wait_for(wait);
  }
}

Result<std::unique_ptr<ContainerWatchTask>> ContainerWatchTask::start(Core& core, ContainerReader reader) {
  // The thread keeps a reference to stop_ inside this heap object, whose address stays the same
  // when the pointer is handed to the caller.
  std::unique_ptr<ContainerWatchTask> task(new ContainerWatchTask(core));
  try {
    task->thread_ = std::thread([&core, &stop = task->stop_, reader = std::move(reader)]() mutable {
      run_container_watch(core, stop, std::move(reader));
    });
  } catch (const std::system_error& e) {
    return Error{ErrorKind::Io, {}, std::string("container watch: no thread: ") + e.what()};
  }
  return task;
}

void ContainerWatchTask::close() { stop_.close(); }

// Closing must come before the join, or the join would wait on a loop that has no reason to end.
// After a failed start there is no thread to join.
ContainerWatchTask::~ContainerWatchTask() {
  stop_.close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaro
