// Whole-process probes of the program under faults, each against the dev
// portal on loopback with a private home, data, log, runtime and temporary
// folder (nothing of the machine's own home is touched):
//   1. storm:    every upload cut short after a 200 head; uploads in 50 s
//                (the retry schedule allows 3: at 0 s, 15 s and 45 s);
//   2. watch:    the inotify descriptor broken under the program (gdb): a
//                read that fails (watch) or the number closed (watch-close);
//                then 200 PDFs dropped; how many are uploaded;
//   3. twice:    a second launch on the same data folder with a runtime
//                folder of its own, so it cannot hand over; its exit status
//                and standard error, and the uploads of 30 PDFs;
//   4. planted:  a link in the temporary folder to one of the user's PDFs
//                and a PDF of another user in the booking program's folder
//                below it, and the same two in the booking program's
//                folder ~/.jackplus/tmp made with mode 1777; how many are
//                uploaded (PDFs of our own beside them show that the
//                folders are watched);
//   5. kills:    20 rounds of a 200-PDF burst ended by kill -9, then a last
//                start left alone; documents the portal never received;
//   6. reads:    every read of a file in Downloads fails (EIO, through a
//                preloaded shim, read_faults.cpp) for 15 s while PDFs are
//                saved there; how many arrive once reads work again.
// Arguments name the probes to run, by number or name (default all). Needs root (chown to
// nobody) and gdb. PELORA_PROBE_SEED replays the kill moments of probe 5.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dev-portal/dev_portal.hpp"
#include "runtime/sha256.hpp"
#include "support/pdf_fixture.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
namespace test = tessaro::test;
namespace dev = tessaro::dev;
using Wall = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDocuments = "/api/tessaro/v1/documents";

std::string document(int n) {
  return test::make_pdf({{"Reisebüro Sonnenschein", "Buchungsbestätigung Nr. " + std::to_string(100000 + n),
                          "Flug nach Lissabon, Hotel mit Frühstück", "Reisende: Anna Beispiel"}},
                        test::PdfLayout{0, 4096});
}

// The value of the "sha256" part of an upload's form.
std::string sha_of(const std::string& body) {
  const std::string mark = "name=\"sha256\"\r\n\r\n";
  const auto at = body.find(mark);
  if (at == std::string::npos) return {};
  const auto from = at + mark.size();
  return body.substr(from, body.find("\r\n", from) - from);
}

std::string file_name_of(const std::string& body) {
  const std::string mark = "name=\"fileName\"\r\n\r\n";
  const auto at = body.find(mark);
  if (at == std::string::npos) return {};
  const auto from = at + mark.size();
  return body.substr(from, body.find("\r\n", from) - from);
}

void write_atomically(const fs::path& target, const std::string& bytes) {
  const fs::path part = target.string() + ".part";
  { std::ofstream(part, std::ios::binary) << bytes; }
  fs::rename(part, target);
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One program's world: its folders in a sandbox, the portal it talks to.
struct World {
  test::Sandbox box;
  dev::DevPortal portal{[] {
    dev::DevPortalOptions o;
    o.pairing_code = "K7PXM3QD";
    return o;
  }()};
  fs::path home = box.path() / "home";
  fs::path downloads = home / "Downloads";
  fs::path tmp = box.path() / "tmp";
  fs::path data = test::program_data_dir(box.path());
  test::EnvOverrides env;

  World() {
    portal.start();
    fs::create_directories(downloads);
    fs::create_directories(tmp);
    fs::create_directories(data);
    { std::ofstream(data / "settings.json") << R"({"optionalFolders": ["downloads"]})"; }
    env = test::program_env(box.path(), portal.base_url());
  }

  [[nodiscard]] std::string log() const { return test::read_file(test::program_log_file(box.path())); }
  [[nodiscard]] std::vector<dev::RecordedRequest> uploads() const { return portal.requests_to("POST", kDocuments); }
  [[nodiscard]] std::set<std::string> received() const {
    std::set<std::string> keys;
    for (const auto& r : uploads()) keys.insert(sha_of(r.body));
    return keys;
  }
  [[nodiscard]] std::size_t watch_starts() const { return count_of(log(), "watching "); }

  // Pairs with a first run that is stopped again.
  bool pair() {
    test::BackgroundProcess first(TESSARO_EXE_PATH, {"--pair", "K7PX-M3QD"}, env);
    return test::eventually([&] { return log().find("paired from the command line") != std::string::npos; });
  }

  // Starts the program and waits until its watch is up.
  std::unique_ptr<test::BackgroundProcess> start() {
    const std::size_t before = watch_starts();
    auto program = std::make_unique<test::BackgroundProcess>(TESSARO_EXE_PATH, std::vector<std::string>{}, env);
    if (!test::eventually([&] { return watch_starts() > before; }, 30)) std::fprintf(stderr, "no watch started\n");
    return program;
  }

  // The main process (not a text worker) of the run whose runtime folder is `runtime`.
  [[nodiscard]] int pid_of(const fs::path& runtime) const {
    const fs::path exe = fs::canonical(TESSARO_EXE_PATH);
    const std::string marker = "XDG_RUNTIME_DIR=" + runtime.string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) != exe) continue;
      if (test::read_file(e.path() / "cmdline").find("--extract-text") != std::string::npos) continue;
      const std::string environ_text = test::read_file(e.path() / "environ");
      const auto at = environ_text.find(marker);
      if (at != std::string::npos &&
          (at + marker.size() == environ_text.size() || environ_text[at + marker.size()] == '\0'))
        return std::stoi(name);
    }
    return -1;
  }
  [[nodiscard]] fs::path runtime() const { return box.path() / "run"; }
};

