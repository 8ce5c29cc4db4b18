// SharedStore: the Store behind the Core's one Store lock, and the group
// commit that takes its changes to disk.
//
// A hold only marks the files it changed. When it ends, its thread waits
// until a batch that carries its change is on disk: the first thread to
// find the writer free writes everything marked so far (one write of each
// changed file, one sync each, one sync of the folder), and every thread
// that marked a change meanwhile learns from that batch that its change is
// durable. So the changes of any number of threads made while one batch
// goes to disk share the next one, and nobody waits for the disk while
// holding the lock: looking at the Store never queues behind a flush.
//
// A batch does not leave at once while runs that already changed something
// (open WriteBehinds, below) are still at work: it gathers until they come
// to wait, for at most kGatherWindow, so that in a burst the changes of
// several documents share one write of each file and one sync. A change
// made while nobody else is at work goes at once.
//
// Order: a batch writes queue.json before seen.json and never overtakes an
// earlier one (one writer at a time), so a key seen on disk always has its
// queue entry on disk too.
//
//   {
//     auto store = core.store().lock();
//     ++store->settings.stats.sent;
//     save_settings(*store);        // marked
//   }                               // on disk before this line goes on
//   emit_state(core);               // announces what is on disk
//
// A run that makes several changes and has something better to do than to
// wait after each (the intake gives its extraction permit back first) opens
// a WriteBehind: its holds then do not wait, and the WriteBehind waits once
// for all of them.
//
//   SharedStore::WriteBehind behind(core.store());
//   { auto store = core.store().lock(); ...; save_queue(*store); }  // no wait
//   permit.release();
//   behind.wait();                  // everything above is on disk
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/store.hpp"

