// The real program in a real window: the executable in desktop mode on the
// X display of scripts/test-window (Xvfb and a private session bus),
// against the dev portal, with a desktop module that also serves the test's
// pages (tests/fixtures/pages). A page reports what it found as console
// lines "REPORT ...", which that module writes to standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dev-portal/dev_portal.hpp"
#include "platform/device_info.hpp"
#include "support/pdf_fixture.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

constexpr int kWindowPixels = 460 * 680;

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through scripts/test-window";
    portal.start();
    for (const char* d : {"home", "tmp", "run"}) fs::create_directories(box.path() / d);
    fs::permissions(box.path() / "run", fs::perms::owner_all);
    // The display and the session bus of the test stay; everything else of
    // the program lives in the sandbox.
    for (auto& entry : test::program_env(box.path(), portal.base_url())) {
      if (entry.first != "DISPLAY" && entry.first != "DBUS_SESSION_BUS_ADDRESS") env.push_back(entry);
    }
    env.emplace_back("NO_AT_BRIDGE", "1");
  }

  // Starts the program with the test's page folder `pages` as its main page.
  void start(const std::string& pages) {
    test::EnvOverrides with_pages = env;
    with_pages.emplace_back("TESSARO_TEST_PAGES", pages);
    started_at = std::chrono::steady_clock::now();
    program = std::make_unique<test::BackgroundProcess>(
        "/bin/sh", std::vector<std::string>{"-c", R"(exec "$0" >"$1" 2>&1)", TESSARO_WINDOW_EXE, out_file().string()},
        with_pages);
    ASSERT_TRUE(program->started());
  }

  fs::path out_file() const { return box.path() / "out.txt"; }
  std::string out() const { return test::read_file(out_file()); }
  std::string log() const { return test::read_file(test::program_log_file(box.path())); }
  bool reported(const std::string& line) const { return out().find("REPORT " + line) != std::string::npos; }

  // The paper colour's pixels on the whole screen (the root window is black).
  int paper_pixels() const {
    const fs::path shot = box.path() / "shot.xwd";
    const auto taken = test::run_program("/bin/sh", {"-c", R"(xwd -root -silent >"$0")", shot.string()});
    if (taken.status != 0) return -1;
    const auto counted =
        test::run_program("/usr/bin/python3", {TESSARO_PAPER_PIXELS, shot.string(), "0", "0", "100000", "100000"});
    return counted.status == 0 ? std::atoi(counted.out.c_str()) : -1;
  }

  // Runs the program and tests/window/screen_reader.py with `args` on a
  // session bus of their own, on which the accessibility bus can start;
  // `args` may name the program as "$0". Gives what the reader printed.
  test::RunResult read_window(const std::vector<std::string>& args) {
    test::EnvOverrides with_reader;
    for (const auto& entry : env) {
      if (entry.first != "NO_AT_BRIDGE") with_reader.push_back(entry);
    }
    with_reader.emplace_back("NO_AT_BRIDGE", std::nullopt);
    std::string reader = R"("$0" >"$1" 2>&1 & program=$!
timeout 240 /usr/bin/python3 "$2")";
    std::vector<std::string> run = {"--config-file=" TESSARO_A11Y_SESSION,
                                    "--",
                                    "/bin/sh",
                                    "-c",
                                    "",
                                    TESSARO_WINDOW_EXE,
                                    out_file().string(),
                                    TESSARO_SCREEN_READER};
    for (std::size_t i = 0; i < args.size(); ++i) {
      reader += args[i] == "$0" ? R"( "$0")" : " \"$" + std::to_string(i + 3) + "\"";
      run.push_back(args[i]);
    }
    run[4] = reader + R"(; status=$?
kill "$program"; wait "$program"
exit "$status")";
    return test::run_program("/usr/bin/dbus-run-session", run, with_reader);
  }

  // A line the reader says at a stage. One that carries a clock time
  // ("gerade eben") or a trip's random code is checked up to it.
  struct Said {
    const char* stage;
    std::string line;
    bool whole = true;
  };

  // Each of `lines` among what the reader said, and no screen that says a
  // value the page failed to fill in.
  static void expect_said(const test::RunResult& read, const std::vector<Said>& lines) {
    for (const auto& said : lines) {
      const std::string start = std::string(said.stage) + " " + said.line;
      const std::string whole = said.whole ? start + "\n" : start;
      EXPECT_NE(("\n" + read.out).find("\n" + whole), std::string::npos) << start << "\n" << read.out;
    }
    const std::regex unfilled(R"(\b(null|undefined|NaN)\b|\[object Object\])");
    std::istringstream out(read.out);
    for (std::string line; std::getline(out, line);) EXPECT_FALSE(std::regex_search(line, unfilled)) << line;
  }

  test::Sandbox box;
  dev::DevPortal portal;
  test::EnvOverrides env;
  std::chrono::steady_clock::time_point started_at;
  std::unique_ptr<test::BackgroundProcess> program;
};

