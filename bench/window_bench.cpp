// The main window beside the least a GTK 3 window with a WebKit view can be
// (bench/minimal_window.py, showing a static page), on one X display, each
// figure a ratio measured in the same run:
//   1. launch to first content: from the start of the process to the first
//      screen grab that shows text (dark pixels) in its window, and to its
//      first pixels of any colour (the paper); launches of the two
//      alternate, the median of each counts;
//   2. at rest: both windows open side by side with nothing happening; over
//      the same interval the wake-ups (voluntary and involuntary context
//      switches of every thread) and the CPU time of each process and all
//      its descendants (the WebKit web and network processes). Threads come
//      and go meanwhile (the allocator's scavenger, the script engine's
//      markers): read every 100 ms, a thread that ended keeps the wake-ups
//      of its last reading.
// The program runs paired with the dev portal, set up, on the overview, in a
// sandbox of its own. Needs a display with a white root window (-wr) and a
// session bus: scripts/bench gives both.
//   --rest N      seconds at rest (default 60)
//   --launches N  launches of each window (default 7)
//   --settle N    seconds between both windows showing content and the
//                 rest's start. By default two rests of the same run, from
//                 8 s and from 30 s: some 10 to 25 s after the page loaded,
//                 WebKit collects the garbage of the page's scripts and gives
//                 the memory back (a page without scripts has none), and the
//                 first update check comes 60 s after the start, in both
//   --threads     the rest's wake-ups per thread too (by name; the main
//                 thread of each process marked)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev-portal/dev_portal.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kWakeTarget = 2.0;
constexpr double kCpuTarget = 1.5;
constexpr double kLaunchTarget = 1.2;
// Where the yardstick stands during the rest: right of the program's window,
// which the program centres on the screen.
constexpr int kYardstickX = 960;
// Where it stands for the launches: where the program's window opens.
constexpr int kCentreX = 490;
constexpr int kCentreY = 60;

// A child with its own environment whose pid we keep: terminated and reaped
// when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_lines;
    for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_lines) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  [[nodiscard]] pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The whole screen, grabbed at once. Content is text or the accent: a pixel
