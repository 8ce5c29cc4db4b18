// Whole-process benchmark of the main job: the real program, paired with the
// dev portal on loopback, watching Downloads.
//   (default)   latency: one PDF at a time, from its last write to the
//               upload's arrival at the portal, median over 50 files (target
//               <= 2.1 s, floor 2.0 s: the settle rule waits two quiet
//               seconds); then the burst below.
//   --burst     1,000 PDFs dropped at once until all are queued or sent,
//               against the settle floor plus the extraction time of the same
//               files divided by the two intake permits (target <= 1.15x on
//               a real disk), and until the portal received all of them
//               (target <= 1.25x of the same floor), with the program's peak
//               thread count (target <= 64).
//   --syncs     the same burst, counting the program's fsync and fdatasync
//               calls until the portal received every document, per
//               document (target <= 3).
//   --offline   bursts of 1,000, 3,000 and 10,000 PDFs with the portal gone,
//               so that everything stays queued: per document the time
//               beyond the settle floor, the bytes the program wrote and its
//               CPU time, each against the 1,000 figure (target <= 1.2x),
//               and the memory it gained per queued item (target <= 2 KB),
//               each measured after a first burst of 50 that pays what the
//               program pays once. --offline=N,M,... runs other sizes.
// The program's data folder lies in the system temporary folder (TMPDIR):
// every change there is synced to the disk, so a burst also measures that
// disk's sync cost; the bench names the file system it ran on.
#include <dirent.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "dev-portal/dev_portal.hpp"
#include "pipeline/intake/extract_text.hpp"
#include "support/pdf_fixture.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using tessaro::extract_text_in_child;
using tessaro::ExtractOptions;
namespace test = tessaro::test;
namespace dev = tessaro::dev;
using Wall = std::chrono::steady_clock;

namespace {

constexpr int kBurst = 1000;

std::string document(int n) {
  return test::make_pdf({{"Reisebüro Sonnenschein", "Buchungsbestätigung Nr. " + std::to_string(100000 + n),
                          "Flug nach Lissabon, Hotel mit Frühstück", "Reisende: Anna Beispiel"}},
                        test::PdfLayout{0, 4096});
}

int threads_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

int program_pid(const fs::path& exe) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == fs::canonical(exe)) {
      const std::string args = test::read_file(e.path() / "cmdline");
      if (args.find("--extract-text") == std::string::npos) return std::stoi(name);
    }
  }
  return -1;
}

std::string file_system_of(const fs::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return "an unknown file system";
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC: return "ext4";
    case TMPFS_MAGIC: return "tmpfs (syncs cost nothing)";
    case XFS_SUPER_MAGIC: return "xfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    default: return "file system type " + std::to_string(static_cast<unsigned long>(info.f_type));
  }
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

double seconds_since(Wall::time_point start) { return std::chrono::duration<double>(Wall::now() - start).count(); }

// One program over a fresh sandbox, paired with its own dev portal.
class Setup {
 public:
  Setup() {
    dev::DevPortalOptions o;
    o.pairing_code = "K7PXM3QD";
    portal_ = std::make_unique<dev::DevPortal>(o);
    portal_->start();
    fs::create_directories(downloads());
    fs::create_directories(box_.path() / "tmp");
    fs::create_directories(data());
    { std::ofstream(data() / "settings.json") << R"({"optionalFolders": ["downloads"]})"; }
    env_ = test::program_env(box_.path(), portal_->base_url());
    program_ = std::make_unique<test::BackgroundProcess>(TESSARO_EXE_PATH,
                                                         std::vector<std::string>{"--pair", "K7PX-M3QD"}, env_);
  }

