#include "shell/startup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <thread>

#include "build_config.hpp"
#include "core/core.hpp"
#include "core/log.hpp"
#include "core/relocation.hpp"
#include "core/snapshot.hpp"
#include "core/settings_json.hpp"
#include "core/store.hpp"
#include "core/watched_folders.hpp"
#include "pipeline/booking.hpp"
#include "pipeline/container_watch.hpp"
#include "pipeline/intake.hpp"
#include "pipeline/settle.hpp"
#include "pipeline/queue.hpp"
#include "pipeline/sources/myjack.hpp"
#include "platform/autostart.hpp"
#include "platform/device_info.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "portal/api.hpp"
#include "portal/api_base.hpp"
#include "portal/heartbeat.hpp"
#include "shell/housekeeping.hpp"
#include "shell/second_launch.hpp"

namespace tessaro {
namespace {

constexpr std::string_view kAutostartTarget = "pelora_tessaro_lib::autostart";

// The login item follows the setting; only a failure to change it is told.
void sync_login_item(Core& core) {
  const bool wanted = core.store.lock()->settings.autostart;
  if (wanted) {
    if (auto r = set_login_item(true); !r) log_warn(kAutostartTarget, "autostart: {}", r.error().detail);
  } else if (login_item_enabled()) {
    if (auto r = set_login_item(false); !r) log_warn(kAutostartTarget, "autostart: {}", r.error().detail);
  }
}

// The long-running duties, each on a thread of the task pool for the rest
// of the run, in this order. The dock watch and the update scheduler join
// them as they are built.
void spawn_long_running_tasks(Core& core) {
  Core* c = &core;
  (void)core.tasks.spawn([c] { run_upload_worker(*c); });
  (void)core.tasks.spawn([c] { run_heartbeat(*c); });
  (void)core.tasks.spawn([c] { run_container_watch(*c, c->stop_housekeeping); });
  (void)core.tasks.spawn([c] { periodic_task(*c); });
}

// The first window: none when coming back from an update (the flag is
// cleared), started at login or given a pairing code.
bool first_window_wanted(Core& core, const LaunchOptions& options) {
  {
    auto store = core.store.lock();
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
    struct pollfd p {g_stop_pipe[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    shell.exit_app(0);
  }).detach();
}

}  // namespace

void show_main_window(Core& core) {
  core.window_used_at.store(static_cast<std::uint64_t>(now_millis(core)));
  core.app.show_window(kMainWindow, "index.html");
}

Result<std::shared_ptr<Core>> setup_app(Shell& shell, Clock& clock, const LaunchOptions& options) {
  SpawnToolRunner tools;
  if (relocate_if_needed(current_relocation_env(tools))) std::_Exit(0);

  auto dir = data_dir();
  if (!dir) return dir.take_error();
  if (auto made = ensure_private_dir(*dir); !made) return made.take_error();

  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::make_unique<MyjackSource>());
  auto core = create_core(shell, clock, *dir, std::move(sources));
  auto api = ApiClient::create(api_base_url(), current_device_info());
  if (!api) {
    Error e = api.take_error();
    e.detail = "HTTP client: " + e.detail;
    return e;
  }
  core->api = std::move(api).value();
  core->hooks.show_main_window = [](Core& c) { show_main_window(c); };
  load_booking(*core);

  log_info(log_target::kLib, "Pelora Tessaro {} started{}", core->version, options.autostart ? " at login" : "");

  {
    Core* c = core.get();
    start_folder_watcher(*core, [c](const std::filesystem::path& path, DocumentOrigin origin) {
      (void)intake_file(*c, path, origin);
    });
  }
  restart_watchers(*core);
  sync_login_item(*core);
  spawn_long_running_tasks(*core);

  if (first_window_wanted(*core, options)) {
    Core* c = core.get();
    shell.post_to_main([c] { show_main_window(*c); });
  }
  if (options.trip) remember_trip_and_notify(*core, *options.trip);
  if (!options.files.empty() && core->hooks.open_files) core->hooks.open_files(*core, options.files);
  if (options.pair) handle_pair_argument(*core, *options.pair);
  emit_state(*core);
  return core;
}

int run_desktop(const std::vector<std::string>& args, Shell& shell) {
  // Requests run on several threads with curl's signals off; a write to a
  // closed connection must not end the program.
  signal(SIGPIPE, SIG_IGN);
  const sigset_t stop_signals = block_stop_signals();
  const LaunchOptions options = parse_launch_args(args);
  if (auto folder = log_dir()) init_log_file(*folder);

  // The guard's thread only posts: the core is reached on the main thread.
  std::shared_ptr<Core> core;
  SingleInstanceOptions guard_options;
  guard_options.warn = [](const std::string& line) { log_warn(log_target::kCore, "{}", line); };
  auto claim = SingleInstance::acquire(
      build::APP_ID,
      [&shell, &core](std::vector<std::string> second_args, const std::string&) {
        shell.post_to_main([&core, a = std::move(second_args)] {
          if (core) on_second_instance(*core, a);
        });
      },
      guard_options);
  if (claim && !claim->is_first()) {
    if (auto sent = SingleInstance::hand_over(build::APP_ID, args, guard_options); !sent) {
      log_warn(log_target::kCore, "hand-over to the running program failed: {}", sent.error().detail);
      return 1;
    }
    return 0;
  }
  if (!claim) log_warn(log_target::kCore, "single-instance guard: {}", claim.error().detail);

  watch_stop_signals(shell, stop_signals);
  auto started = setup_app(shell, system_clock(), options);
  if (!started) {
    log_error(log_target::kLib, "Pelora Tessaro could not start: {}", started.error().detail);
    std::fprintf(stderr, "Pelora Tessaro could not start: %s\n", started.error().detail.c_str());
    return 1;
  }
  core = std::move(started).value();
  const int code = shell.run_main_loop();
  log_info(log_target::kLib, "Pelora Tessaro stops");
  // The duties sleep on their timers; the files are written at every
  // change, so nothing is lost by ending here without joining them.
  std::_Exit(code);
}

}  // namespace tessaro