// with a channel below 0x80, which neither the white root, a white or grey
// empty view nor the paper has; a window is there once any pixel is not
// white.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  [[nodiscard]] bool open() const { return display_ != nullptr; }

  struct Look {
    bool window = false;
    bool content = false;
  };
  Look look() {
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes a;
    XGetWindowAttributes(display_, root, &a);
    XImage* image = XGetImage(display_, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    Look seen;
    if (image == nullptr) return seen;
    int dark = 0;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        if (r < 0xfd || g < 0xfd || b < 0xfd) seen.window = true;
        if (r < 0x80 || g < 0x80 || b < 0x80) ++dark;
      }
    }
    XDestroyImage(image);
    seen.content = dark >= 40;
    return seen;
  }
  // Waits until the screen is white again: the last window has gone.
  void wait_empty() {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (look().window && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

 private:
  Display* display_;
};

struct Launch {
  double window_ms = -1;
  double content_ms = -1;
};

// Starts `argv`, grabs the screen until content shows, and stops it again.
Launch time_launch(Screen& screen, const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env) {
  screen.wait_empty();
  Launch result;
  const auto t0 = Clock::now();
  Child child(argv, env);
  const auto until = t0 + std::chrono::seconds(20);
  while (Clock::now() < until) {
    const Screen::Look seen = screen.look();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (seen.window && result.window_ms < 0) result.window_ms = ms;
    if (seen.content) {
      result.content_ms = ms;
      break;
    }
  }
  // Let the start finish before the stop, so that the next launch does not
  // meet a half-written data folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  child.stop();
  return result;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What the kernel counted for one process tree: per thread the context
// switches (keyed by tid, so a thread that ends between two readings loses
// only what it did in between), per process its CPU time.
struct Reading {
  std::map<int, long> switches;        // tid -> voluntary + involuntary
  std::map<int, double> cpu;           // pid -> utime + stime (s)
  std::map<int, std::string> names;    // pid -> comm
  std::map<int, std::string> threads;  // tid -> process comm / thread comm, " [main]" for the process's own
  std::map<int, int> owner;            // tid -> pid
};

// Takes the newer reading of every thread and process into `kept`; one that
// is gone keeps its last (the counts only grow).
void keep_newer(Reading& kept, const Reading& r) {
  for (const auto& [tid, n] : r.switches) kept.switches[tid] = n;
  for (const auto& [pid, c] : r.cpu) kept.cpu[pid] = c;
  for (const auto& [pid, n] : r.names) kept.names[pid] = n;
  for (const auto& [tid, t] : r.threads) kept.threads[tid] = t;
  for (const auto& [tid, pid] : r.owner) kept.owner[tid] = pid;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int parent_of(int pid, std::string* name, double* cpu) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return -1;
  if (name != nullptr) *name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  if (cpu != nullptr)
    *cpu = static_cast<double>(std::stol(f[11]) + std::stol(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return std::stoi(f[1]);
}

std::vector<int> tree_of(int root) {
  std::map<int, int> parents;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    parents[std::stoi(n)] = parent_of(std::stoi(n), nullptr, nullptr);
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

long switches_of(const fs::path& status) {
  std::istringstream in(slurp(status));
  long n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      n += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

Reading read_tree(const std::vector<int>& pids) {
  Reading r;
  for (int pid : pids) {
    std::string name;
    double cpu = 0;
    if (parent_of(pid, &name, &cpu) < 0) continue;
    r.cpu[pid] = cpu;
    r.names[pid] = name;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const int tid = std::stoi(t.path().filename());
      r.switches[tid] = switches_of(t.path() / "status");
      std::string comm = slurp(t.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      r.threads[tid] = name + "/" + comm + (tid == pid ? " [main]" : "");
      r.owner[tid] = pid;
    }
  }
  return r;
}

struct Rest {
  long wakeups = 0;
  double cpu = 0;
  std::map<std::string, long> wakeups_by_name;
  // process/thread name -> wake-ups, and how many threads of that name woke
  std::map<std::string, std::pair<long, int>> wakeups_by_thread;
};

Rest difference(const Reading& before, const Reading& after) {
  Rest d;
  for (const auto& [tid, n] : after.switches) {
    const auto was = before.switches.find(tid);
    const long woke = n - (was == before.switches.end() ? 0 : was->second);
    if (woke <= 0) continue;
    d.wakeups += woke;
    auto& [n_woke, threads] = d.wakeups_by_thread[after.threads.at(tid)];
    n_woke += woke;
    ++threads;
    d.wakeups_by_name[after.names.at(after.owner.at(tid))] += woke;
  }
  for (const auto& [pid, s] : after.cpu) {
    const auto was = before.cpu.find(pid);
    d.cpu += s - (was == before.cpu.end() ? 0 : was->second);
  }
  return d;
}

const char* verdict(double ratio, double target) { return ratio >= 0 && ratio <= target ? "ok" : "OVER"; }

// The program's world: its folders in a sandbox, the portal it is paired
// with, its setup done.
struct World {
  test::Sandbox box;
  dev::DevPortal portal{[] {
    dev::DevPortalOptions o;
    o.pairing_code = "K7PXM3QD";
    return o;
  }()};
  std::map<std::string, std::string> env;

  World() {
    portal.start();
    for (const char* d : {"home", "tmp", "run"}) fs::create_directories(box.path() / d);
    fs::permissions(box.path() / "run", fs::perms::owner_all);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string line = *e;
      const auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The display and the session bus stay; everything else of the program
    // lives in the sandbox.
    for (auto& [k, v] : test::program_env(box.path(), portal.base_url())) {
      if (k == "DISPLAY" || k == "DBUS_SESSION_BUS_ADDRESS") continue;
      if (v)
        env[k] = *v;
      else
        env.erase(k);
    }
    env["NO_AT_BRIDGE"] = "1";
  }

  std::string log() const { return test::read_file(test::program_log_file(box.path())); }

  // Pairs with a first run, then marks the setup done, so that the window
  // opens on the overview.
  bool pair_and_set_up() {
    {
      Child first({TESSARO_EXE_PATH, "--pair", "K7PX-M3QD"}, env);
      if (!test::eventually([&] { return log().find("paired from the command line") != std::string::npos; }, 60)) {
        return false;
      }
    }
    const fs::path settings = test::program_data_dir(box.path()) / "settings.json";
    nlohmann::json j = nlohmann::json::parse(test::read_file(settings), nullptr, false);
    if (!j.is_object()) return false;
    j["onboarded"] = true;
    std::ofstream(settings) << j.dump(2);
    // A few trips of the last days, so that the overview shows its rows.
    nlohmann::json activity = nlohmann::json::array();
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      activity.push_back({{"id", "a" + n},
                          {"at", "2026-03-0" + n + "T09:30:00Z"},
                          {"fileName", "Voucher " + n + ".pdf"},
                          {"status", "created"},
                          {"message", ""},
                          {"trip",
                           {{"id", "trip-" + n},
                            {"title", "Reise " + n},
                            {"destination", "Rom"},
                            {"startDate", "2026-10-1" + n},
                            {"accessCode", "ABC-12" + n + "-XYZ"},
                            {"hasEmail", false},
                            {"email", nullptr}}},
                          {"draftId", nullptr}});
    }
    std::ofstream(test::program_data_dir(box.path()) / "activity.json") << activity.dump();
    return true;
  }
};

void launches(World& w, Screen& screen, int rounds) {
  const std::vector<std::string> program{TESSARO_EXE_PATH};
  const std::vector<std::string> yardstick{"/usr/bin/python3", TESSARO_MINIMAL_WINDOW, std::to_string(kCentreX),
                                           std::to_string(kCentreY)};
  std::vector<double> pw, pc, yw, yc;
  for (int i = 0; i < rounds; ++i) {
    // Alternating which goes first spreads the machine's noise over both.
    for (int k = 0; k < 2; ++k) {
      const bool ours = (i + k) % 2 == 0;
      const Launch l = time_launch(screen, ours ? program : yardstick, w.env);
      if (l.content_ms < 0) {
        std::printf("  %s launch %d: no content within 20 s\n", ours ? "program" : "yardstick", i + 1);
        continue;
      }
      (ours ? pw : yw).push_back(l.window_ms);
      (ours ? pc : yc).push_back(l.content_ms);
    }
  }
  const double p = median(pc), y = median(yc);
  const double ratio = y > 0 && p > 0 ? p / y : -1;
  std::printf(
      "launch to first content (median of %d): program %.0f ms, minimal window %.0f ms: %.2fx (target <= %.1fx) %s\n",
      rounds, p, y, ratio, kLaunchTarget, verdict(ratio, kLaunchTarget));
  const double pp = median(pw), yp = median(yw);
  std::printf(
      "  first pixels of the window: program %.0f ms, minimal window %.0f ms: %.2fx; content %.0f ms after them "
      "(minimal %.0f ms)\n",
      pp, yp, yp > 0 ? pp / yp : -1, p - pp, y - yp);
}

void report(int seconds, int settle, const Rest& p, const Rest& y, bool verbose) {
  const double wake = y.wakeups > 0 ? static_cast<double>(p.wakeups) / static_cast<double>(y.wakeups) : -1;
  const double cpu = y.cpu > 0 ? p.cpu / y.cpu : -1;
  std::printf(
      "at rest for %d s (from %d s after content): wake-ups program %ld, minimal window %ld: %.2fx (target <= "
      "%.1fx) %s\n",
      seconds, settle, p.wakeups, y.wakeups, wake, kWakeTarget, verdict(wake, kWakeTarget));
  std::printf(
      "at rest for %d s (from %d s after content): CPU program %.2f s, minimal window %.2f s: %.2fx (target <= "
      "%.1fx) %s\n",
      seconds, settle, p.cpu, y.cpu, cpu, kCpuTarget, verdict(cpu, kCpuTarget));
  for (const auto& [name, n] : p.wakeups_by_name) std::printf("  program: %-22s %ld wake-ups\n", name.c_str(), n);
  for (const auto& [name, n] : y.wakeups_by_name) std::printf("  minimal: %-22s %ld wake-ups\n", name.c_str(), n);
  if (!verbose) return;
  // Threads of one name (a pool, the program's unnamed duties) are summed:
  // "x3" says how many of them woke.
  const auto print = [](const char* who, const Rest& r) {
    for (const auto& [name, n] : r.wakeups_by_thread) {
      const std::string shown = n.second > 1 ? name + " x" + std::to_string(n.second) : name;
      std::printf("    %s thread %-44s %ld\n", who, shown.c_str(), n.first);
    }
  };
  print("program", p);
  print("minimal", y);
}

// One run, a rest from each of `settles` (seconds after content, ascending).
void rest(World& w, Screen& screen, int seconds, const std::vector<int>& settles, bool verbose) {
  screen.wait_empty();
  Child program({TESSARO_EXE_PATH}, w.env);
  Child yardstick({"/usr/bin/python3", TESSARO_MINIMAL_WINDOW, std::to_string(kYardstickX), std::to_string(kCentreY)},
                  w.env);
  test::eventually([&] { return screen.look().content; }, 30);
  const auto content = Clock::now();
  const auto since = [&](int s) { return content + std::chrono::seconds(s); };
  std::this_thread::sleep_until(since(settles.front()));
  const std::vector<int> ours = tree_of(program.pid());
  const std::vector<int> theirs = tree_of(yardstick.pid());
  struct Both {
    Reading p, y;
  };
  Both kept;
  std::map<int, Both> from, to;  // by settle
  for (auto next = Clock::now(); to.size() < settles.size(); next += std::chrono::milliseconds(100)) {
    std::this_thread::sleep_until(next);
    keep_newer(kept.p, read_tree(ours));
    keep_newer(kept.y, read_tree(theirs));
    const auto now = Clock::now();
    for (int s : settles) {
      if (from.count(s) == 0 && now >= since(s)) from[s] = kept;
      if (to.count(s) == 0 && now >= since(s + seconds)) to[s] = kept;
    }
  }
  for (int s : settles) report(seconds, s, difference(from[s].p, to[s].p), difference(from[s].y, to[s].y), verbose);
  if (verbose) std::printf("  the program's log:\n%s", w.log().c_str());
}

}  // namespace
}  // namespace tessaro

int main(int argc, char** argv) {
  int rest_seconds = 60;
  // 8 s: the first collections of the page's scripts fall in; 30 s: they
  // are over, the first update check is in.
  std::vector<int> settles{8, 30};
  int rounds = 7;
  bool verbose = false;
  // Flags in any order: "--threads" stands alone, the others take a number.
  for (int i = 1; i < argc; ++i) {
    const bool valued = i + 1 < argc;
    if (std::strcmp(argv[i], "--threads") == 0) verbose = true;
    if (valued && std::strcmp(argv[i], "--rest") == 0) rest_seconds = std::atoi(argv[++i]);
    if (valued && std::strcmp(argv[i], "--launches") == 0) rounds = std::atoi(argv[++i]);
    if (valued && std::strcmp(argv[i], "--settle") == 0) settles = {std::atoi(argv[++i])};
  }
  ::signal(SIGPIPE, SIG_IGN);
  tessaro::Screen screen;
  if (!screen.open()) {
    std::fprintf(stderr, "window bench: no display\n");
    return 1;
  }
  tessaro::World w;
  if (!w.pair_and_set_up()) {
    std::fprintf(stderr, "window bench: the program did not pair\n%s", w.log().c_str());
    return 1;
  }
  if (rounds > 0) tessaro::launches(w, screen, rounds);
  if (rest_seconds > 0) tessaro::rest(w, screen, rest_seconds, settles, verbose);
  return 0;
}
