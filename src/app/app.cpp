#include "app/app.hpp"

#include <cstdlib>
#include <utility>

#include "core/log.hpp"
#include "core/snapshot.hpp"
#include "core/watched_folders.hpp"
#include "pipeline/trip/trip.hpp"
#include "pipeline/trip/trip_intake.hpp"
#include "platform/shell.hpp"
#include "portal/pairing.hpp"
#include "shell/commands/booking_commands.hpp"
#include "shell/commands/recent_documents.hpp"
#include "shell/commands/settings_commands.hpp"
#include "shell/dock/dock.hpp"
#include "shell/dock/window_auftrag.hpp"
#include "shell/update/updater.hpp"

namespace tessaro {

namespace {

// The dock finds the booking program's recent PDFs in its temporary folders.
DockSeams dock_seams() {
  DockSeams seams;
  seams.scan = [](Core& scanned, std::int64_t now) {
    std::vector<RecentPdf> found;
    for (auto& candidate : scan_recent_documents(recent_document_folders(scanned.sources()), now)) {
      found.push_back(RecentPdf{std::move(candidate.path), candidate.modified_ns});
    }
    return found;
  };
  return seams;
}

}  // namespace

App::App(std::shared_ptr<Core> core, Options options)
    : core_(std::move(core)),
      updater_(options.updater ? std::move(options.updater)
                               : std::make_shared<UpdaterSlot>(built_in_updater_config(*core_))),
      context_(std::move(options.context)),
      main_window_(*core_, core_->clock()),
      // Main thread, in the posted refresh: the newest model, drawn whole.
      tray_(core_->shell(), [&shell = core_->shell()](const TrayModel& model) { shell.show_tray(tray_view(model)); }),
      dock_(core_->clock(), options.window_reader ? std::move(options.window_reader) : linux_window_reader(), nullptr,
            dock_seams()),
      dock_watch_(*core_, dock_),
      diagnostics_(*core_),
      heartbeat_(*core_),
      upload_worker_(*core_),
      folder_watching_(*core_, std::move(options.watch_backend)),
      housekeeping_(*core_),
      update_scheduler_(*core_, *updater_, [this] { return folder_watching_.pending(); }) {
  load_booking(*core_);
  core_->set_events(*this);
}

App::~App() {
  // A click or a posted closure from now on finds no App; one under way
  // ends first.
  life_.end();
  // Every stop signal before any join: a duty that is joined waits for its
  // thread's current round only, never for another duty's sleep (a
  // scheduled report waiting out its minute, a watchdog, a hand-over).
  update_scheduler_.close();
  main_window_.stop();
  housekeeping_.close();
  if (container_watch_) container_watch_->close();
  upload_worker_.close();
  heartbeat_.close();
  dock_.watch_wake().close();
  // A hand-over waiting for its documents stops waiting and ends.
  dock_.stopping().close();
  diagnostics_.close();
  // Waiters for a permit fail at once.
  core_->intake_permits().close();
  core_->upload_permit().close();

  // The folder watch first: its channel closes with it, which ends the
  // settle loop that the task pool is about to join.
  folder_watching_.stop();
  update_scheduler_.stop();
  housekeeping_.stop();
  container_watch_.reset();
  upload_worker_.stop();
  heartbeat_.stop();
  dock_watch_.stop();
  // The tasks end while the duties they may report to still exist.
  core_->tasks().shutdown();
}

void App::start() {
  build_tray();
  folder_watching_.start();
  restart_watchers(*core_);
  upload_worker_.start();
  heartbeat_.start();
  if (!dock_.reader().available()) {
    log_info(log_target::kCore, "container watch not started: the booking program's window cannot be read here");
  } else if (auto watch = ContainerWatchTask::start(*core_)) {
    container_watch_ = std::move(watch).value();
  } else {
    log_warn(log_target::kCore, "container watch not started: {}", watch.error().detail);
  }
  housekeeping_.start();
  if (!dock_watch_.start()) log_warn(log_target::kCore, "dock watch not started");
  update_scheduler_.start();
}

void App::build_tray() {
  Shell& shell = core_->shell();
  // The shell keeps the handler for as long as it lives, which may be
  // longer than the App.
  shell.set_tray_handler([life = life_.ref()](const std::string& id) {
    const bool answered = life.run([&id](App& app) { handle_tray_menu_event(*app.core_, id, app.tray_actions()); });
    if (!answered) log_info(log_target::kTray, "tray entry {} not answered: the program is ending", id);
  });
  // The pages say when nothing shows the tray (a start at login without a
  // tray host shows nothing at all).
  shell.set_tray_host_handler([life = life_.ref()] { life.run([](App& app) { emit_state(*app.core_); }); });
  shell.show_tray(initial_tray_view(core_->version()));
}

TrayActions App::tray_actions() {
  Core* core = core_.get();
  TrayActions actions;
  actions.show_main_window = [life = life_.ref()] { (void)life.run([](App& app) { app.show_main_window_now(); }); };
  actions.pick_documents = [core] {
    // The task waits for the dialog, which the main thread shows: never run
    // here.
    if (!core->tasks().spawn([core] { pick_documents_from_tray(*core); })) {
      log_warn(log_target::kTray, "documents from the tray not picked: the program is ending");
    }
  };
  // The same exit as the quit_app command.
  actions.quit = [core] {
    if (!core->shell().exit_app(0)) {
      log_error(log_target::kTray, "quit: the shell did not take the exit request, ending now");
      core->store().flush();
      std::_Exit(0);
    }
  };
  actions.copy_code = [core](const std::string& code) { return core->shell().copy_text(code); };
  return actions;
}

void App::show_main_window_now() { main_window_.show(); }

void App::pair_from_launch(const std::string& code) {
  if (is_paired(*core_)) {
    log_info(log_target::kLib, "--pair ignored, already paired");
    return;
  }
  (void)core_->tasks().spawn([this, code] {
    Core& core = *core_;
    // At start the keyring may not have answered yet: a token behind it, or
    // behind a locked keyring, is a pairing as much as one already read.
    core.token_at_rest().wait_for_answer(core.clock());
    if (is_paired_or_locked(core)) {
      log_info(log_target::kLib, "--pair ignored, already paired");
      return;
    }
    const auto round = [this](Core&) { (void)heartbeat_.round(); };
    if (auto failure = pair_with_code(core, code, round)) {
      log_error(log_target::kLib, "pairing from the command line failed: {}", *failure);
      show_main_window();
      return;
    }
    for (const char* key : {"autostart", "onboarded"}) {
      if (auto refusal = apply_setting(core, key, true)) {
        log_warn(log_target::kLib, "{} after --pair: {}", key, *refusal);
      }
    }
    log_info(log_target::kLib, "paired from the command line");
  });
}

void App::show_main_window() {
  // What is posted holds the window's lifeline, not the App.
  main_window_.show_on_main_thread();
}

void App::refresh_tray(TrayModel model) { tray_.publish(std::move(model)); }

void App::refresh_dock(bool any_refused) { dock_after_booking_change(*core_, dock_, any_refused); }

void App::clear_trip() {
  {
    BookingLock trip = lock_booking(*core_);
    clear_booking(*trip);
  }
  save_booking(*core_);
}

void App::restart_folder_watch(const std::vector<EnabledFolder>& folders) { folder_watching_.restart(folders); }

void App::recheck_folders() { folder_watching_.recheck(); }

void App::open_files(std::vector<std::filesystem::path> paths) {
  // Start-up and a second launch call it on the main thread; adding writes
  // booking.json, so it goes to a task.
  Core* c = core_.get();
  const std::size_t count = paths.size();
  if (!core_->tasks().spawn([c, paths = std::move(paths)] { handle_opened_files(*c, paths); })) {
    log_warn(log_target::kBooking, "{} opened file(s) not added: the program is ending", count);
  }
}

void App::wake_upload_worker() { upload_worker_.wake(); }

void App::wake_heartbeat() { heartbeat_.wake(); }

void App::diagnostics_wanted() { diagnostics_.schedule(); }

void App::wake_updater() { update_scheduler_.wake(); }

}  // namespace tessaro
