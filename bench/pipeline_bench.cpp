// Whole-process benchmark of the main job: the real program, paired with the
// dev portal on loopback, watching Downloads.
//   (default)   latency: one PDF at a time, from its last write to the
//               upload's arrival at the portal, median over 50 files (target
//               <= 2.1 s, floor 2.0 s: the settle rule waits two quiet
//               seconds); then the burst below.
//   --burst     1,000 PDFs dropped at once until all are queued or sent,
//               against the settle floor plus the extraction time of the same
//               files divided by the two intake permits (target <= 1.15x on
//               a real disk), with the program's peak thread count (target
//               <= 64).
//   --syncs     the same burst, counting the program's fsync and fdatasync
//               calls while it lasts, per document (target <= 3).
//   --offline   bursts of 1,000 and of 3,000 PDFs with the portal gone, so
//               that everything stays queued; the cost per document of each
//               beyond the settle floor, and their ratio (target <= 1.2x).
// The program's data folder lies in the system temporary folder (TMPDIR):
// every change there is synced to the disk, so a burst also measures that
// disk's sync cost; the bench names the file system it ran on.
#include <dirent.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
  double seconds = 0;
  int peak_threads = 0;
};

// Moves the staged files into Downloads at once and waits until every one
// is queued on disk or sent.
BurstResult burst(Setup& s, const fs::path& staged, int first, int count) {
  const int pid = program_pid(TESSARO_EXE_PATH);
  const std::size_t uploads_before = s.uploads();
  BurstResult r;
  const auto start = Wall::now();
  for (int i = first; i < first + count; ++i) {
    const std::string name = "Reise-" + std::to_string(i) + ".pdf";
    fs::rename(staged / name, s.downloads() / name);
  }
  const auto taken = [&] { return s.queued() + (s.uploads() - uploads_before); };
  while (taken() < static_cast<std::size_t>(count) && Wall::now() - start < std::chrono::minutes(10)) {
    r.peak_threads = std::max(r.peak_threads, threads_of(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  r.seconds = seconds_since(start);
  return r;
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
  const BurstResult r = burst(s, staged, 0, kBurst);
  const double extraction = (before + sample_extraction(s.downloads(), work, 0, 5)) / 2;
  const double reference = 2.0 + extraction / 2;
  std::printf(
      "1,000 PDFs at once until all are queued: %.1f s against %.1f s (settle floor + extraction / 2 permits): "
      "%.2fx (target <= 1.15x on a real disk)\n",
      r.seconds, reference, r.seconds / reference);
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
    r = burst(s, staged, 0, kBurst);
    (void)perf.stop();
  }
  const test::RunResult listed = test::run_program("/usr/bin/perf", {"script", "-i", recording.string(), "-F", "pid"});
  std::size_t syncs = 0;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (std::atoi(line.c_str()) == pid) ++syncs;
  }
  std::printf("syncs of the program while 1,000 PDFs were taken in (%.1f s): %zu, %.2f per document (target <= 3)\n",
              r.seconds, syncs, static_cast<double>(syncs) / kBurst);
  std::printf("data folder on %s\n", file_system_of(s.data()).c_str());
  return 0;
}

// Seconds per document beyond the settle floor, for a burst of `count`
// into a program whose portal is gone.
double offline_cost(int count) {
  Setup s;
  if (!s.paired()) return -1;
  s.portal().stop();
  const fs::path staged = stage(s, 0, count);
  const BurstResult r = burst(s, staged, 0, count);
  const double per_document = (r.seconds - 2.0) / count;
  std::printf("offline, %d PDFs at once until all are queued: %.1f s, %.2f ms per document beyond the floor\n", count,
              r.seconds, per_document * 1000);
  s.stop();
  return per_document;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "--syncs") return count_syncs();
  if (mode == "--offline") {
    const double small = offline_cost(1000);
    const double large = offline_cost(3000);
    if (small <= 0 || large <= 0) return 1;
    std::printf("offline cost per document at 3,000 against 1,000: %.2fx (target <= 1.2x)\n", large / small);
    return 0;
  }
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