  [[nodiscard]] bool paired() const {
    return test::eventually([&] { return log().find("paired from the command line") != std::string::npos; });
  }
  [[nodiscard]] std::string log() const { return test::read_file(test::program_log_file(box_.path())); }
  [[nodiscard]] fs::path downloads() const { return box_.path() / "home" / "Downloads"; }
  [[nodiscard]] fs::path data() const { return test::program_data_dir(box_.path()); }
  [[nodiscard]] fs::path root() const { return box_.path(); }
  [[nodiscard]] dev::DevPortal& portal() { return *portal_; }
  [[nodiscard]] std::size_t uploads() const { return portal_->requests_to("POST", "/api/tessaro/v1/documents").size(); }
  // Queued on disk.
  [[nodiscard]] std::size_t queued() const { return count_of(test::read_file(data() / "queue.json"), "\"sha256\""); }
  void stop() { (void)program_->stop(); }

 private:
  test::Sandbox box_;
  std::unique_ptr<dev::DevPortal> portal_;
  test::EnvOverrides env_;
  std::unique_ptr<test::BackgroundProcess> program_;
};

// `count` documents made beforehand in "staged", named Reise-{first + i}.pdf.
fs::path stage(Setup& s, int first, int count) {
  const fs::path staged = s.root() / "staged";
  fs::create_directories(staged);
  for (int i = first; i < first + count; ++i)
    std::ofstream(staged / ("Reise-" + std::to_string(i) + ".pdf"), std::ios::binary) << document(1000 + i);
  return staged;
}

struct BurstResult {
  double seconds = 0;           // until every file was queued on disk or sent
  double received_seconds = 0;  // until the portal received every one (when asked)
  int peak_threads = 0;
};

enum class Until { Taken, Received };

