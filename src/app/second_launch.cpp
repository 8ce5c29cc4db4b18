#include "app/second_launch.hpp"

#include "app/app.hpp"
#include "core/launch_args.hpp"

namespace tessaro {

void on_second_instance(App& app, const std::vector<std::string>& args) {
  const LaunchOptions options = parse_launch_args(args);
  if (options.pair) {
    app.pair_from_launch(*options.pair);
    return;
  }
  if (options.autostart) return;
  app.show_main_window();
  if (options.trip) remember_trip_and_notify(app.core(), *options.trip);
  if (!options.files.empty()) app.open_files(options.files);
}

}  // namespace tessaro
