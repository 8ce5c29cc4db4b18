#include "core/shared_store.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/log.hpp"

namespace tessaro {
namespace {

// The WriteBehind open on this thread, innermost first.
thread_local SharedStore::WriteBehind* t_write_behind = nullptr;

}  // namespace

SharedStore::Lock::Lock(SharedStore& owner)
    : owner_(owner), lock_(owner.mutex_), generation_at_start_(owner.value_.writes.generation) {
  owner_.value_.writes.deferring = true;
}

SharedStore::Lock::~Lock() {
  PendingWrites& writes = owner_.value_.writes;
  writes.deferring = false;
  const std::uint64_t generation = writes.generation;
  owner_.marked_.store(generation, std::memory_order_relaxed);
  lock_.unlock();
  if (generation == generation_at_start_) return;
  for (WriteBehind* behind = t_write_behind; behind != nullptr; behind = behind->outer_) {
    if (&behind->store_ == &owner_) {
      behind->upto_ = std::max(behind->upto_, generation);
      if (!behind->counted_) behind->count_in();
      return;
    }
  }
  owner_.wait_durable(generation);
}

SharedStore::WriteBehind::WriteBehind(SharedStore& store) : store_(store), outer_(t_write_behind) {
  t_write_behind = this;
}

SharedStore::WriteBehind::~WriteBehind() {
  t_write_behind = outer_;
  for (WriteBehind* behind = outer_; behind != nullptr; behind = behind->outer_) {
    if (&behind->store_ == &store_) {
      behind->upto_ = std::max(behind->upto_, upto_);
      if (counted_) {
        // The outer run is at work with these changes now.
        if (behind->counted_) {
          count_out();
        } else {
          counted_ = false;
          behind->counted_ = true;
        }
      }
      return;
    }
  }
  wait();
}

void SharedStore::WriteBehind::count_in() {
  const std::lock_guard committing(store_.commit_mutex_);
  ++store_.runs_at_work_;
  counted_ = true;
}

void SharedStore::WriteBehind::count_out() {
  {
    const std::lock_guard committing(store_.commit_mutex_);
    --store_.runs_at_work_;
    counted_ = false;
  }
  // A batch gathering for this run need not wait for it any longer.
  store_.committed_.notify_all();
}

void SharedStore::WriteBehind::wait() {
  if (counted_) count_out();
  if (upto_ != 0) store_.wait_durable(upto_);
}

std::uint64_t SharedStore::WriteBehind::leave() {
  if (counted_) count_out();
  return std::exchange(upto_, 0);
}

void SharedStore::wait_for(std::uint64_t generation) {
  if (generation != 0) wait_durable(generation);
}

void SharedStore::wait_for_patiently(std::uint64_t generation) {
  if (generation != 0) wait_durable(generation, Patience::Patient);
}

void SharedStore::flush() {
  std::uint64_t generation = 0;
  {
    const std::lock_guard held(mutex_);
    PendingWrites& writes = value_.writes;
    bool later = false;
    for (std::size_t i = 0; i < kStoreFileCount; ++i) {
      if (!std::exchange(writes.later[i], false)) continue;
      writes.dirty[i] = true;
      later = true;
    }
    // The marks without a change count of their own get one, so that a
    // batch is owed them.
    if (later) ++writes.generation;
    generation = writes.generation;
    marked_.store(generation, std::memory_order_relaxed);
  }
  wait_durable(generation);
}

std::uint64_t SharedStore::batches() const {
  const std::lock_guard held(commit_mutex_);
  return batches_;
}

bool SharedStore::gathering() const {
  const std::lock_guard held(commit_mutex_);
  return gathering_;
}

void SharedStore::wait_durable(std::uint64_t generation, Patience patience) {
  std::unique_lock committing(commit_mutex_);
  if (durable_ >= generation) return;
  // A waiter in a hurry cuts a rest short.
  const bool hurried = patience == Patience::InAHurry;
  if (hurried) {
    ++in_a_hurry_;
    committed_.notify_all();
  }
  while (durable_ < generation) {
    if (writing_) {
      // The batch under way may have been taken before this change was
      // made; then the next turn writes it.
      committed_.wait(committing);
      continue;
    }
    writing_ = true;
    const auto elected = std::chrono::steady_clock::now();
    gathering_ = true;
    // After a large batch, one on others' behalf waits until it carries
    // enough changes to be worth its size (or the rest is over), so that a
    // queue of thousands is written in proportion to what changes in it.
    // What comes meanwhile goes with it.
    if (!hurried) {
      const auto deadline = last_ended_ + rest_cap_;
      const auto worth_it = [&] {
        const std::uint64_t marked = marked_.load(std::memory_order_relaxed);
        const std::uint64_t changes = marked > durable_ ? marked - durable_ : 0;
        return changes * kBytesPerChange >= last_bytes_;
      };
      // Only while changes keep coming: a change after a quiet spell (one
      // document, the last of a burst) goes without waiting for company.
      std::uint64_t looked_at = marked_.load(std::memory_order_relaxed);
      auto last_change = elected;
      for (auto now = elected; in_a_hurry_ == 0 && now < deadline && now - last_change < rest_quiet_ && !worth_it();
           now = std::chrono::steady_clock::now()) {
        (void)committed_.wait_until(committing, std::min(deadline, now + kRestLook));
        const std::uint64_t marked = marked_.load(std::memory_order_relaxed);
        if (marked != looked_at) {
          looked_at = marked;
          last_change = std::chrono::steady_clock::now();
        }
      }
    }
    // Runs still at work with changes will come to wait soon: their changes
    // go with this batch rather than with one of their own right after it.
    const auto until = elected + gather_;
    while (runs_at_work_ > 0) {
      if (committed_.wait_until(committing, until) == std::cv_status::timeout) break;
    }
    gathering_ = false;
    committing.unlock();
    std::uint64_t upto = 0;
    std::size_t written = 0;
    try {
      StoreBatch batch;
      {
        const std::lock_guard held(mutex_);
        upto = value_.writes.generation;
        batch = take_batch(value_);
      }
      if (!batch.empty()) write_batch(batch);
      written = batch.bytes();
    } catch (const std::exception& e) {
      // Out of memory for the text: the changes stay in memory, as after
      // any failed write; the next change writes its files again.
      log_error(log_target::kStore, "could not write a batch: {}", e.what());
    }
    const auto ended = std::chrono::steady_clock::now();
    committing.lock();
    last_ended_ = ended;
    last_bytes_ = written;
    writing_ = false;
    durable_ = std::max(durable_, upto);
    ++batches_;
    committed_.notify_all();
  }
  if (hurried) --in_a_hurry_;
}

// ---- AfterDisk ----

AfterDisk::AfterDisk(SharedStore& store) : store_(store) {}

AfterDisk::~AfterDisk() { stop(); }

void AfterDisk::start() {
  const std::lock_guard held(mutex_);
  if (running_ || stopping_) return;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void AfterDisk::hand(std::uint64_t generation, Step then) {
  {
    const std::lock_guard held(mutex_);
    if (running_ && !stopping_) {
      pending_.emplace_back(generation, std::move(then));
      handed_.notify_one();
      return;
    }
  }
  store_.wait_for_patiently(generation);
  if (then) then();
}

bool AfterDisk::finish_some() {
  std::vector<std::pair<std::uint64_t, Step>> taken;
  {
    const std::lock_guard held(mutex_);
    taken.swap(pending_);
  }
  if (taken.empty()) return false;
  std::uint64_t generation = 0;
  for (const auto& [g, step] : taken) generation = std::max(generation, g);
  // Whatever is handed meanwhile goes with the next turn, and its changes
  // with the next batch.
  store_.wait_for_patiently(generation);
  for (const auto& [g, step] : taken) {
    if (step) step();
  }
  return true;
}

void AfterDisk::run() {
  for (;;) {
    {
      std::unique_lock held(mutex_);
      handed_.wait(held, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
    }
    (void)finish_some();
  }
}

void AfterDisk::stop() {
  {
    const std::lock_guard held(mutex_);
    stopping_ = true;
  }
  handed_.notify_all();
  if (thread_.joinable()) thread_.join();
  while (finish_some()) {
  }
}

}  // namespace tessaro