// Moves the staged files into Downloads at once and waits until every one
// is queued on disk or sent, and with Until::Received until the portal has
// received every one.
BurstResult burst(Setup& s, const fs::path& staged, int first, int count, Until until = Until::Taken) {
  const int pid = program_pid(TESSARO_EXE_PATH);
  const std::size_t uploads_before = s.uploads();
  const std::size_t queued_before = s.queued();
  BurstResult r;
  const auto start = Wall::now();
  for (int i = first; i < first + count; ++i) {
    const std::string name = "Reise-" + std::to_string(i) + ".pdf";
    fs::rename(staged / name, s.downloads() / name);
  }
  const auto received = [&] { return s.uploads() - uploads_before; };
  const auto taken = [&] { return s.queued() - queued_before + received(); };
  const auto give_up = start + std::chrono::minutes(10);
  while (taken() < static_cast<std::size_t>(count) && Wall::now() < give_up) {
    r.peak_threads = std::max(r.peak_threads, threads_of(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.seconds = seconds_since(start);
  if (until == Until::Received) {
    while (received() < static_cast<std::size_t>(count) && Wall::now() < give_up) {
      r.peak_threads = std::max(r.peak_threads, threads_of(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.received_seconds = seconds_since(start);
  }
  return r;
}

// What the kernel counts of a process: bytes handed to write(), CPU time
// of its own threads (its text workers not included), resident memory.
struct ProcessCounters {
  double written_bytes = 0;
  double cpu_seconds = 0;
  double resident_bytes = 0;
  // Of the resident memory: the heap, stacks and other anonymous pages, and
  // the pages of the program's and its libraries' files.
  double anonymous_bytes = 0;
  double file_bytes = 0;
};

ProcessCounters counters_of(int pid) {
  ProcessCounters c;
  const std::string proc = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(proc + "/io");
    std::string key;
    double value = 0;
    while (in >> key >> value) {
      if (key == "wchar:") c.written_bytes = value;
    }
  }
  {
    const std::string stat = test::read_file(proc + "/stat");
    // The fields after the command name, which may hold spaces: utime and
    // stime are the 12th and 13th of them.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    c.cpu_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  {
    std::ifstream in(proc + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) c.resident_bytes = std::stod(line.substr(6)) * 1024;
      if (line.rfind("RssAnon:", 0) == 0) c.anonymous_bytes = std::stod(line.substr(8)) * 1024;
      if (line.rfind("RssFile:", 0) == 0) c.file_bytes = std::stod(line.substr(8)) * 1024;
    }
  }
  return c;
}

// The extraction time of the burst's files, one after another: every tenth
// file, so a passing change in the machine's load weighs on both sides of
// the burst alike when it is taken before and after.
double sample_extraction(const fs::path& folder, const fs::path& work, int first, int offset) {
  const auto t0 = Wall::now();
  for (int i = first + offset; i < first + kBurst; i += 10) {
    (void)extract_text_in_child(folder / ("Reise-" + std::to_string(i) + ".pdf"), work,
                                ExtractOptions{TESSARO_EXE_PATH});
  }
  return seconds_since(t0) * 10;
}

void latency(Setup& s) {
  std::vector<double> latencies;
  for (int i = 0; i < 50; ++i) {
    const std::size_t before = s.uploads();
    const fs::path target = s.downloads() / ("Einzeln-" + std::to_string(i) + ".pdf");
    { std::ofstream(target, std::ios::binary) << document(i); }
    const auto written = Wall::now();
    while (s.uploads() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    latencies.push_back(seconds_since(written));
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("last write -> upload received, median of 50: %.2f s (target <= 2.10 s, floor 2.00 s)\n",
              latencies[latencies.size() / 2]);
}

void burst_against_floor(Setup& s) {
  const fs::path staged = stage(s, 0, kBurst);
  const fs::path work = s.root() / "work";
  fs::create_directories(work);
  const double before = sample_extraction(staged, work, 0, 0);
  const BurstResult r = burst(s, staged, 0, kBurst, Until::Received);
  const double extraction = (before + sample_extraction(s.downloads(), work, 0, 5)) / 2;
  const double reference = 2.0 + extraction / 2;
  std::printf(
      "1,000 PDFs at once until all are queued: %.1f s against %.1f s (settle floor + extraction / 2 permits): "
      "%.2fx (target <= 1.15x on a real disk)\n",
      r.seconds, reference, r.seconds / reference);
  std::printf(
      "1,000 PDFs at once until the portal received all: %.1f s against the same %.1f s: %.2fx (target <= "
      "1.25x)\n",
      r.received_seconds, reference, r.received_seconds / reference);
  std::printf("peak thread count of the program: %d (target <= 64)\n", r.peak_threads);
  if (const char* keep = std::getenv("BENCH_KEEP_LOG"))
    fs::copy_file(test::program_log_file(s.root()), keep, fs::copy_options::overwrite_existing);
}

// The fsync and fdatasync calls of the program while the burst lasts,
// counted by the kernel's tracepoints (perf, all processes, then the
// program's own picked out): tracing the program itself would slow every
// sync and so change how many documents share one.
int count_syncs() {
  if (!fs::exists("/usr/bin/perf")) {
    std::printf("syncs per document: not counted, perf is not installed (linux-perf)\n");
    return 0;
  }
  Setup s;
  if (!s.paired()) {
    std::fprintf(stderr, "the program did not pair\n");
    return 1;
  }
  const int pid = program_pid(TESSARO_EXE_PATH);
  const fs::path staged = stage(s, 0, kBurst);
  const fs::path recording = s.root() / "syncs.perf";
  BurstResult r;
  {
    test::BackgroundProcess perf("/usr/bin/perf", {"record", "-q", "-a", "-e", "syscalls:sys_enter_fsync", "-e",
                                                   "syscalls:sys_enter_fdatasync", "-o", recording.string()});
    // perf needs a moment to open its events on every processor.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r = burst(s, staged, 0, kBurst, Until::Received);
    (void)perf.stop();
  }
  const test::RunResult listed = test::run_program("/usr/bin/perf", {"script", "-i", recording.string(), "-F", "pid"});
  std::size_t syncs = 0;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (std::atoi(line.c_str()) == pid) ++syncs;
  }
  std::printf(
      "syncs of the program until the portal received 1,000 PDFs (%.1f s): %zu, %.2f per document (target <= 3)\n",
      r.received_seconds, syncs, static_cast<double>(syncs) / kBurst);
  std::printf("data folder on %s\n", file_system_of(s.data()).c_str());
  return 0;
}

// Per document of a burst of `count` into a program whose portal is gone.
struct OfflineCost {
  int count = 0;
  double seconds = 0;         // beyond the settle floor
  double written_bytes = 0;   // handed to write()
  double cpu_seconds = 0;     // the program's own threads
  double resident_bytes = 0;  // gained per queued item
};

// A first small burst before the measured one: what the program pays once,
// whatever it queues (code paged in from its files, the threads' stacks and
// heaps the intake brings up), is not a queued item's.
constexpr int kWarmUp = 50;

std::optional<OfflineCost> offline_cost(int count) {
  Setup s;
  if (!s.paired()) return std::nullopt;
  const int pid = program_pid(TESSARO_EXE_PATH);
  s.portal().stop();
  const fs::path staged = stage(s, 0, kWarmUp + count);
  const ProcessCounters start = counters_of(pid);
  (void)burst(s, staged, 0, kWarmUp);
  const ProcessCounters before = counters_of(pid);
  const BurstResult r = burst(s, staged, kWarmUp, count);
  const ProcessCounters after = counters_of(pid);
  OfflineCost c;
  c.count = count;
  c.seconds = (r.seconds - 2.0) / count;
  c.written_bytes = (after.written_bytes - before.written_bytes) / count;
  c.cpu_seconds = (after.cpu_seconds - before.cpu_seconds) / count;
  c.resident_bytes = (after.resident_bytes - before.resident_bytes) / count;
  std::printf(
      "offline, %d PDFs at once until all are queued: %.1f s; per document %.2f ms beyond the floor, %.1f KB "
      "written, %.2f ms CPU of the program; %.2f KB more memory per queued item (target <= 2 KB; anonymous "
      "%.2f KB, file pages %.2f KB), all after a first burst of %d; counted from before that burst, %.2f KB per "
      "item\n",
      count, r.seconds, c.seconds * 1000, c.written_bytes / 1024, c.cpu_seconds * 1000, c.resident_bytes / 1024,
      (after.anonymous_bytes - before.anonymous_bytes) / count / 1024,
      (after.file_bytes - before.file_bytes) / count / 1024, kWarmUp,
      (after.resident_bytes - start.resident_bytes) / (count + kWarmUp) / 1024);
  s.stop();
  return c;
}

int offline(std::string_view sizes) {
  std::vector<OfflineCost> costs;
  for (std::size_t at = 0; at <= sizes.size();) {
    const std::size_t comma = std::min(sizes.find(',', at), sizes.size());
    const auto cost = offline_cost(std::stoi(std::string(sizes.substr(at, comma - at))));
    if (!cost) return 1;
    costs.push_back(*cost);
    at = comma + 1;
  }
  const OfflineCost& first = costs.front();
  for (std::size_t i = 1; i < costs.size(); ++i) {
    const OfflineCost& c = costs[i];
    std::printf(
        "offline per document at %d against %d: time %.2fx, bytes written %.2fx, program CPU %.2fx (targets <= "
        "1.2x)\n",
        c.count, first.count, c.seconds / first.seconds, c.written_bytes / first.written_bytes,
        c.cpu_seconds / first.cpu_seconds);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "--syncs") return count_syncs();
  if (mode == "--offline") return offline("1000,3000,10000");
  if (mode.starts_with("--offline=")) return offline(mode.substr(std::string_view("--offline=").size()));
  Setup s;
  if (!s.paired()) {
    std::fprintf(stderr, "the program did not pair\n");
    return 1;
  }
  if (mode != "--burst") latency(s);
  burst_against_floor(s);
  std::printf("data folder on %s\n", file_system_of(s.data()).c_str());
  return 0;
}
