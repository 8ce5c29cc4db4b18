/*
 * Checks how program arguments are sorted into links, documents, a pairing code, a trip and the
 * autostart flag, and how a trip is then handed to the pages. The small predicates is_deep_link
 * and document_argument are tested first, then parse_launch_args on whole argument lists.
 * Documents are judged by what is on disk, so those tests first create real files, folders and
 * links in a sandbox. The last test runs against a core fixture and reads back both the pending
 * trip and the events sent.
 */
#include "core/launch_args.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/core_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// The scheme has to start at the first byte and end in its colon, with letter case ignored. What
// follows the colon plays no part, so one slash, three slashes or none give the same answer.
TEST(IsDeepLink, Table) {
  struct Case {
    const char* argument;
    bool link;
  };
  const Case cases[] = {
      {"pelora-tessaro://trip/T-1", true},
      {"PELORA-TESSARO://trip/T-1", true},
      {"Pelora-TesSaro:trip/T-1", true},
      {"pelora-tessaro:///trip/T-1", true},
      {"pelora-tessaro:", true},  // the bare prefix: no trip in it, but a link
      {"pelora-tessaro", false},
      {"pelora-tessaro//trip/T-1", false},
      {"pelora-tessaro/:trip", false},
      {"xpelora-tessaro://trip/T-1", false},
      {" pelora-tessaro://trip/T-1", false},
      {"pelora_tessaro://trip/T-1", false},  // only letters fold, "-" must be "-"
      {"pelora-tessar", false},
      {"", false},
      {"--autostart", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_deep_link(c.argument), c.link) << c.argument;
}

class DocumentArgument : public ::testing::Test {
 protected:
  // Only builds the path and creates nothing, so a name without a matching sandbox.file() call,
  // such as "fehlt.pdf", is a missing file.
  std::string at(const std::string& name) const { return (sandbox.path() / name).string(); }
  test::Sandbox sandbox;
};

// The name decides and not the content: "x.pdf.txt" starts with the same PDF bytes as the accepted
// files and is still turned down.
TEST_F(DocumentArgument, ExtensionAndFileTable) {
  (void)sandbox.file("Reise.PDF", "%PDF-1.4");
  (void)sandbox.file("reise.Pdf", "%PDF-1.4");
  (void)sandbox.file(".pdf", "%PDF-1.4");
  (void)sandbox.file("x.pdf.txt", "%PDF-1.4");
  (void)sandbox.file("x.", "%PDF-1.4");
  (void)sandbox.file("ordner.pdf/inhalt.txt", "");
  (void)sandbox.file("mit leer & 'zeichen' \"ä\".pdf", "%PDF-1.4");

  struct Case {
    std::string argument;
    bool document;
  };
  const Case cases[] = {
      {at("Reise.PDF"), true},
      {at("reise.Pdf"), true},
      {at("mit leer & 'zeichen' \"ä\".pdf"), true},
      {at("fehlt.pdf"), false},
      {at("ordner.pdf"), false},
      {at("ordner.pdf/"), false},
      {at(".pdf"), false},  // a hidden file, no extension
      {at("x.pdf.txt"), false},
      {at("x."), false},
      {at(".."), false},
      {at("Reise.PDF/"), false},  // a file is no folder
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(document_argument(c.argument), c.document) << c.argument;
}

TEST_F(DocumentArgument, SymbolicLinksAreFollowed) {
  // The target ends in .txt, so a true result shows that the extension is taken from the link's
  // own name.
  const auto target = sandbox.file("echt.txt", "%PDF-1.4");
  fs::create_symlink(target, sandbox.path() / "link.pdf");
  // The target "weg.pdf" is never created, which leaves a dangling link whose name alone would
  // qualify.
  fs::create_symlink(sandbox.path() / "weg.pdf", sandbox.path() / "kaputt.pdf");
  fs::create_directory(sandbox.path() / "ordner");
  fs::create_symlink(sandbox.path() / "ordner", sandbox.path() / "ordnerlink.pdf");

  EXPECT_TRUE(document_argument(at("link.pdf")));
  EXPECT_FALSE(document_argument(at("kaputt.pdf")));
  EXPECT_FALSE(document_argument(at("ordnerlink.pdf")));
}

}  // namespace
}  // namespace tessaro

namespace tessaro {
namespace {

TEST(ParseLaunchArgs, Table) {
  test::Sandbox box;
  const std::string pdf = box.file("Bestätigung.PDF", "%PDF-1.4").string();
  const std::string folder_pdf = (box.path() / "ordner.pdf").string();
  std::filesystem::create_directory(folder_pdf);
  const std::string missing = (box.path() / "fehlt.pdf").string();
  // These two lengths stand on either side of the longest trip id that is accepted: 64 characters
  // pass, 65 give no trip.
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> files;
    std::optional<std::string> pair;
    std::optional<std::string> trip;
    bool autostart;
  };
  const Case cases[] = {
      {"trip with slashes", {"x", "pelora-tessaro://trip/AB12-x_9/"}, {}, {}, "AB12-x_9", false},
      {"capital scheme", {"x", "PELORA-TESSARO:trip/AB"}, {}, {}, "AB", false},
      {"Trip capital", {"x", "pelora-tessaro://Trip/AB"}, {}, {}, {}, false},
      {"query", {"x", "pelora-tessaro://trip/AB?x=1"}, {}, {}, {}, false},
      {"64 chars", {"x", "pelora-tessaro:trip/" + id64}, {}, {}, id64, false},
      {"65 chars", {"x", "pelora-tessaro:trip/" + id65}, {}, {}, {}, false},
      {"link wins over all", {"x", "--autostart", "--pair", "C", pdf, "pelora-tessaro://trip/T"}, {}, {}, "T", false},
      {"pair code autostart", {"x", "--pair", "K7PX-M3QD", "--autostart"}, {}, "K7PX-M3QD", {}, true},
      {"pair= empty", {"x", "--pair="}, {}, "", {}, false},
      {"pair last drops code", {"x", "--pair=ABC", "--pair"}, {}, {}, {}, false},
      {"later pair wins", {"x", "--pair=A", "--pair=B"}, {}, "B", {}, false},
      {"pair takes next whatever", {"x", "--pair", "--autostart"}, {}, "--autostart", {}, false},
      {"files", {"x", pdf, missing, folder_pdf, "other.txt"}, {pdf}, {}, {}, false},
      {"nothing", {"x"}, {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    const LaunchOptions o = parse_launch_args(c.args);
    std::vector<std::string> files;
    for (const auto& f : o.files) files.push_back(f.string());
    EXPECT_EQ(files, c.files) << c.name;
    EXPECT_EQ(o.pair, c.pair) << c.name;
    EXPECT_EQ(o.trip, c.trip) << c.name;
    EXPECT_EQ(o.autostart, c.autostart) << c.name;
  }
}

// A second trip overwrites the first instead of queuing behind it, yet both calls send an event.
// The payload is "null", so a page learns the trip id from pending_trip() and not from the event.
TEST(RememberTrip, ReplacesThePendingTripAndTellsThePages) {
  test::CoreFixture f;
  remember_trip_and_notify(f.core(), "t1");
  remember_trip_and_notify(f.core(), "t2");
  EXPECT_EQ(*f.core().pending_trip().lock(), std::optional<std::string>("t2"));
  const auto events = f.shell.events_named("show-trip");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, "null");
}

}  // namespace
}  // namespace tessaro
