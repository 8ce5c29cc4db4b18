// CoreEvents: what the lower layers ask of the higher ones. The core, the
// portal client and the pipeline call it when something happened that a
// duty above them (the main window, the tray, the dock, the trip, the folder
// watch, the upload worker, the heartbeat, the updater) must follow. The
// composition root (app/) implements it once, over the duties it built;
// tests plug in a recording fake.
//
// Every method returns promptly and may be called from any thread with no
// lock of the core held, unless it says otherwise. An implementation that
// needs the main thread posts there itself.
#pragma once

#include <filesystem>
#include <vector>

#include "core/app_state.hpp"
#include "core/records.hpp"

namespace tessaro {

class CoreEvents {
 public:
  CoreEvents() = default;
  CoreEvents(const CoreEvents&) = delete;
  CoreEvents& operator=(const CoreEvents&) = delete;
  virtual ~CoreEvents() = default;

  // Raises the main window (shown, unminimised, focused, made when missing)
  // on the main thread, later, and notes its use.
  virtual void show_main_window() = 0;
  // A newer tray model: the newest one wins, at most one refresh is on its
  // way to the main thread.
  virtual void refresh_tray(TrayModel model) = 0;
  // The trip put together by hand changed; `any_refused`: some of its files
  // are refused. The dock follows. Called with no lock held (the trip's
  // lock released), since the dock takes its own.
  virtual void refresh_dock(bool any_refused) = 0;
  // Empties the trip put together by hand and saves it. Blocks for the
  // file write; not on the main thread.
  virtual void clear_trip() = 0;
  // The folders to watch from now on (folders_to_watch, read by the caller
  // with the Store lock released). Blocks for the rebuild of the watch; must
  // not take the Store lock.
  virtual void restart_folder_watch(const std::vector<EnabledFolder>& folders) = 0;
  // Re-checks which watched folders exist now (one that appeared is
  // watched from now on). Takes the Store lock, then the watch's; blocks
  // like restart_folder_watch.
  virtual void recheck_folders() = 0;
  // PDF files opened with the program: the trip put together by hand takes
  // them on a task of its own; returns at once.
  virtual void open_files(std::vector<std::filesystem::path> paths) = 0;
  // New work for the upload worker (a queued document, the portal reachable
  // again): its next wait ends at once.
  virtual void wake_upload_worker() = 0;
  // The status heartbeat's next wait ends at once (the portal unreachable,
  // a new pairing).
  virtual void wake_heartbeat() = 0;
  // Something the diagnostics report counts has changed (a document left
  // the queue, a trip was sent): a report soon, folded with the others of
  // the same minute.
  virtual void diagnostics_wanted() = 0;
  // The update check's next wait ends at once (a newer version announced,
  // the portal reachable again).
  virtual void wake_updater() = 0;
};

// Hears nothing: a core that no composition root wired (tools, tests that
// need none of it).
class NoCoreEvents final : public CoreEvents {
 public:
  void show_main_window() override {}
  void refresh_tray(TrayModel) override {}
  void refresh_dock(bool) override {}
  void clear_trip() override {}
  void restart_folder_watch(const std::vector<EnabledFolder>&) override {}
  void recheck_folders() override {}
  void open_files(std::vector<std::filesystem::path>) override {}
  void wake_upload_worker() override {}
  void wake_heartbeat() override {}
  void diagnostics_wanted() override {}
  void wake_updater() override {}
};

}  // namespace tessaro