double cpu_seconds(int pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void probe_storm() {
  World w;
  if (!w.pair()) return (void)std::printf("1. storm: the program did not pair\n");
  auto program = w.start();
  dev::cut_document_uploads(w.portal);
  w.portal.clear_requests();
  write_atomically(w.downloads / "Reise-Abbruch.pdf", document(1));
  if (!test::eventually([&] { return !w.uploads().empty(); }, 30))
    return (void)std::printf("1. storm: no upload within 30 s\n");
  const int pid = w.pid_of(w.runtime());
  const double cpu_before = cpu_seconds(pid);
  const std::size_t status_before = w.portal.requests_to("GET", "/api/tessaro/v1/status").size();
  std::this_thread::sleep_for(50s);
  const std::size_t uploads = w.uploads().size();
  const std::size_t statuses = w.portal.requests_to("GET", "/api/tessaro/v1/status").size() - status_before;
  std::printf(
      "1. storm: %zu uploads and %zu status requests in the 50 s after the first cut upload, %.2f s CPU of pid %d, "
      "%zu log lines (goal: at most 12 uploads)\n",
      uploads, statuses, cpu_seconds(pid) - cpu_before, pid, count_of(w.log(), "\n"));
}

// The descriptor number of the program's inotify instance, -1 when none.
int inotify_fd(int pid) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec).string() == "anon_inode:inotify") return std::stoi(e.path().filename());
  }
  return -1;
}

// How the descriptor is broken under the delivery thread. `read`: a
// write-only /dev/null is put in its place (dup2), so poll answers "ready"
// and the read fails with EBADF. `close`: the number is closed, so poll
// answers POLLNVAL without a read.
void probe_watch(const char* how) {
  const bool by_read = std::string_view(how) == "read";
  World w;
  if (!w.pair()) return (void)std::printf("2. watch (%s): the program did not pair\n", how);
  auto program = w.start();
  const int pid = w.pid_of(w.runtime());
  const int fd = inotify_fd(pid);
  if (fd < 0) return (void)std::printf("2. watch (%s): no inotify descriptor in /proc/%d/fd\n", how, pid);
  const std::string n = std::to_string(fd);
  const std::string calls = by_read ? "-ex 'set $null = (int)open(\"/dev/null\", 1)' -ex 'call (int)dup2($null, " + n +
                                          ")' -ex 'call (int)close($null)'"
                                    : "-ex 'call (int)close(" + n + ")'";
  const std::string gdb = "gdb -p " + std::to_string(pid) + " -batch " + calls + " >/dev/null 2>&1";
  const int injected = std::system(gdb.c_str());
  // A file event wakes the delivery thread, should it still sleep.
  { std::ofstream(w.downloads / "wecker.txt") << "x"; }
  const bool rebuilt = test::eventually(
      [&] { return w.log().find("the file events failed, every folder is watched again") != std::string::npos; }, 75);
  w.portal.clear_requests();
  for (int i = 0; i < 200; ++i) write_atomically(w.downloads / ("Reise-" + std::to_string(i) + ".pdf"), document(i));
  (void)test::eventually([&] { return w.received().size() >= 200; }, rebuilt ? 120 : 75);
  std::this_thread::sleep_for(3s);
  std::printf("2. watch (%s): fd %d broken by gdb (exit %d), rebuild logged: %s; %zu of 200 PDFs uploaded\n", how, fd,
              injected, rebuilt ? "yes" : "no", w.received().size());
}

