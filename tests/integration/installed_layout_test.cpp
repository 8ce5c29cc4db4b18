// The installed layout that scripts/install makes from this build, in a
// prefix of the test's own: the desktop entry names the program's icon, and
// the icon theme beside the entry holds it at every size, as the launcher
// and the window list look it up.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// The width and height of a PNG file from its header; none when it is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 24 || bytes.compare(0, kSignature.size(), kSignature) != 0 || bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return std::make_pair(be32(16), be32(20));
}

std::string entry_value(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

TEST(InstalledLayout, TheDesktopEntryNamesAnIconThatTheInstalledThemeHolds) {
  test::Sandbox box;
  const fs::path prefix = box.path() / "prefix";
  const auto installed = test::run_program(TESSARO_SOURCE_DIR "/scripts/install",
                                           {"--prefix", prefix.string(), "--build-dir", TESSARO_BUILD_DIR});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  // Another prefix than ~/.local: the entry and the theme go below PREFIX/share.
  const std::string entry = test::read_file(prefix / "share/applications/pelora-tessaro.desktop");
  const std::string icon = entry_value(entry, "Icon");
  ASSERT_FALSE(icon.empty()) << entry;
  EXPECT_EQ(icon.find('/'), std::string::npos) << "a theme name, not a path: " << icon;

  struct Size {
    const char* folder;
    std::uint32_t pixels;
  };
  for (const Size& s : {Size{"32x32", 32}, Size{"128x128", 128}, Size{"256x256", 256}}) {
    SCOPED_TRACE(s.folder);
    const fs::path themed = prefix / "share/icons/hicolor" / s.folder / "apps" / (icon + ".png");
    ASSERT_TRUE(fs::is_regular_file(themed)) << themed;
    // The theme's file is the program folder's own, which an update replaces.
    const fs::path target = fs::canonical(themed);
    EXPECT_EQ(target.string().rfind(fs::canonical(prefix / "lib/pelora-tessaro").string(), 0), 0u) << target;
    EXPECT_EQ(png_size(themed), std::make_pair(s.pixels, s.pixels));
  }
}

}  // namespace
}  // namespace tessaro
