// SharedStore: the Store behind the Core's one Store lock.
//
// Every change is written to its file before the thread that made it goes
// on, as the one write protocol of save_json says. The writing itself comes
// right after the hold ends, not during it: a hold only leaves the new
// texts behind, and the thread that let the lock go writes them (or finds
// them written by a later hold's writer, whose texts are newer). So a burst
// of changes from several threads does not queue behind every disk flush
// for each look at the Store, and changes made meanwhile are written
// together. Two writes of one file never overlap: one writer at a time.
//
//   {
//     auto store = core.store().lock();
//     ++store->settings.stats.sent;
//     save_settings(*store);        // kept for the end of the hold
//   }                               // written here, before going on
//   emit_state(core);               // announces what is on disk
#pragma once

#include <cstdint>
#include <mutex>

#include "core/store.hpp"

namespace tessaro {

class SharedStore {
 public:
  // The lock and the Store together. When it goes, the files this hold
  // changed are written before the destructor returns.
  class Lock {
   public:
    explicit Lock(SharedStore& owner);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock(Lock&&) = delete;
    Lock& operator=(Lock&&) = delete;

    Store& operator*() { return owner_.value_; }
    Store* operator->() { return &owner_.value_; }

   private:
    SharedStore& owner_;
    std::unique_lock<std::mutex> lock_;
    std::uint64_t generation_at_start_;
  };

  SharedStore() = default;
  explicit SharedStore(Store value) : value_(std::move(value)) {}
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  [[nodiscard]] Lock lock() { return Lock(*this); }

 private:
  // Writes every text left behind up to and including `generation`,
  // unless a writer after it already did. Called without the Store lock.
  void write_through(std::uint64_t generation);

  std::mutex mutex_;
  Store value_;
  // One writer at a time; taken before the Store lock, never while a
  // thread holds it.
  std::mutex writer_;
  std::uint64_t written_ = 0;  // under writer_
};

}  // namespace tessaro
