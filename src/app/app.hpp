// The composition root: the core and every duty built over it, and the one
// implementation of CoreEvents, which routes what the lower layers ask to
// the duty that answers it.
//
//   App app(create_core(shell, clock, dir, sources));  // nothing runs yet
//   app.start();                                       // the duties run
//
// Threads: the duties each run on a thread of their own (heartbeat, upload
// worker, housekeeping, container watch) or on the core's task pool (the
// settle loop, scheduled reports). The program ends with the App alive;
// tests and every orderly end let it go, which stops the duties and joins
// the core's tasks before the core itself goes. What the App hands the shell
// (the tray handler) and posts to the main loop holds its lifeline, not its
// address, so it does nothing once the App is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/core_events.hpp"
#include "pipeline/booking_program/container_watch.hpp"
#include "pipeline/upload/upload_worker.hpp"
#include "pipeline/watch/folder_watching.hpp"
#include "portal/diagnostics.hpp"
#include "portal/heartbeat.hpp"
#include "runtime/lifeline.hpp"
#include "shell/commands/housekeeping.hpp"
#include "shell/dock/dock.hpp"
#include "shell/dock/dock_watch.hpp"
#include "shell/tray/tray.hpp"
#include "shell/tray/tray_publisher.hpp"
#include "shell/update/update_schedule.hpp"
#include "shell/update/updater.hpp"
#include "shell/window/app_config.hpp"
#include "shell/window/window.hpp"

namespace tessaro {

class App final : public CoreEvents {
 public:
  // Which file events the folder watch reads; tests hand in a fake. The
  // updater's state (none: the built-in one, built_in_updater_config) and the
  // built-in configuration the start-up made once for the whole program
  // (the window system's shell reads the same); tests leave it empty.
  struct Options {
    WatchBackend watch_backend = inotify_backend();
    std::shared_ptr<UpdaterSlot> updater = nullptr;
    AppContext context;
    // The reader of the booking program's window, which the dock and the
    // container watch follow (none: this platform's, linux_window_reader).
    std::shared_ptr<BookingWindowReader> window_reader = nullptr;
  };

  // Loads the trip put together by hand and builds the duties; wires the
  // core's events to this object. Main thread, before any task runs.
  App(std::shared_ptr<Core> core, Options options);
  explicit App(std::shared_ptr<Core> core) : App(std::move(core), Options{}) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Refuses the tray handler's later clicks, closes every duty's stop
  // signal, then joins the duties (the folder watch first) and the core's
  // tasks.
  ~App() override;

  // The tray (build_tray), the folder watch on the current settings, then
  // the long-running duties in this order: upload worker, heartbeat,
  // container watch, housekeeping, dock watch, update scheduler. The
  // container watch and the dock watch read the booking program's window;
  // where the window reader cannot read it at all (Linux) neither runs, so
  // nothing wakes every few seconds to find no window.
  void start();

  // Main thread, in the start-up step before the folder watch starts: the
  // tray's first view and its click handler. The first announcement's
  // refresh replaces the view.
  void build_tray();
  // What a click on the tray menu does in this program: the main window
  // through the App, the document dialog on a task, quit with status 0, the
  // shell's clipboard; the slow work on the core's task pool.
  [[nodiscard]] TrayActions tray_actions();

  [[nodiscard]] Core& core() { return *core_; }
  [[nodiscard]] std::shared_ptr<Core> shared_core() const { return core_; }
  [[nodiscard]] Heartbeat& heartbeat() { return heartbeat_; }
  [[nodiscard]] FolderWatching& folder_watching() { return folder_watching_; }
  [[nodiscard]] TrayPublisher& tray() { return tray_; }
  [[nodiscard]] MainWindow& main_window() { return main_window_; }
  [[nodiscard]] UpdaterSlot& updater() { return *updater_; }
  // The main loop ended for a quit: see UpdateScheduler::quit.
  void quit_updates() { update_scheduler_.quit(); }
  [[nodiscard]] DockSlot& dock() { return dock_; }
  [[nodiscard]] bool container_watch_running() const { return container_watch_ != nullptr; }

  // The built-in configuration the start-up made (tests: what they handed in).
  [[nodiscard]] const AppContext& context() const { return context_; }

  // Main thread: shows the main window and notes its use.
  void show_main_window_now();
  // When the main window was last used (ms since the epoch), 0 never.
  [[nodiscard]] std::uint64_t window_used_at() const { return core_->window_used_at().load(); }

  // A pairing code from a launch: pairs on the task pool unless paired.
  void pair_from_launch(const std::string& code);

  // CoreEvents.
  void show_main_window() override;
  void refresh_tray(TrayModel model) override;
  void refresh_dock(bool any_refused) override;
  void clear_trip() override;
  void restart_folder_watch(const std::vector<EnabledFolder>& folders) override;
  void recheck_folders() override;
  void open_files(std::vector<std::filesystem::path> paths) override;
  void wake_upload_worker() override;
  void wake_heartbeat() override;
  void diagnostics_wanted() override;
  void wake_updater() override;

 private:
  std::shared_ptr<Core> core_;
  // Before the scheduler, which holds it by reference.
  std::shared_ptr<UpdaterSlot> updater_;
  AppContext context_;
  MainWindow main_window_;
  TrayPublisher tray_;
  // The dock's state, shared by its watch, its commands and the trip's
  // changes.
  DockSlot dock_;
  DockWatchDuty dock_watch_;
  Diagnostics diagnostics_;
  Heartbeat heartbeat_;
  UploadWorker upload_worker_;
  FolderWatching folder_watching_;
  Housekeeping housekeeping_;
  std::unique_ptr<ContainerWatchTask> container_watch_;
  UpdateScheduler update_scheduler_;
  Lifeline<App> life_{this};
};

}  // namespace tessaro
