#include "headless/headless_shell.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tessaro {
namespace {

TEST(HeadlessShell, KeepsEventsForTestsAndDropsThemForTheProgram) {
  HeadlessShell kept;
  HeadlessShell dropped(HeadlessShell::Mode::NoDisplay);
  for (int i = 0; i < 3; ++i) {
    kept.emit_all("state-changed", "{}");
    dropped.emit_all("state-changed", "{}");
  }
  EXPECT_EQ(kept.events().size(), 3u);
  EXPECT_TRUE(dropped.events().empty());
}

WindowSpec spec_named(const std::string& label) {
  WindowSpec spec;
  spec.label = label;
  return spec;
}

TEST(HeadlessShell, TellsATrayHostOnlyWhenATestSetsOneAndReportsEachChange) {
  HeadlessShell shell;
  int told = 0;
  shell.set_tray_host_handler([&] { ++told; });
  EXPECT_EQ(shell.tray_host(), std::nullopt);
  struct Step {
    std::optional<bool> host;
    int told_after;
  };
  // The same answer again is no change.
  for (const Step& s : {Step{false, 1}, Step{false, 1}, Step{true, 2}, Step{std::nullopt, 3}, Step{true, 4}}) {
    shell.set_tray_host(s.host);
    EXPECT_EQ(shell.tray_host(), s.host);
    EXPECT_EQ(told, s.told_after);
  }
}

// The program without a display publishes a tray view and may notify with
// every document: it must not hold one of each per document for ever.
TEST(HeadlessShell, TheProgramKeepsOnlyTheNewestTrayViewAndNoNotifications) {
  HeadlessShell kept;
  HeadlessShell dropped(HeadlessShell::Mode::NoDisplay);
  for (int i = 0; i < 3; ++i) {
    const TrayView view{"Pelora Tessaro " + std::to_string(i), false, {}};
    kept.show_tray(view);
    dropped.show_tray(view);
    EXPECT_EQ(kept.show_notification("Pelora Tessaro", "Neue Reise übernommen."), std::nullopt);
    EXPECT_EQ(dropped.show_notification("Pelora Tessaro", "Neue Reise übernommen."), std::nullopt);
  }
  EXPECT_EQ(kept.tray_views().size(), 3u);
  EXPECT_EQ(kept.notifications().size(), 3u);
  ASSERT_EQ(dropped.tray_views().size(), 1u);
  EXPECT_EQ(dropped.tray_views().front().title, "Pelora Tessaro 2");
  EXPECT_TRUE(dropped.notifications().empty());
}

// Each kind of request the shell records, handed over `n` times with the
// text of the i-th, and how it reads back.
struct Recorded {
  const char* what;
  std::function<void(HeadlessShell&, const std::string&)> hand;
  std::function<std::vector<std::string>(const HeadlessShell&)> read;
};

std::vector<Recorded> recorded_kinds() {
  return {
      {"tray views",
       [](HeadlessShell& s, const std::string& t) {
         s.show_tray(TrayView{t, false, {}});
       },
       [](const HeadlessShell& s) {
         std::vector<std::string> out;
         for (const auto& v : s.tray_views()) out.push_back(v.title);
         return out;
       }},
      {"notifications", [](HeadlessShell& s, const std::string& t) { (void)s.show_notification("Pelora Tessaro", t); },
       [](const HeadlessShell& s) {
         std::vector<std::string> out;
         for (const auto& n : s.notifications()) out.push_back(n.body);
         return out;
       }},
      {"opened addresses", [](HeadlessShell& s, const std::string& t) { (void)s.open_url(t); },
       [](const HeadlessShell& s) { return s.opened_urls(); }},
      {"copied texts", [](HeadlessShell& s, const std::string& t) { (void)s.copy_text(t); },
       [](const HeadlessShell& s) { return s.copied_texts(); }},
      {"dialog starts",
       [](HeadlessShell& s, const std::string& t) {
         s.pick_pdf_files("Unterlagen einer Reise auswählen", t, [](auto) {});
       },
       [](const HeadlessShell& s) { return s.file_dialog_starts(); }},
      {"windows",
       [](HeadlessShell& s, const std::string& t) {
         (void)s.create_window(spec_named(t));
         (void)s.close_window(t);
       },
       [](const HeadlessShell& s) { return s.windows_shown(); }},
  };
}

TEST(HeadlessShell, KeepsTheNewestOfEachRequestAndNoMore) {
  // A heartbeat's state a minute for a week, in small: the record holds the
  // newest, oldest first, however long the run.
  const std::size_t handed = kHeadlessKept * 3 + 5;
  for (const Recorded& kind : recorded_kinds()) {
    HeadlessShell shell;
    for (std::size_t i = 0; i < handed; ++i) kind.hand(shell, std::to_string(i));
    const std::vector<std::string> kept = kind.read(shell);
    ASSERT_EQ(kept.size(), kHeadlessKept) << kind.what;
    EXPECT_EQ(kept.front(), std::to_string(handed - kHeadlessKept)) << kind.what;
    EXPECT_EQ(kept.back(), std::to_string(handed - 1)) << kind.what;
  }
}

TEST(HeadlessShell, AFewRequestsAreKeptWhole) {
  for (const Recorded& kind : recorded_kinds()) {
    HeadlessShell shell;
    for (int i = 0; i < 3; ++i) kind.hand(shell, std::to_string(i));
    EXPECT_EQ(kind.read(shell), (std::vector<std::string>{"0", "1", "2"})) << kind.what;
  }
}

TEST(HeadlessShell, WithoutADisplayAWindowIsLoggedAndNotKept) {
  LogCapture log;
  HeadlessShell shell(HeadlessShell::Mode::NoDisplay);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(shell.create_window(spec_named("main")), std::nullopt);
  }
  EXPECT_FALSE(shell.window_exists("main"));
  EXPECT_EQ(shell.window_visible("main"), std::nullopt);
  EXPECT_FALSE(shell.show_window("main"));
  EXPECT_TRUE(shell.windows_shown().empty());
  // Each request leaves its line, the second one too: no window is open to
  // take it instead.
  std::size_t lines = 0;
  for (const LogEntry& e : log.entries()) {
    if (e.message == "window main requested, no display to show it on") ++lines;
  }
  EXPECT_EQ(lines, 2u);
}

}  // namespace
}  // namespace tessaro
