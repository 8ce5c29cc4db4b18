// What one tray refresh costs on the main thread: the menu of a model
// (tray_view) and drawing it on the desktop's tray (Shell::show_tray on the
// GTK shell: the AppIndicator menu changed in place). Each round alternates
// between two announcements that keep the trip codes, as most do; the
// "codes" rounds change them every time, so the copy items are made anew.
// The GTK part needs a display and a session bus (scripts/bench runs this
// under Xvfb and a private bus); without a display only the view is timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "gtk/gtk_shell.hpp"
#include "shell/tray/tray.hpp"

namespace tessaro {
namespace {

TrayModel model(bool paused, int codes_round) {
  TrayModel m;
  m.state.paired = true;
  m.state.paused = paused;
  m.state.version = "1.4.2";
  m.state.pending_uploads = 3;
  m.state.agency = AgencyView{"Reisebüro Sonnenschein", std::nullopt, std::nullopt};
  for (int i = 0; i < 3; ++i) {
    const std::string code = "K7Q" + std::to_string((codes_round * 3) + i);
    m.trips.push_back(TrayTrip{"Lissabon mit Frühstück · " + code + " kopieren", code});
  }
  return m;
}

void view_only(benchmark::State& state) {
  const TrayModel models[2] = {model(false, 0), model(true, 0)};
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tray_view(models[i++ & 1]));
  }
}
BENCHMARK(view_only);

std::unique_ptr<Shell>& gtk_shell() {
  static std::unique_ptr<Shell> shell = [] {
    int argc = 1;
    static char name[] = "tessaro_tray_bench";
    static char* args[] = {name, nullptr};
    char** argv = args;
    return make_gtk_shell(argc, argv, GtkShellOptions{});
  }();
  return shell;
}

void view_and_draw(benchmark::State& state) {
  Shell* shell = gtk_shell().get();
  if (shell == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  const bool codes_change = state.range(0) != 0;
  const TrayModel models[2] = {model(false, 0), model(true, codes_change ? 1 : 0)};
  shell->show_tray(initial_tray_view("1.4.2"));
  int i = 0;
  for (auto _ : state) {
    shell->show_tray(tray_view(models[i++ & 1]));
  }
}
BENCHMARK(view_and_draw)->Arg(0)->Arg(1)->ArgNames({"codes"});

}  // namespace
}  // namespace tessaro

BENCHMARK_MAIN();
