// Test aid: the kernel side of the folder watcher, played by the test.
// It records which folders the watcher put into a stream and which got an
// entry watch of their own, can refuse either with a given error, and
// emit() delivers an event through the handler of the stream open now, on
// the test's own thread.
//
// An entry watch blocks its (real) home thread until the watcher stops
// it, so a rebuild that forgets to stop it hangs the test instead of
// passing.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs_event_source.hpp"

namespace tessaro::test {

class FakeWatchBackend {
 public:
  struct State {
    std::mutex m;                                      // the home threads end concurrently with the test
    std::vector<std::filesystem::path> added;          // to any stream, in order
    std::vector<std::filesystem::path> entry_watches;  // opened, in order
    int streams_opened = 0;
    int streams_stopped = 0;
    int entry_watches_ended = 0;
    std::optional<Error> open_stream_error;
    std::optional<Error> entry_watch_error;
    std::map<std::string, Error> add_errors;  // by path text
    FsEventHandler handler;                   // of the stream open now
  };

  FakeWatchBackend() : state_(std::make_shared<State>()) {}

  [[nodiscard]] WatchBackend backend() const {
    auto state = state_;
    return WatchBackend{
        [state](FsEventHandler handler) -> Result<std::unique_ptr<FsEventStream>> {
          std::lock_guard lock(state->m);
          if (state->open_stream_error) return *state->open_stream_error;
          ++state->streams_opened;
          state->handler = std::move(handler);
          return std::unique_ptr<FsEventStream>(new Stream(state));
        },
        [state](const std::filesystem::path& folder) -> Result<std::unique_ptr<FolderEntryChanges>> {
          std::lock_guard lock(state->m);
          if (state->entry_watch_error) return *state->entry_watch_error;
          state->entry_watches.push_back(folder);
          return std::unique_ptr<FolderEntryChanges>(new EntryChanges(state));
        },
    };
  }

  // Delivers `event` as the open stream's delivery thread would. Nothing
  // happens while no stream is open.
  void emit(const FsEvent& event) const {
    FsEventHandler handler;
    {
      std::lock_guard lock(state_->m);
      handler = state_->handler;
    }
    if (handler) handler(event);
  }

  [[nodiscard]] State& state() const { return *state_; }

 private:
  class Stream final : public FsEventStream {
   public:
    explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Stream() override { stop(); }

   protected:
    Result<void> add_folder_impl(const std::filesystem::path& folder) override {
      std::lock_guard lock(state_->m);
      if (auto e = state_->add_errors.find(folder.native()); e != state_->add_errors.end()) return e->second;
      state_->added.push_back(folder);
      return {};
    }
    void stop_impl() override {
      std::lock_guard lock(state_->m);
      ++state_->streams_stopped;
      state_->handler = nullptr;
    }

   private:
    std::shared_ptr<State> state_;
  };

  class EntryChanges final : public FolderEntryChanges {
   public:
    explicit EntryChanges(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~EntryChanges() override {
      std::lock_guard lock(state_->m);
      ++state_->entry_watches_ended;
    }

   protected:
    Wait wait_impl() override {
      std::unique_lock lock(m_);
      cv_.wait(lock, [this] { return interrupted_; });
      return Wait::Stopped;
    }
    void interrupt_impl() override {
      std::lock_guard lock(m_);
      interrupted_ = true;
      cv_.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
    std::mutex m_;
    std::condition_variable cv_;
    bool interrupted_ = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace tessaro::test
