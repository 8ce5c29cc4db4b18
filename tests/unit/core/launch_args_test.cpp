#include "core/launch_args.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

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
  std::string at(const std::string& name) const { return (sandbox.path() / name).string(); }
  test::Sandbox sandbox;
};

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
      {at(".pdf"), false},       // a hidden file, no extension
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
  const auto target = sandbox.file("echt.txt", "%PDF-1.4");
  fs::create_symlink(target, sandbox.path() / "link.pdf");
  fs::create_symlink(sandbox.path() / "weg.pdf", sandbox.path() / "kaputt.pdf");
  fs::create_directory(sandbox.path() / "ordner");
  fs::create_symlink(sandbox.path() / "ordner", sandbox.path() / "ordnerlink.pdf");

  EXPECT_TRUE(document_argument(at("link.pdf")));
  EXPECT_FALSE(document_argument(at("kaputt.pdf")));
  EXPECT_FALSE(document_argument(at("ordnerlink.pdf")));
}

}  // namespace
}  // namespace tessaro
