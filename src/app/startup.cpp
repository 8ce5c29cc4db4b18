#include "app/startup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include <cstdio>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "app/page_calls.hpp"
#include "app/second_launch.hpp"
#include "build_config.hpp"
#include "core/core.hpp"
#include "core/log.hpp"
#include "core/relocation.hpp"
#include "core/session.hpp"
#include "core/settings_json.hpp"
#include "core/snapshot.hpp"
#include "core/store.hpp"
#include "core/watched_folders.hpp"
#include "pipeline/booking_program/myjack_source.hpp"
#include "pipeline/intake/leftovers.hpp"
#include "platform/autostart.hpp"
#include "platform/device_info.hpp"
#include "platform/folder_lock.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "platform/token_store.hpp"
#include "portal/api.hpp"
#include "portal/api_base.hpp"
#include "shell/update/update_restart.hpp"
#include "shell/update/update_schedule.hpp"
#include "shell/update/updater.hpp"
#include "shell/window/app_config.hpp"

namespace tessaro {
namespace {

// The login item follows the setting; only a failure to change it is told.
void sync_login_item(Core& core) {
  const bool wanted = core.store().lock()->settings.autostart;
  if (wanted) {
    if (auto r = set_login_item(true); !r) log_warn(log_target::kAutostart, "autostart: {}", r.error().detail);
  } else if (login_item_enabled()) {
    if (auto r = set_login_item(false); !r) log_warn(log_target::kAutostart, "autostart: {}", r.error().detail);
  }
}

// The first window: none when coming back from an update (the flag is
// cleared), started at login or given a pairing code.
bool first_window_wanted(Core& core, const LaunchOptions& options) {
  {
    auto store = core.store().lock();
    if (store->settings.resume_hidden) {
      store->settings.resume_hidden = false;
      save_settings(*store);
      return false;
    }
  }
  return !options.autostart && !options.pair.has_value();
}

// SIGTERM and SIGINT end the main loop. They are blocked before the first
// thread starts, so our threads inherit the mask, and one thread of their
// own takes them. A thread that a library starts with its own mask may still
// be picked for the signal: the handler then only writes to a pipe that the
// same thread reads, so no handler ever runs library code.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  (void)!::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }
  return set;
}

void watch_stop_signals(Shell& shell, sigset_t set) {
  std::thread([set, &shell]() mutable {
    // Unblocked here alone: the handler runs on this thread when the kernel
    // picks it, and its byte ends the wait below.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pollfd p{g_stop_pipe[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    shell.exit_app(0);
  }).detach();
}

// The device token at rest is read on a thread of its own: a keyring that
// is slow, locked (its unlock prompt waits for a person) or hung must hold
// neither the window, the tray nor a SIGTERM. The thread keeps the core
// alive; the program ends with _Exit, also while a prompt still waits.
void start_token_reading(std::shared_ptr<Core> core) {
  std::thread([core = std::move(core)] {
    KeyringCall call;  // never cancelled: the process ends around it
    read_token_at_start(*core, call);
  }).detach();
}

}  // namespace

AppContext desktop_context() {
  AppContext context = build_app_context_on_helper_thread();
  apply_api_base(context, api_base_url());
  return context;
}

Result<std::unique_ptr<App>> setup_app(Shell& shell, Clock& clock, const LaunchOptions& options, AppContext context) {
  SpawnToolRunner tools;
  if (relocate_if_needed(current_relocation_env(tools))) std::_Exit(0);

  auto dir = data_dir();
  if (!dir) return dir.take_error();
  if (auto made = ensure_private_dir(*dir); !made) return made.take_error();
  // One program per data folder, also when the single-instance socket could
  // not be made: two would take in and send every document twice and
  // overwrite each other's lists. Held until the process ends.
  static std::optional<FolderLock> data_folder_lock;
  auto lock = FolderLock::try_take(*dir / kDataFolderLockName);
  if (!lock) return lock.take_error();
  if (!*lock) {
    return Error::io(fmt::format("another Pelora Tessaro is running on the data folder {}", dir->string()));
  }
  data_folder_lock = std::move(*lock);

  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::make_unique<MyjackSource>());
  auto core = create_core(shell, clock, *dir, std::move(sources), TokenReading::Later);
  // Before any duty starts: nothing of this run owns a working copy yet.
  (void)clean_up_leftovers(*core);
  auto api = ApiClient::create(api_base_url(), current_device_info());
  if (!api) {
    Error e = api.take_error();
    e.detail = "HTTP client: " + e.detail;
    return e;
  }
  core->set_api(std::move(api).value());
  App::Options app_options;
  app_options.context = std::move(context);
  auto app = std::make_unique<App>(std::move(core), std::move(app_options));
  Core& c = app->core();

  log_info(log_target::kLib, "Pelora Tessaro {} started{}", c.version(), options.autostart ? " at login" : "");

  app->start();
  start_token_reading(app->shared_core());
  sync_login_item(c);

  if (first_window_wanted(c, options)) app->show_main_window();
  if (options.trip) remember_trip_and_notify(c, *options.trip);
  if (!options.files.empty()) app->open_files(options.files);
  if (options.pair) app->pair_from_launch(*options.pair);
  emit_state(c);
  return app;
}

