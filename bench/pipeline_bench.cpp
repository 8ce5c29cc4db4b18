// Whole-process benchmark of the main job: the real program, paired with the
// dev portal on loopback, watching Downloads.
//   1. latency: one PDF at a time, from its last write to the upload's arrival
//      at the portal, median over 50 files (target <= 2.6 s, floor 2.0 s: the
//      settle rule waits two quiet seconds);
//   2. burst: 1,000 PDFs dropped at once until all are queued or sent, against
//      the settle floor plus the extraction time of the same files divided by
//      the two intake permits (target <= 1.3x), with the program's peak thread
//      count (target <= 64).
// With --burst only the second is run. The program's data folder lies in
// the system temporary folder (TMPDIR): every change there is synced to the
// disk, so the burst also measures that disk's sync cost; the bench names
// the file system it ran on.
#include <dirent.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
  const bool burst_only = argc > 1 && std::string_view(argv[1]) == "--burst";
  test::Sandbox box;
  dev::DevPortalOptions o;
  o.pairing_code = "K7PXM3QD";
  dev::DevPortal portal(o);
  portal.start();
  const fs::path home = box.path() / "home", downloads = home / "Downloads";
  const fs::path data = test::program_data_dir(box.path());
  fs::create_directories(downloads);
  fs::create_directories(box.path() / "tmp");
  fs::create_directories(data);
  { std::ofstream(data / "settings.json") << R"({"optionalFolders": ["downloads"]})"; }
  const test::EnvOverrides env = test::program_env(box.path(), portal.base_url());
  const auto log = [&] { return test::read_file(test::program_log_file(box.path())); };
  test::BackgroundProcess program(TESSARO_EXE_PATH, {"--pair", "K7PX-M3QD"}, env);
  if (!test::eventually([&] { return log().find("paired from the command line") != std::string::npos; })) {
    std::fprintf(stderr, "the program did not pair\n");
    return 1;
  }
  const auto uploads = [&] { return portal.requests_to("POST", "/api/tessaro/v1/documents").size(); };

  // 1. latency
  if (!burst_only) {
    std::vector<double> latencies;
    for (int i = 0; i < 50; ++i) {
      const std::size_t before = uploads();
      const fs::path target = downloads / ("Einzeln-" + std::to_string(i) + ".pdf");
      { std::ofstream(target, std::ios::binary) << document(i); }
      const auto written = Wall::now();
      while (uploads() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      latencies.push_back(std::chrono::duration<double>(Wall::now() - written).count());
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    std::printf("last write -> upload received, median of 50: %.2f s (target <= 2.60 s, floor 2.00 s)\n", median);
  }

  // The extraction time of the burst's files, one after another: every
  // tenth file, timed before the burst and again after it, so a passing
  // change in the machine's load weighs on both sides alike.
  constexpr int kBurst = 1000;
  const fs::path staged = box.path() / "staged";
  fs::create_directories(staged);
  for (int i = 0; i < kBurst; ++i)
    std::ofstream(staged / ("Reise-" + std::to_string(i) + ".pdf"), std::ios::binary) << document(1000 + i);
  const fs::path work = box.path() / "work";
  fs::create_directories(work);
  const auto sample_extraction = [&](const fs::path& folder, int first) {
    const auto t0 = Wall::now();
    for (int i = first; i < kBurst; i += 10) {
      (void)extract_text_in_child(folder / ("Reise-" + std::to_string(i) + ".pdf"), work,
                                  ExtractOptions{TESSARO_EXE_PATH});
    }
    return std::chrono::duration<double>(Wall::now() - t0).count() * 10;
  };
  const double extraction_before = sample_extraction(staged, 0);

  // 2. burst
  const int pid = program_pid(TESSARO_EXE_PATH);
  const std::size_t before = uploads();
  const auto start = Wall::now();
  for (int i = 0; i < kBurst; ++i) {
    fs::rename(staged / ("Reise-" + std::to_string(i) + ".pdf"), downloads / ("Reise-" + std::to_string(i) + ".pdf"));
  }
  int peak = 0;
  const auto taken = [&] {
    // Queued or already sent.
    const std::string queue = test::read_file(data / "queue.json");
    std::size_t queued = 0;
    for (std::size_t at = queue.find("\"sha256\""); at != std::string::npos; at = queue.find("\"sha256\"", at + 1))
      ++queued;
    return queued + (uploads() - before);
  };
  while (taken() < kBurst && Wall::now() - start < std::chrono::minutes(10)) {
    peak = std::max(peak, threads_of(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double burst = std::chrono::duration<double>(Wall::now() - start).count();
  const double extraction = (extraction_before + sample_extraction(downloads, 5)) / 2;
  const double reference = 2.0 + extraction / 2;
  std::printf(
      "1,000 PDFs at once until all are queued: %.1f s against %.1f s (settle floor + extraction / 2 permits): "
      "%.2fx (target <= 1.3x)\n",
      burst, reference, burst / reference);
  std::printf("peak thread count of the program: %d (target <= 64)\n", peak);
  std::printf("data folder on %s\n", file_system_of(data).c_str());
  return 0;
}
