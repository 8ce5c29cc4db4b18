/*
 * Carries both ends of a launch made while the program runs: the later process sends its unparsed
 * arguments across, and the running one parses them and acts on its App.
 */
#include "app/second_launch.hpp"

#include "app/app.hpp"
#include "build_config.hpp"
#include "core/launch_args.hpp"
#include "core/log.hpp"

namespace tessaro {

void on_second_instance(App& app, const std::vector<std::string>& args) {
  const LaunchOptions options = parse_launch_args(args);
  // Tested before autostart, so a launch with both still pairs; a trip or files beside the code
  // are not looked at, whereas setup_app handles all three.
  if (options.pair) {
    app.pair_from_launch(*options.pair);
    return;
  }
  if (options.autostart) return;
  app.show_main_window();
  if (options.trip) remember_trip_and_notify(app.core(), *options.trip);
  if (!options.files.empty()) app.open_files(options.files);
}

int hand_over_to_running(const std::vector<std::string>& args, const SingleInstanceOptions& options, std::FILE* err) {
  auto sent = SingleInstance::hand_over(build::APP_ID, args, options);
  if (sent) return 0;
  log_warn(log_target::kCore, "hand-over to the running program failed: {}", sent.error().detail);
  std::fprintf(err, "Pelora Tessaro is running already but did not take this launch over: %s\n",
               sent.error().detail.c_str());
  return 1;
}

}  // namespace tessaro