namespace tessaro {

// How long a batch may wait for runs still at work before it leaves.
inline constexpr std::chrono::milliseconds kGatherWindow{50};
// A batch led on others' behalf (SharedStore::wait_for_patiently: the
// intake's AfterDisk) after a large one waits until
// it carries a change for every kBytesPerChange of the previous batch, or
// until kWriteRestCap after it, looking every kRestLook, and only while
// changes keep coming (none for kRestQuiet ends it); a hold or a run that
// waits for its own change cuts the rest short. So the writes of a
// queue of thousands come further apart the longer it grows and each
// carries what came meanwhile: what is written per document stays about
// the same whatever the queue's length. A batch of small files needs a
// single change and does not wait.
inline constexpr std::size_t kBytesPerChange = 4 * 1024;
inline constexpr std::chrono::milliseconds kWriteRestCap{2'000};
inline constexpr std::chrono::milliseconds kRestLook{10};
inline constexpr std::chrono::milliseconds kRestQuiet{50};

class SharedStore {
 public:
  // The lock and the Store together. When it goes, the files this hold
  // changed are on disk before the destructor returns, unless a
  // WriteBehind of this Store is open on this thread: then that waits.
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

  // On one thread, for one stretch of its work: the holds of this Store
  // ending meanwhile leave their waiting to wait() or to the end of the
  // WriteBehind. Not to be moved to another thread; one inside another of
  // the same Store hands its changes to the outer one.
  class WriteBehind {
   public:
    explicit WriteBehind(SharedStore& store);
    // Waits as wait() does.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    WriteBehind(WriteBehind&&) = delete;
    WriteBehind& operator=(WriteBehind&&) = delete;

    // Blocks until every change of this thread's holds so far is on disk.
    // No lock of the core may be held.
    void wait();

    // Leaves the waiting for this thread's holds so far to someone else:
    // gives the change to wait for (0 when they changed nothing; hand it to
    // SharedStore::wait_for) and no longer counts this run among those a
    // batch gathers for. The upload worker goes on to its next document
    // while another thread waits for the disk.
    [[nodiscard]] std::uint64_t leave();

   private:
    friend class Lock;
    // Counts this run among those a batch gathers for (or no longer).
    void count_in();
    void count_out();

    SharedStore& store_;
    WriteBehind* outer_;
    std::uint64_t upto_ = 0;
    bool counted_ = false;  // among runs_at_work_
  };

  SharedStore() = default;
  explicit SharedStore(Store value, std::chrono::milliseconds gather = kGatherWindow,
                       std::chrono::milliseconds rest_cap = kWriteRestCap,
                       std::chrono::milliseconds rest_quiet = kRestQuiet)
      : value_(std::move(value)), gather_(gather), rest_cap_(rest_cap), rest_quiet_(rest_quiet) {}
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  [[nodiscard]] Lock lock() { return Lock(*this); }

  // Blocks until every change up to `generation` (from
  // WriteBehind::leave) is on disk, writing a batch itself when the writer
  // is free. No lock of the core may be held.
  void wait_for(std::uint64_t generation);
  // The same on others' behalf (AfterDisk): the batch may rest after a
  // large one (kBytesPerChange).
  void wait_for_patiently(std::uint64_t generation);

  // Writes everything marked so far that has not gone with a batch yet:
  // what was marked without a wait of its own (save_store_file_later), and
  // what runs that left their waiting to others marked. The end of the
  // program. No lock of the core may be held.
  void flush();

  // Test aids: batches written so far; whether a batch is waiting for runs
  // at work, or resting after a large one, right now.
  [[nodiscard]] std::uint64_t batches() const;
  [[nodiscard]] bool gathering() const;

 private:
  // Who waits: a hold or a run that goes on only once its change is on
  // disk is in a hurry, and a batch it leads or waits for does not rest; a
  // thread that announces others' changes (wait_for_patiently) lets it
  // rest. The upload worker's recorder is in a hurry: its outcomes free
  // outbox copies, and a burst's uploads pace themselves.
  enum class Patience : std::uint8_t { Patient, InAHurry };

  // Blocks until a batch carrying every change up to `generation` is on
  // disk, writing the batch itself when the writer is free. Called without
  // the Store lock.
  void wait_durable(std::uint64_t generation, Patience patience = Patience::InAHurry);
  std::mutex mutex_;
  Store value_;

  // Guards the members below; never held while the Store lock is taken or
  // a batch is written.
  mutable std::mutex commit_mutex_;
  // A batch is on disk, or a run came to wait.
  std::condition_variable committed_;
  bool writing_ = false;
  bool gathering_ = false;
  std::uint64_t durable_ = 0;  // every change up to this one is on disk
  std::uint64_t batches_ = 0;
  // Open WriteBehinds with changes that have not come to wait yet.
  std::uint64_t runs_at_work_ = 0;
  std::chrono::milliseconds gather_ = kGatherWindow;
  std::chrono::milliseconds rest_cap_ = kWriteRestCap;
  std::chrono::milliseconds rest_quiet_ = kRestQuiet;
  // The end and the bytes of the latest batch, which the next one rests
  // for (kBytesPerChange), unless a waiter in a hurry comes.
  std::chrono::steady_clock::time_point last_ended_{};
  std::size_t last_bytes_ = 0;
  std::uint64_t in_a_hurry_ = 0;
  // The newest change marked, read without the Store lock by a resting
  // batch.
  std::atomic<std::uint64_t> marked_{0};
};

// Runs what must follow Store changes only once they are on disk (an
// event, the state, a wake-up), on a thread of its own, so that the run
// that made the changes goes on with its next piece of work meanwhile. The
// thread waits for the newest change handed to it, so everything handed
// while one batch is written goes with the next, and runs the steps in the
// order they were handed.
//
//   SharedStore::WriteBehind behind(core.store());
//   { auto store = core.store().lock(); ...; save_queue(*store); }
//   after_disk.hand(behind.leave(), [&core] { emit_state(core); });
class AfterDisk {
 public:
  using Step = std::function<void()>;
  using Steps = std::vector<Step>;

  explicit AfterDisk(SharedStore& store);
  AfterDisk(const AfterDisk&) = delete;
  AfterDisk& operator=(const AfterDisk&) = delete;
  // stop().
  ~AfterDisk();

  // Starts the thread.
  void start();
  // Any thread, no lock of the core held. With the thread running, returns
  // at once and `then` runs on it once every change up to `generation`
  // (WriteBehind::leave) is on disk; before start() and after stop() it
  // waits on the caller's thread and runs `then` there.
  void hand(std::uint64_t generation, Step then);
  // Runs what was handed, then ends the thread. Idempotent.
  void stop();

 private:
  void run();
  // Waits for and runs what was handed; false when nothing was.
  bool finish_some();

  SharedStore& store_;
  std::mutex mutex_;
  std::condition_variable handed_;
  std::vector<std::pair<std::uint64_t, Step>> pending_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessaro
