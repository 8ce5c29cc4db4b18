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

void SettleLoop::note_watch_message(const WatchMessage& message, Instant now) {
  if (std::holds_alternative<WatchMessage::Rescan>(message.value)) {
    // A burst of Rescans (a folder tree being made) leads to one re-check;
    // one that comes after the re-check was handed out schedules the next.
    if (!recheck_at_) recheck_at_ = now + kRecheckDelay;
    return;
  }
  const auto& pdf = std::get<WatchMessage::Pdf>(message.value);
  const auto [entry, made] = files_.try_emplace(pdf.path, PendingFile{now, now, std::nullopt, pdf.origin, pdf.tries});
  if (made) return;
  entry->second.last_event = now;
  entry->second.tries = std::max(entry->second.tries, pdf.tries);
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
  if (next_check_at_ && recheck_at_) return std::min(*next_check_at_, *recheck_at_);
  return next_check_at_ ? next_check_at_ : recheck_at_;
}

}  // namespace tessaro
