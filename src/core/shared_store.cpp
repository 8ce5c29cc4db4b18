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

void SharedStore::flush() {
  std::uint64_t generation = 0;
  {
    const std::lock_guard held(mutex_);
    PendingWrites& writes = value_.writes;
    bool any = false;
    for (std::size_t i = 0; i < kStoreFileCount; ++i) {
      if (!std::exchange(writes.later[i], false)) continue;
      writes.dirty[i] = true;
      any = true;
    }
    if (!any) return;
    // The marks without a change count of their own get one, so that a
    // batch is owed them.
    generation = ++writes.generation;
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

void SharedStore::wait_durable(std::uint64_t generation) {
  std::unique_lock committing(commit_mutex_);
  while (durable_ < generation) {
    if (writing_) {
      // The batch under way may have been taken before this change was
      // made; then the next turn writes it.
      committed_.wait(committing);
      continue;
    }
    writing_ = true;
    // Runs still at work with changes will come to wait soon: their changes
    // go with this batch rather than with one of their own right after it.
    const auto until = std::chrono::steady_clock::now() + gather_;
    gathering_ = true;
    while (runs_at_work_ > 0) {
      if (committed_.wait_until(committing, until) == std::cv_status::timeout) break;
    }
    gathering_ = false;
    committing.unlock();
    std::uint64_t upto = 0;
    try {
      StoreBatch batch;
      {
        const std::lock_guard held(mutex_);
        upto = value_.writes.generation;
        batch = take_batch(value_);
      }
      if (!batch.empty()) write_batch(batch);
    } catch (const std::exception& e) {
      // Out of memory for the copy or the text: the changes stay in memory,
      // as after any failed write; the next change writes its files again.
      log_error(log_target::kStore, "could not write a batch: {}", e.what());
    }
    committing.lock();
    writing_ = false;
    durable_ = std::max(durable_, upto);
    ++batches_;
    committed_.notify_all();
  }
}

}  // namespace tessaro
