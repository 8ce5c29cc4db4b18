/*
 * Lists the PDF files that the booking program left lately, for a page to offer. The fixture puts
 * files with chosen ages and sizes into sandboxed source folders and asks the command through the
 * dispatcher; the ages are measured against the fake clock, so the limits can be tested to the
 * nanosecond. The listing filters, drops older copies, cuts to twenty and only then leaves out the
 * files of the current trip. The two functions for choosing folders and for building the copy key
 * are also tested on their own.
 */
#include "shell/commands/recent_documents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "pipeline/trip/trip.hpp"
#include "shell/commands/commands.hpp"
#include "support/command_caller.hpp"
#include "support/core_fixture.hpp"
#include "support/file_times.hpp"
#include "support/folder_source.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::int64_t kSecond = 1'000'000'000;
// 43,200 s are twelve hours, the greatest age a listed file may have.
constexpr std::int64_t kHalfDay = 43'200 * kSecond;

class RecentDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    jack = fx.sandbox.path() / "jack";
    plus = fx.sandbox.path() / "plus";
    temp = fx.sandbox.path() / "temp";
    fs::create_directories(jack);
    fs::create_directories(plus);
    fs::create_directories(temp);
    // One of the folders is never created, so every listing also has to get past a missing folder.
    fx.core().set_sources(test::folder_sources({
        {jack, "myJACK-Zwischenablage", DocumentOrigin::MyjackTemp},
        {fx.sandbox.path() / "missing", "myJACK-Zwischenablage", DocumentOrigin::MyjackTemp},
        {plus, "myJACK-Zwischenablage", DocumentOrigin::MyjackTemp},
        {temp, "Temporäre Dateien", DocumentOrigin::SystemTemp},
    }));
    // The trip must be loaded before a test locks it to add files.
    load_booking(fx.core());
    register_recent_documents_commands(table);
  }

  // The fake clock counts milliseconds, the file times nanoseconds.
  std::int64_t now_ns() const { return fx.clock.wall_millis() * 1'000'000; }

  // A file of `size` bytes modified `age_ns` before the fake clock's now.
  fs::path put(const fs::path& folder, const std::string& name, std::int64_t age_ns, std::size_t size = 100) {
    const fs::path path = folder / name;
    (void)fx.sandbox.file(fs::relative(path, fx.sandbox.path()).string(), std::string(size, 'x'));
    // A negative age gives a time in the future. The time is set after the writing, which would
    // otherwise stamp the file with the real clock.
    EXPECT_TRUE(test::set_modified_ns(path, now_ns() - age_ns));
    return path;
  }

  std::vector<std::string> listed_names() {
    const CommandOutcome outcome = test::CommandCaller(fx.core(), table).call("recent_documents");
    EXPECT_FALSE(outcome.refused()) << outcome.text();
    std::vector<std::string> names;
    for (const auto& d : Json::parse(outcome.text())) names.push_back(d.at("fileName").get<std::string>());
    return names;
  }

  test::CoreFixture fx;
  CommandTable table;
  fs::path jack, plus, temp;
};

// The limit is inclusive: exactly twelve hours is kept, one nanosecond more is not. A file dated
// tomorrow is kept and comes first. The extension counts in any case, but an empty file, a folder
// and a link named like a PDF do not.
TEST_F(RecentDocuments, KeepsRecentNonEmptyRegularPdfsNewestFirst) {
  put(jack, "Genau12Stunden.pdf", kHalfDay);
  put(jack, "EineNanoZuAlt.pdf", kHalfDay + 1);
  put(jack, "EineSekundeZuAlt.pdf", kHalfDay + kSecond);
  put(jack, "Morgen.pdf", -24 * 3'600 * kSecond);
  put(plus, "BELEG.PDF", 60 * kSecond);
  put(plus, "Leer.pdf", 10 * kSecond, 0);
  put(plus, "Beleg.pdf.tmp", 10 * kSecond);
  put(plus, "Notiz.txt", 10 * kSecond);
  fs::create_directories(plus / "Ordner.pdf");
  // A fresh time, so that the folder is left out for being a folder and not for its age.
  ASSERT_TRUE(test::set_modified_ns(plus / "Ordner.pdf", now_ns()));
  fs::create_symlink(plus / "BELEG.PDF", plus / "Verweis.pdf");
  put(jack / "unten", "Tiefer.pdf", 10 * kSecond);  // subfolders are not scanned
  put(temp, "SystemTemp.pdf", 0);                   // the system's temp folder is not scanned

  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Morgen.pdf", "BELEG.PDF", "Genau12Stunden.pdf"}));
}

TEST_F(RecentDocuments, TheReplyCarriesPathNameAndTimeInThatOrder) {
  const fs::path path = put(jack, "Rechnung Müller.pdf", 90 * kSecond + 500'000'000);
  const CommandOutcome outcome = test::CommandCaller(fx.core(), table).call("recent_documents");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  // 2026-01-01T00:00:00Z less 90.5 s, rounded down to the second.
  EXPECT_EQ(outcome.text(),
            R"([{"path":")" + path.string() + R"(","fileName":"Rechnung Müller.pdf","at":"2025-12-31T23:58:29Z"}])");
}

// Both invoices have the key "rechnung.pdf" and 100 bytes, so only the one aged 20 s stays.
// "voucher-2.PDF" shares its key with "Voucher.pdf" but has 200 bytes, and "Voucher-A.pdf" keeps
// its "-a" in the key, so all three vouchers stay.
TEST_F(RecentDocuments, ACopyOfTheSameSizeAndNameKeyGivesWayToTheNewer) {
  put(jack, "Rechnung.pdf", 30 * kSecond, 100);
  put(jack, "Rechnung-1.pdf", 20 * kSecond, 100);  // newer copy of the above
  put(jack, "Voucher.pdf", 15 * kSecond, 100);
  put(plus, "voucher-2.PDF", 10 * kSecond, 200);  // another size: another document
  put(plus, "Voucher-A.pdf", 5 * kSecond, 100);   // not a copy suffix
  EXPECT_EQ(listed_names(),
            (std::vector<std::string>{"Voucher-A.pdf", "voucher-2.PDF", "Voucher.pdf", "Rechnung-1.pdf"}));
}

TEST_F(RecentDocuments, TwentyAreListedAndTheTripsFilesAreLeftOutAfterThat) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 25; ++i) {
    // Every file has its own name and size, so none passes for a copy. Dok100 is the newest at 1 s
    // and Dok124 the oldest at 25 s; the first twenty are Dok100 to Dok119.
    paths.push_back(put(i % 2 == 0 ? jack : plus, "Dok" + std::to_string(100 + i) + ".pdf", (i + 1) * kSecond,
                        static_cast<std::size_t>(100 + i)));
  }
  EXPECT_EQ(listed_names().size(), 20u);

  {
    // The block gives the trip back before the next listing, which has to read it.
    BookingLock trip = lock_booking(fx.core());
    for (int i = 0; i < 3; ++i) {
      BookingFile f;
      f.id = "f" + std::to_string(i);
      f.file_name = paths[static_cast<std::size_t>(i)].filename().string();
      // The path as a page may give it: doubled and trailing slashes count for nothing.
      f.source = fx.sandbox.path().string() + "//" + (i % 2 == 0 ? "jack" : "plus") + "//" + f.file_name;
      trip->files.push_back(f);
    }
  }
  const std::vector<std::string> names = listed_names();
  // Dok100 to Dok102 belong to the trip, and 20 - 3 = 17 remain. Dok120 and the older ones do not
  // move up into the gaps.
  ASSERT_EQ(names.size(), 17u);
  EXPECT_EQ(names.front(), "Dok103.pdf");
  EXPECT_EQ(names.back(), "Dok119.pdf");
}

