/*
 * Checks what the program reports about the computer it runs on, from the pieces up to the whole.
 * A raw name passes through choose_computer_name, which picks the source, and comes out in the
 * form normalize_computer_name gives. read_env_file_value reads a key from a file of shell-like
 * assignments, the format used for both the pretty host name and the system's version. These tests
 * use tables and sandbox files; only the last one asks the real system.
 */
#include "platform/device_info.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <array>

#include "build_config.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

struct NameCase {
  std::string raw;
  std::string name;
};

TEST(NormalizeComputerName, Table) {
  // The order of steps decides the result: trim, drop each trailing .local, then fall back to
  // Computer if nothing is left. "Mac .local" keeps its inner space because that only reaches the
  // end after the trim.
  const NameCase cases[] = {
      {"Büro-Mac.local\n", "Büro-Mac"},
      {"Mac.local.local", "Mac"},  // every repetition goes
      {"Mac.local ", "Mac"},       // trimmed before the suffix
      {"Mac .local", "Mac "},      // no second trim after it
      {"\xC2\xA0"
       "Büro\xE3\x80\x80",
       "Büro"},                          // no-break and ideographic space trimmed
      {"Mac.LOCAL", "Mac.LOCAL"},        // letter case counts
      {"my.local.box", "my.local.box"},  // only at the end
      {"Mac.localhost", "Mac.localhost"},
      {"", "Computer"},
      {" \n\t", "Computer"},
      {".local", "Computer"},
      {".local.local", "Computer"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_computer_name(c.raw), c.name) << c.raw;
}

struct ChooseCase {
  std::optional<std::string> pretty;
  std::optional<std::string> kernel;
  std::string name;
};

TEST(ChooseComputerName, PrettyNameFirstThenKernelName) {
  using namespace std::string_literals;
  // The s suffix makes strings that keep their zero bytes; a plain literal would be cut at the
  // first one, and "\0abc" would arrive empty.
  const ChooseCase cases[] = {
      {"Büro-Mac.local", "ignored", "Büro-Mac"},
      {"   ", "kernel-name", "Computer"},  // a set pretty name wins even when blank
      {"", "host.local", "host"},          // empty means none set
      {std::nullopt, "host.local.local", "host"},
      {std::nullopt, "ab\0\0\0"s, "ab"},  // up to the first zero byte
      {std::nullopt, ""s, "Computer"},
      {std::nullopt, "\0abc"s, "Computer"},
      {std::nullopt, "B\xFCro", "Computer"},         // kernel bytes must be UTF-8
      {"B\xFCro", std::nullopt, "B\xEF\xBF\xBDro"},  // the pretty name is read lossily
      {std::nullopt, std::nullopt, "Computer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_computer_name(c.pretty, c.kernel), c.name)
        << c.pretty.value_or("<none>") << " / " << c.kernel.value_or("<none>");
  }
}

// An empty optional means the key is not assigned, while an empty string means it is assigned
// nothing.
struct EnvCase {
  std::string file;
  std::optional<std::string> value;
};

TEST(ReadEnvFileValue, ShellLikeForms) {
  // Within double quotes a backslash disappears before a quote, a backslash or a dollar sign but
  // stays before other letters, so \n comes out as two characters. The last assignment wins, and a
  // key must match in full: PRETTY_HOSTNAMES is a different one.
  const EnvCase cases[] = {
      {"PRETTY_HOSTNAME=\"Lennart's Laptop\"\n", "Lennart's Laptop"},
      {"PRETTY_HOSTNAME='Büro \"Mitte\"'\n", "Büro \"Mitte\""},
      {"PRETTY_HOSTNAME=Empfang\n", "Empfang"},
      {"PRETTY_HOSTNAME=Empfang   \r\n", "Empfang"},
      {"PRETTY_HOSTNAME=\"Say \\\"hi\\\" \\\\ \\$HOME \\n\"\n", "Say \"hi\" \\ $HOME \\n"},
      {"PRETTY_HOSTNAME=\n", ""},
      {"# PRETTY_HOSTNAME=commented\nICON_NAME=computer\n", std::nullopt},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"PRETTY_HOSTNAMES=other\n", std::nullopt},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"last line without feed\"", "last line without feed"},
  };
  test::Sandbox box;
  for (const auto& c : cases) {
    // Each row rewrites the same file, so a value left from the row before would be noticed.
    const auto path = box.file("machine-info", c.file);
    EXPECT_EQ(read_env_file_value(path, "PRETTY_HOSTNAME"), c.value) << c.file;
  }
  EXPECT_EQ(read_env_file_value(box.path() / "missing", "PRETTY_HOSTNAME"), std::nullopt);
}

TEST(ComputerName, ReadsThePrettyNameFromTheFile) {
  test::Sandbox box;
  const auto path = box.file("machine-info", "PRETTY_HOSTNAME=\"Büro-Mac.local\"\n");
  // The quotes go when the file is read, the .local suffix when the name is normalized.
  EXPECT_EQ(computer_name(path), "Büro-Mac");
}

TEST(OsVersion, FirstExistingFileCounts) {
  test::Sandbox box;
  // Only the path is built here; the file is created further down, so the first call finds it
  // missing.
  const auto etc = box.path() / "etc-os-release";
  const auto lib = box.file("lib-os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  {
    const std::array files = {etc, lib};
    EXPECT_EQ(os_version(files), "Debian GNU/Linux 12 (bookworm)");  // the first is missing
  }
  box.file("etc-os-release", "NAME=Fedora\nPRETTY_NAME='Fedora Linux 40'\n");
  {
    const std::array files = {etc, lib};
    EXPECT_EQ(os_version(files), "Fedora Linux 40");
  }
  box.file("etc-os-release", "NAME=Fedora\n");
  {
    // The existing file rules alone, even without the key.
    const std::array files = {etc, lib};
    EXPECT_EQ(os_version(files), "linux");
  }
  // With no file at all the result is the same fallback as for a file without the key.
  const std::array none = {box.path() / "a", box.path() / "b"};
  EXPECT_EQ(os_version(none), "linux");
}

TEST(CurrentDeviceInfo, DescribesThisComputer) {
  const DeviceInfo d = current_device_info();
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_FALSE(d.name.empty());
  EXPECT_EQ(d.platform, "linux");
  // The expected value comes from the running kernel, so the test is not tied to one processor
  // type.
  EXPECT_EQ(d.arch, u.machine);
  EXPECT_FALSE(d.os_version.empty());
  EXPECT_EQ(d.app_version, build::VERSION);
}

}  // namespace
}  // namespace tessaro
