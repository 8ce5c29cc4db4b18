// The real executable started without a display against the dev portal, with
// its own HOME and XDG folders.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "dev-portal/dev_portal.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Each test gets its own sandbox, portal and environment, so settings, log and lock never carry
// over from one test to another. SetUp makes the home and tmp folders but not the data folder; a
// test that puts a settings.json there before the first start has to create it.
class DesktopStart : public ::testing::Test {
 protected:
  void SetUp() override {
    portal.set_status_answer(nlohmann::json{
        {"agency", {{"name", "Reisebüro Sonnenschein"}}},
        {"markers",
         {{"booking", {"Buchungsbestätigung"}},
          {"agency", {"sonnenschein"}},
          {"travel", {"Flug"}},
          {"nonTravel", {"Gehalt"}}}},
        {"limits", {{"maxFileBytes", 999}}},  // below the floor: clamped to 1 MiB
    });
    port = portal.start();
    // Built only after the portal has started, because the base URL carries the port that start()
    // yields.
    env = test::program_env(box.path(), portal.base_url());
    for (const char* d : {"home", "tmp"}) fs::create_directories(box.path() / d);
  }
  fs::path data() const { return test::program_data_dir(box.path()); }
  fs::path log_file() const { return test::program_log_file(box.path()); }
  std::string log() const { return test::read_file(log_file()); }
  // Reads the whole log anew on each call, so it can be polled; a line from an earlier program in
  // the same sandbox matches too.
  bool log_has(const std::string& part) const { return log().find(part) != std::string::npos; }

  test::Sandbox box;
  static dev::DevPortalOptions options() {
    dev::DevPortalOptions o;
    o.pairing_code = "K7PXM3QD";
    return o;
  }
  dev::DevPortal portal{options()};
  int port = 0;
  test::EnvOverrides env;
};

