// Test aid: CoreEvents that records every call, in order, and does nothing
// else unless a test asks for it through the `on_*` functions.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core_events.hpp"

namespace tessaro::test {

// Records each callback under one mutex and then, where a matching hook is set, runs it after the
// lock is released. A hook may therefore call the accessors or clear(), which take the same
// non-recursive mutex and would otherwise deadlock. The accessors return copies, so a test can
// inspect them while further calls arrive. Arguments are kept in a list per kind of call, so the
// nth entry of such a list belongs to the nth call of that name.
class RecordingCoreEvents final : public CoreEvents {
 public:
  // Each call's name ("show_main_window", "wake_heartbeat", ...), in order.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  [[nodiscard]] std::size_t count(const std::string& name) const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name));
  }
  // Forgets what was recorded so far.
  void clear() {
    // All lists are emptied under one lock, which keeps the names and the recorded arguments in
    // step. The hooks stay set.
    std::lock_guard lock(m_);
    calls_.clear();
    restarts_.clear();
    opened_.clear();
    docks_.clear();
    trays_.clear();
  }
  // The folders of each restart_folder_watch.
  [[nodiscard]] std::vector<std::vector<EnabledFolder>> restarts() const {
    std::lock_guard lock(m_);
    return restarts_;
  }
  [[nodiscard]] std::vector<std::vector<std::filesystem::path>> opened() const {
    std::lock_guard lock(m_);
    return opened_;
  }
  [[nodiscard]] std::vector<bool> dock_refreshes() const {
    std::lock_guard lock(m_);
    return docks_;
  }
  [[nodiscard]] std::vector<TrayModel> trays() const {
    std::lock_guard lock(m_);
    return trays_;
  }

  // Run, outside the recorder's lock, after the call is recorded.
  std::function<void(const TrayModel&)> on_refresh_tray;
  // The hooks are read without the lock, so set them before another thread can make calls.
  std::function<void(bool any_refused)> on_refresh_dock;
  std::function<void()> on_clear_trip;
  std::function<void()> on_recheck_folders;
  std::function<void(const std::vector<EnabledFolder>&)> on_restart_folder_watch;

  void show_main_window() override { note("show_main_window"); }
  void refresh_tray(TrayModel model) override {
    {
      std::lock_guard lock(m_);
      calls_.emplace_back("refresh_tray");
      // Stored as a copy, because the hook below still needs the model.
      trays_.push_back(model);
    }
    // An empty std::function throws when called, hence the check.
    if (on_refresh_tray) on_refresh_tray(model);
  }
  void refresh_dock(bool any_refused) override {
    {
      std::lock_guard lock(m_);
      calls_.emplace_back("refresh_dock");
      docks_.push_back(any_refused);
    }
    if (on_refresh_dock) on_refresh_dock(any_refused);
  }
  void clear_trip() override {
    note("clear_trip");
    // note() has already released the lock here.
    if (on_clear_trip) on_clear_trip();
  }
  void restart_folder_watch(const std::vector<EnabledFolder>& folders) override {
    {
      std::lock_guard lock(m_);
      calls_.emplace_back("restart_folder_watch");
      restarts_.push_back(folders);
    }
    if (on_restart_folder_watch) on_restart_folder_watch(folders);
  }
  void recheck_folders() override {
    note("recheck_folders");
    if (on_recheck_folders) on_recheck_folders();
  }
  // There is no hook for this call, so the lock can be held to the end and the paths moved into
  // the record.
  void open_files(std::vector<std::filesystem::path> paths) override {
    std::lock_guard lock(m_);
    calls_.emplace_back("open_files");
    opened_.push_back(std::move(paths));
  }
  void wake_upload_worker() override { note("wake_upload_worker"); }
  void wake_heartbeat() override { note("wake_heartbeat"); }
  void diagnostics_wanted() override { note("diagnostics_wanted"); }
  void wake_updater() override { note("wake_updater"); }

 private:
  // For calls without an argument to keep. It takes m_ itself, so it must not be called with the
  // lock held.
  void note(const char* name) {
    std::lock_guard lock(m_);
    calls_.emplace_back(name);
  }

  // Mutable so that the const accessors can lock it.
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<std::vector<EnabledFolder>> restarts_;
  std::vector<std::vector<std::filesystem::path>> opened_;
  std::vector<bool> docks_;
  std::vector<TrayModel> trays_;
};

}  // namespace tessaro::test