int run_desktop(const std::vector<std::string>& args, Shell& shell, AppContext context) {
  // Requests run on several threads with curl's signals off; a write to a
  // closed connection must not end the program.
  signal(SIGPIPE, SIG_IGN);
  const sigset_t stop_signals = block_stop_signals();
  const LaunchOptions options = parse_launch_args(args);
  if (auto folder = log_dir()) init_log_file(*folder);

  // The guard's thread only posts: the core is reached on the main thread.
  std::unique_ptr<App> app;
  SingleInstanceOptions guard_options;
  guard_options.warn = [](const std::string& line) { log_warn(log_target::kCore, "{}", line); };
  auto claim = SingleInstance::acquire(
      build::APP_ID,
      [&shell, &app](std::vector<std::string> second_args, const std::string&) {
        shell.post_to_main([&app, a = std::move(second_args)] {
          if (app) on_second_instance(*app, a);
        });
      },
      guard_options);
  if (claim && !claim->is_first()) return hand_over_to_running(args, guard_options, stderr);
  if (!claim) log_warn(log_target::kCore, "single-instance guard: {}", claim.error().detail);

  watch_stop_signals(shell, stop_signals);
  // The door for the pages and the window events, before any window: a
  // call that comes before the core exists is refused by PageCalls.
  static PageCalls page_calls;
  shell.set_page_call_handler(page_calls.handler());
  shell.set_window_event_handler([&app](std::string_view label, WindowEvent event) {
    if (app) app->main_window().on_window_event(label, event);
  });
  auto started = setup_app(shell, system_clock(), options, std::move(context));
  if (!started) {
    log_error(log_target::kLib, "Pelora Tessaro could not start: {}", started.error().detail);
    std::fprintf(stderr, "Pelora Tessaro could not start: %s\n", started.error().detail.c_str());
    return 1;
  }
  app = std::move(started).value();
  // The core is registered before the main loop runs the first window's
  // creation, which setup_app only posted.
  page_calls.attach(app->core(), app_command_table(*app));
  const int code = shell.run_main_loop();
  if (auto executable = requested_restart()) {
    // The installed update takes over: the socket goes first, so that the
    // new program becomes the first launch rather than handing over to us.
    // The upload permit stays with the scheduler until the exec.
    log_info(log_target::kUpdater, "restarting into {}", *executable);
    // The exec ends every thread as _Exit does: what waits for a batch
    // goes first.
    app->core().store().flush();
    if (claim) claim->guard.reset();
    const std::string why = exec_program(*executable);
    // Returns only when the old program could not be started again either.
    const std::string again = recover_failed_restart(app->core(), app->updater(), *executable, why);
    log_error(log_target::kUpdater, "restart into {} failed: {}", *executable, again);
    std::_Exit(1);
  }
  // A quit: an installation under way stops before its exchange, or
  // finishes it and leaves the new program for the next start.
  app->quit_updates();
  log_info(log_target::kLib, "Pelora Tessaro stops");
  // The duties sleep on their timers and are not joined. What no batch has
  // carried yet (a postponed upload's due time, changes whose wait a run
  // left to another thread) is written first, so ending here loses nothing.
  app->core().store().flush();
  std::_Exit(code);
}

}  // namespace tessaro