TEST_F(DesktopStart, PairsFromTheCommandLineAndTakesTheStatus) {
  // Lower case and with a dash, while the portal holds K7PXM3QD: pairing has to succeed in spite
  // of the different spelling.
  test::BackgroundProcess first(TESSARO_EXE_PATH, {"--pair", "k7px-m3qd"}, env);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(test::eventually([&] { return log_has("paired from the command line"); })) << log();
  ASSERT_TRUE(test::eventually([&] { return !portal.requests_to("GET", "/api/tessaro/v1/status").empty(); }));
  // The request reaching the portal does not mean that its answer is saved, so this waits for the
  // file itself. The 999 sent by the portal must appear as 1024 * 1024 = 1048576.
  ASSERT_TRUE(test::eventually([&] {
    return test::read_file(data() / "settings.json").find("\"maxFileBytes\": 1048576") != std::string::npos;
  })) << test::read_file(data() / "settings.json");

  const std::string settings = test::read_file(data() / "settings.json");
  EXPECT_NE(settings.find("\"name\": \"Reisebüro Sonnenschein\""), std::string::npos);
  EXPECT_NE(settings.find("\"device\": {"), std::string::npos);
  EXPECT_NE(settings.find("Buchungsbestätigung"), std::string::npos);
  EXPECT_NE(settings.find("\"autostart\": true"), std::string::npos);
  EXPECT_NE(settings.find("\"onboarded\": true"), std::string::npos);

  // No keyring answers here: the token is in the 0600 file, and nowhere in the log.
  struct stat st {};
  ASSERT_EQ(stat((data() / "device-token").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Position 0, not merely found: the file has to begin with the token, though something such as a
  // line end may follow.
  EXPECT_EQ(test::read_file(data() / "device-token").find(portal.issued_token()), 0u);
  EXPECT_EQ(log().find(portal.issued_token()), std::string::npos);
  // The login item was switched on with the setting.
  EXPECT_TRUE(fs::exists(box.path() / "config/autostart/de.pelora.tessaro.desktop"));
  // A pairing code shows no window.
  EXPECT_FALSE(log_has("window main requested"));

  // Every line: [date][time][target][LEVEL] message.
  const std::regex line(
      R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[pelora_tessaro_lib[a-z_:]*\]\[(ERROR|WARN|INFO)\] .*$)");
  std::istringstream lines(log());
  std::string l;
  int count = 0;
  while (std::getline(lines, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // The cast matters where char is signed: the first byte of "ü" in UTF-8, 0xC3, would be -61
    // there and pass as below 0x80.
    EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << l;
    ++count;
  }
  // Without this an empty log would pass, as the loop would check nothing.
  EXPECT_GT(count, 2);

  // Second launches hand over and end at once.
  const auto again = test::run_exe({"--pair", "K7PX-M3QD"}, env);
  EXPECT_EQ(again.status, 0);
  // The effect shows in the log of the first program, which may write it after the second launch
  // has already ended.
  ASSERT_TRUE(test::eventually([&] { return log_has("--pair ignored, already paired"); })) << log();
  const auto link = test::run_exe({"pelora-tessaro://trip/T-1"}, env);
  EXPECT_EQ(link.status, 0);
  ASSERT_TRUE(test::eventually([&] { return log_has("window main requested"); })) << log();

  EXPECT_EQ(first.stop(), 0);
}

TEST_F(DesktopStart, AtLoginNoWindowAndTheStartLineSaysSo) {
  test::BackgroundProcess first(TESSARO_EXE_PATH, {"--autostart"}, env);
  ASSERT_TRUE(test::eventually([&] { return log_has("Pelora Tessaro 1.1.7 started at login"); })) << log();
  // A plain second launch shows the window; the login item's launch does not.
  EXPECT_EQ(test::run_exe({"--autostart"}, env).status, 0);
  EXPECT_EQ(test::run_exe({}, env).status, 0);
  ASSERT_TRUE(test::eventually([&] { return log_has("window main requested"); })) << log();
  const std::string text = log();
  // First and last occurrence are the same, so the line stands there exactly once; the wait above
  // rules out that both are npos. The plain launch accounts for it, which leaves none for the two
  // login launches.
  EXPECT_EQ(text.find("window main requested"), text.rfind("window main requested"));
  EXPECT_EQ(first.stop(), 0);
}

TEST_F(DesktopStart, ASecondProgramThatCannotHandOverNeverRunsBesideTheFirst) {
  test::BackgroundProcess first(TESSARO_EXE_PATH, {"--autostart"}, env);
  ASSERT_TRUE(test::eventually([&] { return log_has("started at login"); })) << log();

  // The second one's runtime folder is too deep for a socket address, so it
  // cannot reach the first: the data folder's lock still keeps it out.
  test::EnvOverrides second_env = env;
  // On Linux sun_path holds 108 bytes, so a folder name of 120 characters is too long by itself,
  // yet still within the usual 255 for one name.
  const fs::path deep = box.path() / std::string(120, 'r');
  fs::create_directories(deep);
  for (auto& [name, value] : second_env) {
    // Only the runtime folder differs; the data folder stays shared, otherwise the two programs
    // would not compete for the same lock.
    if (name == "XDG_RUNTIME_DIR") value = deep.string();
  }
  const test::RunResult second = test::run_exe({"--autostart"}, second_env);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another Pelora Tessaro is running on the data folder"), std::string::npos) << second.err;
  EXPECT_TRUE(log_has("Pelora Tessaro could not start: another Pelora Tessaro is running on the data folder"));
  const std::string text = log();
  EXPECT_EQ(text.find("started at login"), text.rfind("started at login"));  // one program started
  EXPECT_EQ(first.stop(), 0);
}

TEST_F(DesktopStart, APairedStartWhoseKeyringNeverAnswersComesUpAndEndsOnSigterm) {
  // A session bus that takes the connection and never says a word: every
  // keyring call waits on it.
  const fs::path bus = box.path() / "bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly smaller, to leave room for the closing null byte; the address was zeroed, so the copy
  // below ends in one.
  ASSERT_LT(bus.string().size(), sizeof(address.sun_path));
  std::strncpy(address.sun_path, bus.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // The kernel completes connections into the backlog without an accept(), so a client connects
  // and then waits for an answer that never comes.
  ASSERT_EQ(::listen(listener, 8), 0);
  test::EnvOverrides hung = env;
  for (auto& [name, value] : hung) {
    if (name == "DBUS_SESSION_BUS_ADDRESS") value = "unix:path=" + bus.string();
  }
  // A saved agency but no device-token file: the start counts as paired and has to ask the keyring
  // for the token.
  fs::create_directories(data());
  { std::ofstream(data() / "settings.json") << R"({"agency": {"name": "Reisebüro Sonnenschein"}})"; }

  test::BackgroundProcess first(TESSARO_EXE_PATH, {}, hung);
  ASSERT_TRUE(test::eventually([&] { return log_has("window main requested"); })) << log();
  ASSERT_TRUE(test::eventually([&] { return log_has("device token waits for the Secret Service keyring"); })) << log();
  // The bus is still silent at this point, so a clean exit status shows that the pending keyring
  // wait does not hold up the end.
  EXPECT_EQ(first.stop(), 0);
  EXPECT_NE(test::read_file(data() / "settings.json").find("Reisebüro Sonnenschein"), std::string::npos)
      << "nothing is reset while the keyring does not answer";
  ::close(listener);
}

TEST_F(DesktopStart, APlainStartShowsTheWindowAndResumeHiddenIsCleared) {
  fs::create_directories(data());
  { std::ofstream(data() / "settings.json") << R"({"resumeHidden": true})"; }
  {
    test::BackgroundProcess first(TESSARO_EXE_PATH, {}, env);
    // Waits for the cleared flag on disk, since the second start can only learn of it from there.
    ASSERT_TRUE(test::eventually([&] {
      return test::read_file(data() / "settings.json").find("\"resumeHidden\": false") != std::string::npos;
    }));
    EXPECT_EQ(first.stop(), 0);
  }
  // Checked after the first program has ended, so no late line can slip past. It also makes sure
  // that the line awaited below comes from the second start.
  EXPECT_FALSE(log_has("window main requested"));
  test::BackgroundProcess second(TESSARO_EXE_PATH, {}, env);
  ASSERT_TRUE(test::eventually([&] { return log_has("window main requested"); })) << log();
}

}  // namespace
}  // namespace tessaro
