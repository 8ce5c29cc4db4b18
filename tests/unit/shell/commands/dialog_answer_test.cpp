// The path of a dialog's answer: the file dialog's entries and the folder
// dialog's answer read by one rule.
#include "shell/commands/dialog_answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessaro {
namespace {

TEST(DialogAnswerPath, TakesFilesOnly) {
  const struct {
    std::string entry;
    std::optional<std::string> path;
  } cases[] = {
      {"/home/anna/Voucher.pdf", "/home/anna/Voucher.pdf"},
      {"file:///home/anna/Hotel%20Seeblick.pdf", "/home/anna/Hotel Seeblick.pdf"},
      {"FILE:///tmp/x.pdf", "/tmp/x.pdf"},
      {"file://localhost/tmp/x.pdf", "/tmp/x.pdf"},
      {"file:/tmp/x.pdf", "/tmp/x.pdf"},
      {"file:///tmp/%C3%BCber.pdf", "/tmp/über.pdf"},
      {"file://server/share/x.pdf", std::nullopt},  // another computer's file
      {"file:///tmp/x%2.pdf", std::nullopt},        // a broken escape
      {"file:///tmp/x%00.pdf", std::nullopt},       // no path holds a NUL
      {"file:///tmp/x.pdf?v=1", std::nullopt},
      {"https://example.org/x.pdf", std::nullopt},
      {"smb://server/x.pdf", std::nullopt},
      {"Voucher.pdf", std::nullopt},  // relative: to what?
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto path = dialog_answer_path(c.entry);
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (path) {
      EXPECT_EQ(path->string(), *c.path);
    }
  }
}

TEST(DialogAnswerPath, FolderTable) {
  struct Case {
    std::string answer;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/home/buero/Scans", "/home/buero/Scans"},
      {"/home/buero/Scans/", "/home/buero/Scans/"},
      {"file:///home/buero/Neuer%20Ordner", "/home/buero/Neuer Ordner"},
      {"file://localhost/home/buero/B%C3%BCro", "/home/buero/Büro"},
      {"file:///home/buero/100%25", "/home/buero/100%"},
      {"file:///home/buero/kaputt%2", std::nullopt},
      {"file:///home/buero/kaputt%zz", std::nullopt},
      {"file:///home/buero/%00", std::nullopt},
      {"file://nas/freigabe", std::nullopt},
      {"file://localhostx/a", std::nullopt},
      {"smb://nas/freigabe", std::nullopt},
      {"Scans", std::nullopt},
      {"", std::nullopt},
      {std::string("/home/a\0b", 9), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto path = dialog_answer_path(c.answer);
    EXPECT_EQ(path ? std::optional<std::string>(path->native()) : std::nullopt, c.path);
  }
}

// Both dialogs read by the same rule: a folder answer takes the spellings a
// file entry may have, and a file entry is refused what a folder is.
TEST(DialogAnswerPath, OneRuleForBothDialogs) {
  struct Case {
    std::string answer;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"FILE:///home/buero/Scans", "/home/buero/Scans"},  // a scheme has no letter case
      {"File://localhost/home/buero/Scans", "/home/buero/Scans"},
      {"file:/home/buero/Scans", "/home/buero/Scans"},  // no authority at all
      {"file:///home/buero/a%3Fb", "/home/buero/a?b"},  // a "?" in a name comes escaped
      {"file:///home/buero/a%23b", "/home/buero/a#b"},
      {"file:///home/buero/Scans?x=1", std::nullopt},  // a query names no folder
      {"file:///home/buero/Scans#oben", std::nullopt},
      {"/home/buero/a?b", "/home/buero/a?b"},  // a plain path is taken as it is
      {std::string("file:///home/a\0b", 16), std::nullopt},
      {"file://", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:", std::nullopt},
      {"file:home/buero", std::nullopt},
      {"fil", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto path = dialog_answer_path(c.answer);
    EXPECT_EQ(path ? std::optional<std::string>(path->native()) : std::nullopt, c.path);
  }
}

}  // namespace
}  // namespace tessaro