TEST_F(RealWindow, ThePageTalksToTheCoreAndThePolicyHoldsItIn) {
  start("probe");
  ASSERT_TRUE(test::eventually([&] { return reported("done") || reported("probe failed"); }, 30)) << out();
  const std::string text = out();
  EXPECT_TRUE(reported("bridge function function")) << text;
  // A refusal reaches the page as the sentence itself, a plain string.
  EXPECT_TRUE(reported("refusal string: Command Get_state not found")) << text;
  EXPECT_TRUE(reported("get_state version 1.1.7")) << text;
  EXPECT_TRUE(reported("state-changed notifications false")) << text;
  EXPECT_TRUE(reported("inline script blocked")) << text;
  EXPECT_FALSE(reported("inline script ran")) << text;
  EXPECT_TRUE(reported("fetch blocked")) << text;
  // The inline script's refusal comes before the page's module can listen.
  EXPECT_NE(text.find("Refused to execute a script because its hash"), std::string::npos) << text;
  EXPECT_TRUE(reported("violations connect-src")) << text;
  EXPECT_TRUE(reported(R"(shell function answer {"err":"shell function dialog.open is not allowed"})")) << text;
  EXPECT_TRUE(reported("version 1.1.7")) << text;
  EXPECT_TRUE(reported("big message string: the page's message is larger than 1 MiB")) << text;
  EXPECT_TRUE(reported("show_window null")) << text;

  // The page's show_window brought the window up: painted, in the paper
  // colour, and the watchdog had nothing to do.
  ASSERT_TRUE(test::eventually([&] { return out().find("FIRST-FRAME main") != std::string::npos; }, 10)) << out();
  ASSERT_TRUE(test::eventually([&] { return paper_pixels() >= kWindowPixels * 9 / 10; }, 10))
      << "paper pixels: " << paper_pixels();
  EXPECT_EQ(log().find("slow to paint"), std::string::npos) << log();

  // The window list shows the program's icon: the window carries it, 32 by
  // 32, without setting one of its own.
  const auto icon =
      test::run_program("/bin/sh", {"-c", R"(id=$(xwininfo -root -tree | awk '/"Pelora Tessaro"/ {print $1; exit}'); )"
                                          R"([ -n "$id" ] && xprop -id "$id" _NET_WM_ICON | head -n 1)"});
  // xprop draws the icon; its first line names the size.
  EXPECT_NE(icon.out.find("_NET_WM_ICON(CARDINAL) = \tIcon (32 x 32):"), std::string::npos) << icon.out << icon.err;
  EXPECT_EQ(program->stop(), 0);
}

TEST_F(RealWindow, APageThatNeverReportsIsShownByTheWatchdog) {
  start("never-ready");
  ASSERT_TRUE(test::eventually([&] { return reported("never-ready loaded"); }, 30)) << out();
  ASSERT_TRUE(test::eventually(
      [&] {
        return log().find("[pelora_tessaro_lib::window][INFO] the page is slow to paint, window shown before it") !=
               std::string::npos;
      },
      10))
      << log();
  ASSERT_TRUE(test::eventually([&] { return out().find("FIRST-FRAME main") != std::string::npos; }, 10)) << out();
  ASSERT_TRUE(test::eventually([&] { return paper_pixels() >= kWindowPixels * 9 / 10; }, 10))
      << "paper pixels: " << paper_pixels();
  EXPECT_EQ(program->stop(), 0);
}

