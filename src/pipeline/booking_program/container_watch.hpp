// The container watch: every 3 seconds it asks the booking program's window
// reader which order (Auftrag) the window shows, with the rows of its table,
// and reports that to the portal with POST "/containers".
//
// On Linux the window reader never finds a booking-program window, so the
// running program only wakes, asks and sends nothing. The report, the answer
// and their handling are complete all the same: ContainerWatch keeps every
// decision, and a thread only drives its step(), so tests run it on a
// FakeClock with a reader that reports rows.
//
//   ContainerWatch watch(core, core.clock().now(), reader);
//   Instant next = watch.step(core.clock().now());  // reads and sends when due
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "core/json_reader.hpp"
#include "portal/api.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/wake_signal.hpp"

namespace tessaro {

inline constexpr Millis kContainerWatchInterval{3'000};
// How long the window reader may take for one read.
inline constexpr Millis kContainerReadBudget{150};

// One row of the order's table as read from the window.
struct ContainerRow {
  std::string auftrag;
  std::optional<std::string> start_date;  // "startDate", the text as the window shows it
  std::optional<std::string> end_date;    // "endDate"

  friend bool operator==(const ContainerRow&, const ContainerRow&) = default;
};

// The body of POST "/containers", written compactly in field order (a
// declared record, so not sorted).
struct ContainerReport {
  std::string shown_auftrag;  // "shownAuftrag"
  std::vector<ContainerRow> rows;
  bool same_customer = false;  // "sameCustomer", as the reader delivers it

  friend bool operator==(const ContainerReport&, const ContainerReport&) = default;
};

// The portal's answer to a report.
struct ContainerResponse {
  std::string outcome;  // the portal's word or sentence for what it did with the report
};

template <>
struct JsonRecord<ContainerRow> {
  static constexpr std::string_view name = "struct ContainerRow";
  static const std::vector<JsonField<ContainerRow>>& fields();
};
template <>
struct JsonRecord<ContainerReport> {
  static constexpr std::string_view name = "struct ContainerReport";
  static const std::vector<JsonField<ContainerReport>>& fields();
};
template <>
struct JsonRecord<ContainerResponse> {
  static constexpr std::string_view name = "struct ContainerResponse";
  static const std::vector<JsonField<ContainerResponse>>& fields();
};

// The window reader's read of the order shown in the booking program's
// window, taking at most `budget`: the shown order with its rows, or
// nothing. Reports no failure. On Linux there is no such window: nothing,
// at once. Any thread except the main thread.
[[nodiscard]] std::optional<ContainerReport> read_shown_containers(Millis budget);

// The seams of the watch. The reader is called on the watch's thread with
// the read budget; the sender on the same thread with the report and the
// device token, no lock held.
using ContainerReader = std::function<std::optional<ContainerReport>(Millis budget)>;
using ContainerSender =
    std::function<ApiResult<ContainerResponse>(const ContainerReport& report, const std::string& token)>;

// POST "/containers" with the report as JSON body ("content-type:
// application/json") and the device token; the answer read as
// ContainerResponse. One attempt; blocks the calling thread.
[[nodiscard]] ApiResult<ContainerResponse> send_container_report(const ApiClient& client, const ContainerReport& report,
                                                                 std::string_view token);

// The watch's decisions. Used by one thread at a time; it takes the Store
// lock only to count a report, never across a read or a request.
class ContainerWatch {
 public:
  // The first read is due one interval after `start`. Without a sender the
  // watch sends through `core.api` (none plugged in: Offline).
  ContainerWatch(Core& core, Instant start, ContainerReader reader, ContainerSender sender = {});
  ContainerWatch(const ContainerWatch&) = delete;
  ContainerWatch& operator=(const ContainerWatch&) = delete;

  // When a read is due at `now`: reads, sends what is worth sending and
  // handles the answer. Returns when the next read is due: one interval
  // after this step's work ended, on the core's clock.
  Instant step(Instant now);

  [[nodiscard]] Instant next_read_at() const { return next_read_at_; }
  // The report the portal accepted last, or none.
  [[nodiscard]] const std::optional<ContainerReport>& last_sent() const { return last_sent_; }
  // A failed report was logged since the last success.
  [[nodiscard]] bool failure_logged() const { return failure_logged_; }

 private:
  // Whether `report` is new to the portal under `token`.
  [[nodiscard]] bool worth_sending(const ContainerReport& report, const std::string& token) const;
  void handle_answer(const ContainerReport& report, const std::string& token, ApiResult<ContainerResponse> answer);

  Core& core_;
  ContainerReader reader_;
  ContainerSender sender_;
  Instant next_read_at_;
  std::optional<ContainerReport> last_sent_;
  // The token `last_sent_` was accepted under: after a new pairing the
  // portal has not seen it, so the same report goes out again.
  std::string last_sent_token_;
  bool failure_logged_ = false;
};

// The task body: drives a ContainerWatch on the core's clock until `stop`
// is closed. No wake-up signal brings a read forward; notifying `stop`
// only makes the loop look at its timer again.
void run_container_watch(Core& core, WakeSignal& stop, ContainerReader reader = read_shown_containers);

// The watch on a thread of its own, from start() until the object goes
// away; the destructor stops the loop and joins the thread (a request
// under way finishes first, bounded by the client's time-outs).
class ContainerWatchTask {
 public:
  // `core` must outlive the task. Fails only when no thread can be started.
  [[nodiscard]] static Result<std::unique_ptr<ContainerWatchTask>> start(
      Core& core, ContainerReader reader = read_shown_containers);

  ContainerWatchTask(const ContainerWatchTask&) = delete;
  ContainerWatchTask& operator=(const ContainerWatchTask&) = delete;
  ~ContainerWatchTask();

  // Any thread: closes the stop signal without waiting, so the loop ends at its
  // next look; the shutdown closes every duty this way before it joins any.
  void close();

 private:
  explicit ContainerWatchTask(Core& core) : stop_(core.clock()) {}

  WakeSignal stop_;
  std::thread thread_;
};

}  // namespace tessaro