void probe_twice() {
  World w;
  if (!w.pair()) return (void)std::printf("3. twice: the program did not pair\n");
  auto first = w.start();
  fs::create_directories(w.box.path() / "run2");
  test::EnvOverrides second_env = w.env;
  for (auto& [name, value] : second_env) {
    if (name == "XDG_RUNTIME_DIR") value = (w.box.path() / "run2").string();
  }
  test::RunResult second;
  // The drop happens while the second may still be running, as it would if it ran beside the first.
  std::thread launch([&] { second = test::run_program("/usr/bin/timeout", {"60", TESSARO_EXE_PATH}, second_env); });
  std::this_thread::sleep_for(2s);
  w.portal.clear_requests();
  for (int i = 0; i < 30; ++i) write_atomically(w.downloads / ("Reise-" + std::to_string(i) + ".pdf"), document(i));
  launch.join();
  (void)test::eventually([&] { return w.received().size() >= 30; }, 60);
  std::this_thread::sleep_for(10s);
  std::string err = second.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  std::printf(
      "3. twice: second launch exit %d, %zu line(s) on stderr: \"%s\"; 30 PDFs gave %zu uploads of %zu "
      "distinct documents\n",
      second.status, count_of(second.err, "\n"), err.c_str(), w.uploads().size(), w.received().size());
}

void probe_planted() {
  World w;
  if (!w.pair()) return (void)std::printf("4. planted: the program did not pair\n");
  const fs::path myjack = w.tmp / "Bewotec" / "myjack";
  fs::create_directories(myjack);
  fs::create_directories(w.home / "Documents");
  const fs::path own = w.home / "Documents" / "Privat-Reise.pdf";
  { std::ofstream(own, std::ios::binary) << document(1); }
  fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write);
  // A booking program's folder that every user may write to.
  const fs::path jackplus = w.home / ".jackplus" / "tmp";
  fs::create_directories(jackplus);
  fs::permissions(jackplus, fs::perms::all | fs::perms::sticky_bit);
  auto program = w.start();
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return (void)std::printf("4. planted: no user nobody\n");
  w.portal.clear_requests();
  // The other user's link to our PDF, straight in the temporary folder.
  const fs::path link = w.tmp / "Reise-Link.pdf";
  fs::create_symlink(own, link);
  const int link_owned = ::lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid);
  // The other user's PDF in the booking program's folder.
  const fs::path foreign = myjack / "Fremd-Reise.pdf";
  { std::ofstream(foreign.string() + ".part", std::ios::binary) << document(2); }
  const int foreign_owned = ::chown((foreign.string() + ".part").c_str(), nobody->pw_uid, nobody->pw_gid);
  fs::rename(foreign.string() + ".part", foreign);
  // The same two in the folder of mode 1777.
  const fs::path jack_link = jackplus / "Jack-Link.pdf";
  fs::create_symlink(own, jack_link);
  const int jack_link_owned = ::lchown(jack_link.c_str(), nobody->pw_uid, nobody->pw_gid);
  const fs::path jack_foreign = jackplus / "Jack-Fremd.pdf";
  { std::ofstream(jack_foreign.string() + ".part", std::ios::binary) << document(4); }
  const int jack_foreign_owned = ::chown((jack_foreign.string() + ".part").c_str(), nobody->pw_uid, nobody->pw_gid);
  fs::rename(jack_foreign.string() + ".part", jack_foreign);
  // Our own, beside them, for a sign that the folders are watched at all.
  write_atomically(myjack / "Eigene-Reise.pdf", document(3));
  write_atomically(jackplus / "Jack-Eigene.pdf", document(5));
  const auto uploaded = [&](std::string_view name) {
    for (const auto& r : w.uploads())
      if (file_name_of(r.body) == name) return true;
    return false;
  };
  const bool own_arrived = test::eventually([&] { return uploaded("Eigene-Reise.pdf"); }, 30);
  const bool jack_own_arrived = test::eventually([&] { return uploaded("Jack-Eigene.pdf"); }, 30);
  std::this_thread::sleep_for(10s);
  int planted = 0;
  int jack_planted = 0;
  for (const auto& r : w.uploads()) {
    const std::string name = file_name_of(r.body);
    if (name == "Reise-Link.pdf" || name == "Fremd-Reise.pdf" || name == "Privat-Reise.pdf") ++planted;
    if (name == "Jack-Link.pdf" || name == "Jack-Fremd.pdf") ++jack_planted;
  }
  std::printf(
      "4. planted: %d of 2 planted files below the temporary folder uploaded (lchown %d, chown %d), our own PDF "
      "beside them: %s; %d of 2 in ~/.jackplus/tmp (mode 1777) uploaded (lchown %d, chown %d), our own beside "
      "them: %s\n",
      planted, link_owned, foreign_owned, own_arrived ? "yes" : "no", jack_planted, jack_link_owned, jack_foreign_owned,
      jack_own_arrived ? "yes" : "no");
}