// The window's own pages with the accessibility bus on the test's display: a
// screen reader (tests/window/screen_reader.py, through AT-SPI) presses its
// way through the whole guided setup, the overview after a second launch,
// the settings and a trip that arrives, and prints what each screen says.
// It runs on a session bus of its own, on which the accessibility bus can
// start.
TEST_F(RealWindow, TheScreenReaderReadsTheSetupTheOverviewTheSettingsAndATrip) {
  const std::string wrong_code = portal.pairing_code() == "K7PX-M3QD" ? "M3QDK7PX" : "K7PXM3QD";
  // The booking program's folder is watched from the start; the reader
  // moves the confirmation into it once the overview has been read empty.
  const fs::path drop_folder = box.path() / "tmp/Bewotec/myjack";
  fs::create_directories(drop_folder);
  // Kept outside every folder the program watches until then.
  fs::create_directories(box.path() / "staged");
  const fs::path staged = box.path() / "staged/Bestaetigung_4711.pdf";
  {
    std::ofstream(staged, std::ios::binary)
        << test::make_pdf({{"Reisebüro Sonnenschein", "Buchungsbestätigung", "Flug nach Mallorca",
                            "Hotel mit Halbpension, Transfer inklusive", "Reisende: Anna Beispiel"}},
                          test::PdfLayout{0, 4096});
  }
  const auto read = read_window(
      {wrong_code, portal.pairing_code(), "$0", staged.string(), (drop_folder / "Bestaetigung_4711.pdf").string()});
  // A walk that stopped still says what it read up to there.
  EXPECT_EQ(read.status, 0) << read.out << read.err << out() << log();
  const std::string refusal =
      "Dieser Code ist ungültig oder abgelaufen. Bitte erzeugen Sie im Portal einen neuen Code.";
  // The code field is described by the refusal, so a screen reader says it
  // with the field.
  EXPECT_NE(read.out.find("DESCRIPTION " + refusal + "\n"), std::string::npos) << read.out;

  // What each screen draws, as lines the reader says at that stage.
  const DeviceInfo device = current_device_info();
  const std::vector<Said> lines = {
      {"WELCOME", "Pelora Tessaro"},
      {"WELCOME", "In zwei Minuten eingerichtet."},
      {"WELCOME", "Los geht’s"},
      {"PAIRING", "Schritt 1 von 4"},
      {"PAIRING", "Mit Ihrem Reisebüro verbinden"},
      {"PAIRING", "Den Code zeigt Ihnen das Pelora-Portal."},
      {"PAIRING", "Code im Portal holen"},
      {"PAIRING", refusal},
      {"PAIRED", "Verbunden mit Reisebüro Sonnenschein"},
      {"AUTOSTART", "Schritt 2 von 4"},
      {"AUTOSTART", "Mit dem Computer starten"},
      {"AUTOSTART", "Damit keine Buchung verloren geht, auch nach einem Neustart."},
      {"AUTOSTART", "Später"},
      // The status line that says it worked, below the lead.
      {"AUTOSTART-ON", "Eingeschaltet"},
      {"AUTOSTART-ON", "Damit keine Buchung verloren geht, auch nach einem Neustart."},
      {"PROGRAM", "Schritt 3 von 4"},
      {"PROGRAM", "Buchungsprogramm"},
      {"PROGRAM",
       "Ihr Buchungsprogramm wird erkannt, sobald Sie es öffnen. Als PDF gespeicherte Unterlagen kommen auch so an."},
      {"TEST", "Schritt 4 von 4"},
      {"TEST", "Einmal ausprobieren"},
      {"TEST", "Eine Testreise zeigt, dass alles ankommt."},
      {"TEST", "Die Testreise erscheint im Tourlotse von"},
      {"TEST", "Überspringen"},
      {"DONE", "Alles eingerichtet."},
      {"DONE",
       "Pelora Tessaro arbeitet jetzt im Hintergrund. Das Fenster öffnen Sie wieder über „Pelora Tessaro“ im "
       "Anwendungsmenü."},
      {"DONE", "Zeigen Sie in Ihrem Buchungsprogramm eine Reisebestätigung an. Die Reise kommt von selbst an."},
      {"OVERVIEW", "Reisebüro Sonnenschein"},
      {"OVERVIEW", "Verbunden · Noch nichts übertragen"},
      {"OVERVIEW", "Reisen"},
      {"OVERVIEW", "Noch keine Reise übertragen"},
      {"OVERVIEW",
       "Sobald Sie in Ihrem Buchungsprogramm eine Unterlage anzeigen, drucken oder speichern, erscheint die Reise "
       "hier."},
      {"OVERVIEW", "Pelora Tessaro " + device.app_version},
      {"SETTINGS", "Allgemein"},
      {"SETTINGS", "Startet unsichtbar im Hintergrund, sobald Sie sich anmelden."},
      {"SETTINGS", "Eine kurze Meldung, wenn eine neue Reise angelegt wurde."},
      {"SETTINGS", "Neue Unterlagen werden gesammelt und erst danach übertragen."},
      {"SETTINGS", "Überwachte Ordner"},
      {"SETTINGS", "Kein Buchungsprogramm gefunden"},
      {"SETTINGS", "Nur eingeschaltete Ordner werden geprüft. Übertragen werden nur Reiseunterlagen Ihres Reisebüros."},
      {"SETTINGS", "Downloads"},
      {"SETTINGS", (box.path() / "home/Downloads").string()},
      {"SETTINGS", "Reisebüro"},
      {"SETTINGS", "Reisebüro Sonnenschein"},
      {"SETTINGS", "Dieser Computer"},
      {"SETTINGS", device.name},
      {"SETTINGS",
       "Nach dem Trennen überträgt dieser Computer nichts mehr, bis Sie ihn mit einem neuen Code verbinden."},
      {"SETTINGS", "Sie nutzen Version " + device.app_version + ". Updates kommen automatisch."},
      {"NEW-TRIP", "Neue Reise übernommen"},
      {"NEW-TRIP", "Reise zu Bestaetigung_4711.pdf"},
      {"NEW-TRIP", "Reisecode"},
      {"NEW-TRIP", "E-Mail-Adresse des Kunden"},
      {"NEW-TRIP", "Dann braucht Ihr Kunde in der App nur den Reisecode."},
      {"NEW-TRIP", "Im Portal ansehen"},
      {"TRIP", "Verbunden · Letzte Übertragung ", false},
      {"TRIP", "Reise zu Bestaetigung_4711.pdf 1 Unterlage In der App, ohne E-Mail-Adresse · ", false},
      {"TRIP-OPEN", "Reisecode"},
      {"TRIP-OPEN", "Reisecode ", false},
      {"TRIP-OPEN", "Dann braucht Ihr Kunde in der App nur den Reisecode."},
      {"TRIP-OPEN", "Unterlagen"},
      {"TRIP-OPEN", "Bestaetigung_4711"},
      {"TRIP-OPEN", "Neue Reise angelegt · ", false},
      {"TRIP-OPEN", "Im Portal öffnen"},
      {"TRIP-EMAIL", "Die Bestätigung geht an kunde@beispiel.de. E-Mail-Adresse kunde@beispiel.de ändern"},
  };
  expect_said(read, lines);
}

