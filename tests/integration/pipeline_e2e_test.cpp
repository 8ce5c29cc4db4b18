// The main job end to end: the real executable, paired with the dev portal,
// takes PDFs from the booking program's temporary folder and from Downloads
// and uploads the travel documents; the rest stays on the computer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dev-portal/dev_portal.hpp"
#include "support/pdf_fixture.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Written under a temporary name first, then renamed, as browsers do; the
// watcher sees the final name arrive whole.
void save_pdf(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  const fs::path part = path.string() + ".part";
  { std::ofstream(part, std::ios::binary) << bytes; }
  fs::rename(part, path);
}

// Files below 1,024 bytes are never taken: pad the small fixtures.
std::string pdf(const std::vector<std::string>& lines) { return test::make_pdf({lines}, test::PdfLayout{0, 4096}); }

std::string travel_pdf(const std::string& destination) {
  return pdf({"Reisebüro Sonnenschein", "Buchungsbestätigung", "Flug nach " + destination,
              "Hotel mit Halbpension, Transfer inklusive", "Reisende: Anna Beispiel"});
}

class PipelineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dev::DevPortalOptions o;
    o.pairing_code = "K7PXM3QD";
    portal = std::make_unique<dev::DevPortal>(o);
    portal->start();
    env = test::program_env(box.path(), portal->base_url());
    fs::create_directories(myjack_temp());
    fs::create_directories(home() / "Downloads/Unterordner");
    fs::create_directories(data());
    // Downloads switched on before the start.
    { std::ofstream(data() / "settings.json") << R"({"optionalFolders": ["downloads"]})"; }
  }
  fs::path home() const { return box.path() / "home"; }
  fs::path tmp() const { return box.path() / "tmp"; }
  fs::path myjack_temp() const { return tmp() / "Bewotec/myjack"; }
  fs::path data() const { return test::program_data_dir(box.path()); }
  std::string log() const { return test::read_file(test::program_log_file(box.path())); }
  std::vector<dev::RecordedRequest> uploads() const { return portal->requests_to("POST", "/api/tessaro/v1/documents"); }

  test::Sandbox box;
  std::unique_ptr<dev::DevPortal> portal;
  test::EnvOverrides env;
};

TEST_F(PipelineEndToEnd, TravelDocumentsArriveOnceAndTheRestStays) {
  test::BackgroundProcess program(TESSARO_EXE_PATH, {"--pair", "K7PX-M3QD"}, env);
  ASSERT_TRUE(test::eventually([&] { return log().find("paired from the command line") != std::string::npos; }))
      << log();

  const std::string rome = travel_pdf("Rom");
  save_pdf(myjack_temp() / "Bestaetigung_4711.pdf", rome);
  save_pdf(home() / "Downloads/Mallorca-Reise.pdf", travel_pdf("Mallorca"));
  save_pdf(home() / "Downloads/Lohnabrechnung.pdf",
           pdf({"Lohnabrechnung Dezember", "Bruttolohn 3.200,00", "Lohnsteuer", "Sozialversicherung"}));
  save_pdf(home() / "Downloads/Unterordner/Reise-Paris.pdf", travel_pdf("Paris"));

  ASSERT_TRUE(test::eventually([&] { return uploads().size() >= 2; }, 30)) << log();
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(data() / "skipped.json").find("paperwork") != std::string::npos; }, 30))
      << log();
  // The same bytes again under another name are already seen. A bank
  // statement saved after the copy needs a text extraction the copy does
  // not, so once it is listed the copy has been handled too.
  save_pdf(home() / "Downloads/Rom-Kopie.pdf", rome);
  save_pdf(home() / "Downloads/Kontoauszug.pdf",
           pdf({"Kontoauszug Nr. 12", "Kontostand alt 1.200,00 EUR", "IBAN DE02 1203 0000 0000 2020 51", "Saldo"}));
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(data() / "skipped.json").find("\"bank\"") != std::string::npos; }, 30))
      << test::read_file(data() / "skipped.json");

  // Settled and handled: the queue is empty and nothing more arrives.
  ASSERT_TRUE(test::eventually([&] { return test::read_file(data() / "queue.json") == "[]"; }, 30))
      << test::read_file(data() / "queue.json");
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u) << log();
  std::vector<std::string> sources;
  for (const auto& r : sent) {
    EXPECT_NE(r.header("Content-Type").find("multipart/form-data; boundary="), std::string::npos);
    for (const char* part : {"name=\"file\"; filename=\"", "name=\"sha256\"", "name=\"fileName\"", "name=\"source\"",
                             "name=\"detectedAt\"", "Content-Type: application/pdf"}) {
      EXPECT_NE(r.body.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(r.body.find("name=\"booking\""), std::string::npos);
    sources.push_back(r.body.find("\r\n\r\nmyjack-temp\r\n") != std::string::npos ? "myjack-temp"
                      : r.body.find("\r\n\r\ndownloads\r\n") != std::string::npos ? "downloads"
                                                                                  : "?");
  }
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"downloads", "myjack-temp"}));
  for (const auto& r : sent) EXPECT_EQ(r.body.find("Reise-Paris"), std::string::npos);

  const std::string skipped = test::read_file(data() / "skipped.json");
  EXPECT_NE(skipped.find("\"reason\": \"paperwork\""), std::string::npos) << skipped;
  EXPECT_NE(skipped.find("\"kind\": \"payroll\""), std::string::npos) << skipped;
  EXPECT_NE(skipped.find("\"place\": \"Downloads\""), std::string::npos) << skipped;
  EXPECT_EQ(skipped.find("Lohnabrechnung"), std::string::npos) << "paperwork never keeps its name";
  EXPECT_NE(test::read_file(data() / "activity.json").find("\"accessCode\""), std::string::npos);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace tessaro
