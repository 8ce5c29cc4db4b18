#include "pipeline/watch/settle.hpp"

#include <algorithm>
#include <utility>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Monotonic times cannot run backwards, but a difference that cannot be
// formed counts as none rather than as a huge age.
Millis elapsed(Instant from, Instant to) { return to >= from ? to - from : Millis{0}; }

}  // namespace

SettleLoop::SettleLoop(FileStatus status) : status_(std::move(status)) {}

Millis intake_retry_wait(std::uint32_t failures) {
  Millis wait = kIntakeRetryFirst;
  for (std::uint32_t n = 1; n < failures && wait < kIntakeRetryLongest; ++n) wait *= 2;
  return std::min(wait, kIntakeRetryLongest);
}

void SettleLoop::note_watch_message(const WatchMessage& message, Instant now) {
  if (std::holds_alternative<WatchMessage::Rescan>(message.value)) {
    // A burst of Rescans (a folder tree being made) leads to one re-check;
    // one that comes after the re-check was handed out schedules the next.
    if (!recheck_at_) recheck_at_ = now + kRecheckDelay;
    return;
  }
  if (std::holds_alternative<WatchMessage::RetryNow>(message.value)) {
    // The re-check may be the moment a share came back or a disk was
    // cleared; nobody can tell from here, so everything is tried.
    for (auto& [path, file] : retries_) file.due = std::min(file.due, now);
    return;
  }
  if (const auto* failed = std::get_if<WatchMessage::NotTakenIn>(&message.value)) {
    // An event came while the intake ran: the file changed, and settles
    // again before its next try.
    if (const auto settling = files_.find(failed->path); settling != files_.end()) {
      settling->second.tries = std::max(settling->second.tries, failed->tries);
      return;
    }
    retries_[failed->path] = RetryingFile{failed->origin, failed->tries, now + intake_retry_wait(failed->tries)};
    return;
  }
  const auto& pdf = std::get<WatchMessage::Pdf>(message.value);
  std::uint32_t tries = 0;
  if (const auto retrying = retries_.find(pdf.path); retrying != retries_.end()) {
    tries = retrying->second.tries;
    retries_.erase(retrying);
  }
  const auto [entry, made] = files_.try_emplace(pdf.path, PendingFile{now, now, std::nullopt, pdf.origin, tries});
  if (made) return;
  entry->second.last_event = now;
}

SettleLoop::Round SettleLoop::step(Instant now) {
  Round round;
  for (auto it = files_.begin(); it != files_.end();) {
    PendingFile& file = it->second;
    const std::optional<FileStamp> stamp = status_(it->first);
    // Gone, no longer a regular file, or not to be examined: never handed
    // over; a later event starts afresh.
    if (!stamp) {
      it = files_.erase(it);
      continue;
    }
    // A file that has kept changing for ten minutes is no download that is
    // about to finish.
    if (elapsed(file.first_seen, now) > kSettleGiveUpAge) {
      it = files_.erase(it);
      continue;
    }
    const bool quiet = elapsed(file.last_event, now) >= kSettleQuietTime;
    if (quiet && file.previous && *file.previous == *stamp) {
      round.settled.push_back(SettledFile{it->first, file.origin, file.tries});
      it = files_.erase(it);
      continue;
    }
    file.previous = stamp;
    ++it;
  }
  for (auto it = retries_.begin(); it != retries_.end();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    round.settled.push_back(SettledFile{it->first, it->second.origin, it->second.tries});
    it = retries_.erase(it);
  }
  if (recheck_at_ && now >= *recheck_at_) {
    recheck_at_.reset();
    round.recheck_folders = true;
  }
  // A fresh interval from this round: a stream of events keeps the checks
  // right behind each batch instead of on a fixed beat.
  next_check_at_ = files_.empty() ? std::nullopt : std::optional<Instant>(now + kSettleCheckInterval);
  return round;
}

std::optional<Instant> SettleLoop::next_wake_at() const {
  std::optional<Instant> wake;
  const auto earlier = [&wake](Instant at) {
    if (!wake || at < *wake) wake = at;
  };
  if (next_check_at_) earlier(*next_check_at_);
  if (recheck_at_) earlier(*recheck_at_);
  for (const auto& [path, file] : retries_) earlier(file.due);
  return wake;
}

}  // namespace tessaro
