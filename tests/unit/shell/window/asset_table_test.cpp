// The embedded pages as the scheme handler serves them: every file of ui/
// byte for byte, the policy header on HTML pages only, 404 for the rest.
#include "shell/window/asset_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/window/app_config.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Built on first use and shared by the tests that need the real pages; the table takes a list of
// asset sets, here just the embedded one.
const AssetTable& ui_table() {
  static const AssetTable table({ui_assets()});
  return table;
}

TEST(AssetTable, EveryPageFileIsServedByteForByte) {
  const fs::path ui = TESSARO_UI_DIR;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + fs::relative(entry.path(), ui).generic_string();
    const PageResponse response = serve_page(ui_table(), page_address(path.substr(1)));
    EXPECT_EQ(response.status, 200) << path;
    // Compared inside EXPECT_TRUE so that a difference prints the path and not two whole files.
    EXPECT_TRUE(response.body == test::read_file(entry.path())) << path << " differs from the file";
    EXPECT_EQ(response.content_security_policy.has_value(), path.ends_with(".html")) << path;
  }
  // The loop finds files missing from the table; the equal count also finds embedded entries that
  // have no file in the folder any more.
  EXPECT_EQ(files, ui_assets().size());
}

TEST(AssetTable, HtmlPagesCarryThePolicyHeader) {
  // The query and the fragment are no part of the lookup, so this still finds index.html.
  const PageResponse page = serve_page(ui_table(), "tessaro://localhost/index.html?from=tray#top");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  ASSERT_TRUE(page.content_security_policy.has_value());
  EXPECT_EQ(*page.content_security_policy, kContentSecurityPolicy);
  EXPECT_EQ(kContentSecurityPolicy.size(), 194u);
  EXPECT_EQ(serve_page(ui_table(), "tessaro://localhost/app.js").content_type, "text/javascript");
}

// The path must match an entry exactly: no case folding, no resolving of dot segments, no percent
// decoding and no default page for a bare host. Scheme and host are compared whole too, so
// localhost.evil does not pass as localhost.
TEST(AssetTable, AnythingElseIsNotFound) {
  for (const char* address : {"tessaro://localhost/missing.js", "tessaro://localhost/", "tessaro://localhost",
                              "tessaro://localhost/INDEX.HTML", "tessaro://localhost/./index.html",
                              "tessaro://localhost/%69ndex.html", "tessaro://localhost.evil/index.html",
                              "tessaro://other/index.html", "https://localhost/index.html", "file:///index.html"}) {
    const PageResponse response = serve_page(ui_table(), address);
    EXPECT_EQ(response.status, 404) << address;
    EXPECT_FALSE(response.content_security_policy.has_value()) << address;
  }
}

TEST(AssetTable, AnEntryThatDoesNotDecompressToItsSizeIsNotServed) {
  const std::string path = ui_assets().front().path;
  AssetEntry broken = ui_assets().front();
  // The compressed data stays intact and only the stated size is one too large, so it is the size
  // comparison that must reject the entry.
  broken.size += 1;
  const AssetEntry entries[] = {broken};
  const AssetTable table({std::span<const AssetEntry>(entries)});
  EXPECT_FALSE(table.read(path).has_value());
  EXPECT_EQ(serve_page(table, page_address(path.substr(1))).status, 404);
}

TEST(AssetTable, AnOverlayFolderIsLookedUpFirst) {
  // With the overlay "/t", a request for a path tries "/t" plus that path first and then the path
  // itself. The first request shows that the overlay entry is usable; app.js has no such entry and
  // comes from the second set.
  const AssetEntry& real = ui_assets().front();
  // An overlay whose "/t/<path>" is the first real entry under another name.
  const std::string overlay_path = std::string("/t") + real.path;
  AssetEntry moved = real;
  // The entry is given only a pointer to the characters, so overlay_path has to be a named string
  // that outlives the table.
  moved.path = overlay_path.c_str();
  const AssetEntry entries[] = {moved};
  const AssetTable table({std::span<const AssetEntry>(entries), ui_assets()});
  EXPECT_EQ(serve_page(table, page_address(std::string(real.path).substr(1)), "/t").status, 200);
  EXPECT_EQ(serve_page(table, "tessaro://localhost/app.js", "/t").status, 200);  // falls through
}

}  // namespace
}  // namespace tessaro