// The setup's test step the other way: the test booking sent, and what its
// result says.
TEST_F(RealWindow, TheScreenReaderReadsTheSetupsTestBooking) {
  const auto read = read_window({"--test-booking", portal.pairing_code()});
  EXPECT_EQ(read.status, 0) << read.out << read.err << out() << log();
  // The address the test trip goes to is the agency's own, from the pairing.
  const std::string agency_address = "info@reisebuero-sonnenschein.example";
  expect_said(
      read,
      {
          {"TEST-SENT", "Testreise angelegt"},
          {"TEST-SENT", "Reisecode"},
          {"TEST-SENT", "Reisecode ", false},
          {"TEST-SENT", "Die Bestätigung geht an " + agency_address + ". E-Mail-Adresse " + agency_address + " ändern"},
          {"TEST-SENT", "In der Tourlotse-App mit " + agency_address + " anmelden und den Reisecode eingeben."},
          {"TEST-SENT", "Im Portal ansehen"},
          {"TEST-SENT", "Weiter"},
      });
}

// The page test's rule for words WebKit leaves out of the accessibility tree
// (ui-tests/browser/spoken-text.test.js, `lostSpans`) was read off WebKit's
// tree; here the same cases (tests/window/spoken/spans.html) are read again
// in a WebKitGTK window through AT-SPI, so a WebKit that reads them
// otherwise shows up here and not as words a screen reader misses.
TEST(WebKitTree, LeavesOutTheWordsOfExactlyTheSpansThePageTestFinds) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through scripts/test-window";
  test::Sandbox box;
  for (const char* d : {"home", "cache", "data", "config", "run"}) fs::create_directories(box.path() / d);
  fs::permissions(box.path() / "run", fs::perms::owner_all);
  const test::EnvOverrides env = {
      {"HOME", (box.path() / "home").string()},           {"XDG_CACHE_HOME", (box.path() / "cache").string()},
      {"XDG_DATA_HOME", (box.path() / "data").string()},  {"XDG_CONFIG_HOME", (box.path() / "config").string()},
      {"XDG_RUNTIME_DIR", (box.path() / "run").string()}, {"NO_AT_BRIDGE", std::nullopt},
  };
  const auto read = test::run_program(
      "/usr/bin/dbus-run-session",
      {"--config-file=" TESSARO_A11Y_SESSION, "--", "/usr/bin/python3", TESSARO_WEBKIT_TREE, TESSARO_SPOKEN_SPANS},
      env);
  EXPECT_EQ(read.status, 0) << read.err;
  // Beside the reader's answer stands what the accessibility bus prints.
  EXPECT_NE(("\n" + read.out).find("\nok\n"), std::string::npos) << read.out << read.err;
}

// Not a check: the figure for the notes. Run with
//   scripts/test-window --gtest_also_run_disabled_tests --gtest_filter=*FirstFrame*
TEST_F(RealWindow, DISABLED_FirstFrameAfterLaunchMedianOfTen) {
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    start("probe");
    ASSERT_TRUE(test::eventually([&] { return out().find("FIRST-FRAME main") != std::string::npos; }, 30));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_at).count());
    EXPECT_EQ(program->stop(), 0);
    fs::remove(out_file());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("launch to first frame: median %.0f ms (min %.0f, max %.0f)\n", (ms[4] + ms[5]) / 2, ms.front(),
              ms.back());
}

}  // namespace
}  // namespace tessaro