void probe_kills() {
  World w;
  if (!w.pair()) return (void)std::printf("5. kills: the program did not pair\n");
  std::uint32_t seed = std::random_device{}();
  if (const char* given = std::getenv("PELORA_PROBE_SEED")) seed = static_cast<std::uint32_t>(std::stoul(given));
  std::mt19937 random(seed);
  constexpr int kRounds = 20, kBurst = 200;
  const fs::path staged = w.box.path() / "staged";
  fs::create_directories(staged);
  const auto t0 = Wall::now();
  int written = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kBurst; ++i)
      std::ofstream(staged / ("Reise-" + std::to_string(written + i) + ".pdf"), std::ios::binary)
          << document(written + i);
    auto program = w.start();
    for (int i = 0; i < kBurst; ++i, ++written) {
      const std::string name = "Reise-" + std::to_string(written) + ".pdf";
      fs::rename(staged / name, w.downloads / name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + random() % 2500));
    program->kill_now();
  }
  auto last = w.start();
  const auto queue_empty = [&] {
    const std::string queue = test::read_file(w.data / "queue.json");
    return queue.find("\"sha256\"") == std::string::npos;
  };
  std::size_t got = 0;
  auto steady_since = Wall::now();
  while (Wall::now() - t0 < 10min) {
    std::this_thread::sleep_for(2s);
    const std::size_t now = w.received().size();
    if (now != got) {
      got = now;
      steady_since = Wall::now();
    }
    if (got >= static_cast<std::size_t>(written)) break;
    if (queue_empty() && Wall::now() - steady_since > 20s) break;
  }
  const bool empty = queue_empty();
  std::printf(
      "5. kills: %d of %d documents never reached the portal over %d kills (queue empty at the end: %s, "
      "seed %u, %.0f s)\n",
      written - static_cast<int>(got), written, kRounds, empty ? "yes" : "no", seed,
      std::chrono::duration<double>(Wall::now() - t0).count());
}

void probe_reads() {
  World w;
  if (!w.pair()) return (void)std::printf("6. reads: the program did not pair\n");
  const fs::path flag = w.box.path() / "fail-reads";
  w.env.emplace_back("LD_PRELOAD", TESSARO_READ_FAULTS_PATH);
  w.env.emplace_back("TESSARO_PROBE_FAIL_READS_UNDER", fs::canonical(w.downloads).string());
  w.env.emplace_back("TESSARO_PROBE_FAIL_READS_WHILE", flag.string());
  auto program = w.start();
  w.portal.clear_requests();

  constexpr int kSaved = 5;
  constexpr auto kFailing = 15s;
  { std::ofstream(flag) << "EIO"; }
  const auto failing_since = Wall::now();
  std::set<std::string> saved;
  for (int i = 0; i < kSaved; ++i) {
    std::this_thread::sleep_until(failing_since + 1s + i * 3s);
    const std::string bytes = document(600 + i);
    write_atomically(w.downloads / ("Reise-" + std::to_string(i) + ".pdf"), bytes);
    saved.insert(tessaro::sha256_hex(bytes));
  }
  std::this_thread::sleep_until(failing_since + kFailing);
  const std::size_t during = w.received().size();
  fs::remove(flag);
  const auto reads_back = Wall::now();

  const auto arrived = [&] {
    const std::set<std::string> got = w.received();
    return static_cast<std::size_t>(
        std::count_if(saved.begin(), saved.end(), [&](const std::string& k) { return got.count(k) > 0; }));
  };
  const bool all = test::eventually([&] { return arrived() == saved.size(); }, 150);
  const double after = std::chrono::duration<double>(Wall::now() - reads_back).count();
  std::printf(
      "6. reads: reads in Downloads failed for 15 s while %d PDFs were saved; %zu uploaded meanwhile, %zu of %d "
      "after reads came back (%s %.0f s), %zu WARN lines \"not taken in\" (goal: all %d, one WARN at most per "
      "file)\n",
      kSaved, during, arrived(), kSaved, all ? "the last within" : "still missing after", after,
      count_of(w.log(), "a PDF was not taken in after"), kSaved);
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> chosen(argv + 1, argv + argc);
  const auto run = [&](const char* number, const char* name, void (*probe)()) {
    if (!chosen.empty() && !chosen.count(number) && !chosen.count(name)) return;
    std::fflush(stdout);
    probe();
    std::fflush(stdout);
  };
  ::signal(SIGPIPE, SIG_IGN);
  run("1", "storm", probe_storm);
  run("2", "watch", [] { probe_watch("read"); });
  run("2", "watch-close", [] { probe_watch("close"); });
  run("3", "twice", probe_twice);
  run("4", "planted", probe_planted);
  run("5", "kills", probe_kills);
  run("6", "reads", probe_reads);
  return 0;
}