TEST_F(RecentDocuments, NoFolderThereGivesAnEmptyListNotARefusal) {
  fs::remove_all(jack);
  fs::remove_all(plus);
  const CommandOutcome outcome = test::CommandCaller(fx.core(), table).call("recent_documents");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  EXPECT_EQ(outcome.text(), "[]");
}

TEST_F(RecentDocuments, AnUnpairedComputerGetsTheListAllTheSame) {
  put(jack, "Rechnung.pdf", kSecond);
  // Secures the premise of the test: the fixture's core is not paired.
  EXPECT_FALSE(is_paired(fx.core()));
  EXPECT_EQ(listed_names(), std::vector<std::string>{"Rechnung.pdf"});
}

TEST(RecentDocumentFolders, LeaveOutTheSystemsTemporaryFolder) {
  const auto sources = test::folder_sources({
      {"/home/anna/Library/Application Support/Bewotec/tmp", "myJACK-Zwischenablage", DocumentOrigin::MyjackTemp},
      {"/tmp/Bewotec/myjack", "myJACK-Zwischenablage", DocumentOrigin::MyjackTemp},
      {"/home/anna/.jackplus/tmp", "myJACK-Zwischenablage", DocumentOrigin::MyjackTemp},
      {"/tmp", "Temporäre Dateien", DocumentOrigin::SystemTemp},
  });
  // The origin decides, not the place: "/tmp/Bewotec/myjack" stays although it lies below the
  // folder left out. The order of the sources is kept.
  EXPECT_EQ(recent_document_folders(sources),
            (std::vector<fs::path>{"/home/anna/Library/Application Support/Bewotec/tmp", "/tmp/Bewotec/myjack",
                                   "/home/anna/.jackplus/tmp"}));
}

TEST(RecentDocumentKey, CutsOneNumberSuffixOffTheLowerCasedStem) {
  // Only a hyphen followed by digits at the end of the stem is cut, and only once: "Rechnung-2-3"
  // becomes "rechnung-2", while "Rechnung-" stays whole. Lower-casing reaches beyond ASCII, as "Ü"
  // shows. The key has a "." between stem and extension even when both are empty, hence "." for
  // "/".
  const struct {
    std::string path, key;
  } cases[] = {
      {"/a/Rechnung.pdf", "rechnung.pdf"},
      {"/a/rechnung-2.PDF", "rechnung.pdf"},
      {"/a/RECHNUNG-15.pdf", "rechnung.pdf"},
      {"/a/Rechnung-A.pdf", "rechnung-a.pdf"},
      {"/a/Rechnung-2-3.pdf", "rechnung-2.pdf"},
      {"/a/Rechnung-.pdf", "rechnung-.pdf"},
      {"/a/-7.pdf", ".pdf"},
      {"/a/ÜBERSICHT-3.pdf", "übersicht.pdf"},
      {"/a/Ohne", "ohne."},
      {"/a/Ohne-12", "ohne."},  // without a ".", the whole name is the stem, and cut as such
      {"/", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(recent_document_key(c.path), c.key);
  }
}

}  // namespace
}  // namespace tessaro
