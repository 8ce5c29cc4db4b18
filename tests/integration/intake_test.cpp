// The intake with the real text worker: generated PDFs go through the
// program's own executable in worker mode and recognition.
#include "pipeline/intake/intake.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runtime/sha256.hpp"
#include "support/core_fixture.hpp"
#include "support/pdf_fixture.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Writes generated PDFs to disk and hands them to intake_file, with the built executable as text
// worker, then compares the decision with the expected one. Each PdfCase gives the folder, file
// name, content and expected end, and a single test body runs for every case. The fixture first
// sets up the folders, the source and the agency's markers, since the decision depends on them.
// Afterwards the store, the outbox and the work folder show what the intake left.
constexpr std::string_view kJackLabel = "myJACK Zwischenablage";

// A source reduced to one given folder: it offers that folder under the MyjackTemp origin, matches
// no process and returns an empty detection, so the test does not depend on programs on the
// machine.
class JackTemp final : public Source {
 public:
  explicit JackTemp(fs::path folder) : folder_(std::move(folder)) {}
  [[nodiscard]] std::string_view id() const override { return "myjack"; }
  [[nodiscard]] std::string_view label() const override { return "myJACK"; }
  [[nodiscard]] std::vector<FolderCandidate> folders() const override {
    return {{folder_, std::string(kJackLabel), DocumentOrigin::MyjackTemp}};
  }
  [[nodiscard]] bool matches_process(std::string_view) const override { return false; }
  [[nodiscard]] SourceDetection detect(const std::vector<ProcessInfo>&) const override { return {}; }

 private:
  fs::path folder_;
};

// A page with no text at all, as a scan without OCR; padded past the
// intake's lower size bound.
std::string scan() { return test::make_pdf({test::PdfPage{}}, test::PdfLayout{0, 2'048}); }

struct PdfCase {
  // Also becomes the end of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  bool booking_program_temp;
  const char* file_name;
  // A function rather than the bytes, so each PDF is made when its own test runs and not while the
  // list of cases is built.
  std::function<std::string()> pdf;
  std::optional<SkippedReason> refused;  // none: accepted
  // Compared only for refused files; none here means that the refusal must carry no kind either.
  std::optional<DocumentKind> kind;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PdfCase; without it a failure would print the struct's raw bytes.
void PrintTo(const PdfCase& c, std::ostream* os) { *os << c.name; }

// A paired core watching one own folder and the booking program's
// temporary folder; the text worker is this build's executable.
class IntakeWithTheProgram : public ::testing::TestWithParam<PdfCase> {
 protected:
  IntakeWithTheProgram() {
    fs::create_directories(own_);
    fs::create_directories(jack_);
    fx_.pair();
    Core& core = fx_.core();
    std::vector<std::unique_ptr<Source>> sources;
    sources.push_back(std::make_unique<JackTemp>(jack_));
    core.set_sources(std::move(sources));
    auto store = core.store().lock();
    store->settings.markers.agency = {"Reisebüro Sonnenschein", "089 1234567"};
    store->settings.watch_folders = {own_.string()};
  }

  // Changes the extract step alone; the other options keep their defaults.
  static IntakeOptions real_worker() {
    IntakeOptions o;
    o.extract = [](const fs::path& pdf, const fs::path& work_dir) {
      return extract_text_in_child(pdf, work_dir, ExtractOptions{fs::path(TESSARO_EXE_PATH), Millis(20'000)});
    };
    return o;
  }

  // Declared before the two paths, which are built from its sandbox during initialisation.
  test::CoreFixture fx_;
  fs::path own_ = fx_.sandbox.path() / "disk" / "Eingang";
  fs::path jack_ = fx_.sandbox.path() / "disk" / "jack-temp";
};

TEST_P(IntakeWithTheProgram, ReadsAndDecides) {
  const PdfCase& c = GetParam();
  const std::string bytes = c.pdf();
  const fs::path path = (c.booking_program_temp ? jack_ : own_) / c.file_name;
  {
    // The stream lives in a block of its own, which closes it and writes out its buffer before the
    // intake reads the file.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  const DocumentOrigin origin = c.booking_program_temp ? DocumentOrigin::MyjackTemp : DocumentOrigin::WatchedFolder;

  const IntakeOutcome out = intake_file(fx_.core(), path, origin, real_worker());

  auto store = fx_.core().store().lock();
  if (c.refused) {
    // Has to stop the test on a mismatch, because the next lines read out.refusal, which an
    // accepted file need not have.
    ASSERT_EQ(out.end, IntakeEnd::Refused) << out.text;
    EXPECT_EQ(out.refusal->reason, *c.refused);
    EXPECT_EQ(out.refusal->kind, c.kind);
    EXPECT_EQ(store->skipped.size(), 1u);
    EXPECT_TRUE(store->queue.empty());
  } else {
    ASSERT_EQ(out.end, IntakeEnd::Accepted) << out.text;
    // The SHA-256 of the file's bytes as hex identifies the document twice: in the queue entry and
    // as the file name in the outbox.
    const std::string key = sha256_hex(bytes);
    ASSERT_EQ(store->queue.size(), 1u);
    EXPECT_EQ(store->queue.front().sha256, key);
    EXPECT_TRUE(fs::exists(fx_.sandbox.path() / "outbox" / (key + ".pdf")));
  }
  EXPECT_TRUE(fs::is_empty(fx_.sandbox.path() / "work")) << "neither the working copy nor the worker's output is left";
}

// Both scan cases use the same page without text. In the own folder it is refused as Unreadable;
// in the booking program's folder, under a document name, it is accepted, so there the text is not
// what decides.
INSTANTIATE_TEST_SUITE_P(
    GeneratedPdfs, IntakeWithTheProgram,
    ::testing::Values(PdfCase{"booking_confirmation_of_this_agency", false, "Reise Meier.pdf",
                              [] {
                                // The travel words stand on the first page and the agency's
                                // markers on the second, with the phone number spaced differently
                                // from the marker in the settings.
                                return test::make_pdf({{"Buchungsbestätigung", "Familie Meier, Vorgang 4711",
                                                        "Hotel Seeblick, 7 Nächte mit Halbpension"},
                                                       {"Reisebüro Sonnenschein · Tel. +49 (0)89 / 12 34 567"}});
                              },
                              std::nullopt, std::nullopt},
                      PdfCase{"scan_without_text", false, "Scan.pdf", scan, SkippedReason::Unreadable, std::nullopt},
                      PdfCase{"scan_under_a_booking_program_document_name", true, "Rechnung - Auftrag 123456.pdf", scan,
                              std::nullopt, std::nullopt},
                      PdfCase{"payslip", false, "Abrechnung.pdf",
                              [] {
                                // Names the agency, which is one of its markers, and is still
                                // refused: paperwork outweighs a matching agency.
                                return test::make_pdf({{"Verdienstabrechnung für März 2026",
                                                        "Reisebüro Sonnenschein GmbH", "Auszahlungsbetrag 2.345,67 €"}},
                                                      test::PdfLayout{0, 2'048});
                              },
                              SkippedReason::Paperwork, DocumentKind::Payroll},
                      PdfCase{"travel_document_of_another_agency", false, "Voucher.pdf",
                              [] {
                                // Clearly a travel document, but it holds neither marker of this
                                // agency, so it is refused with a reason and no kind.
                                return test::make_pdf({{"Hotel-Voucher", "Hotel Seeblick, Anreise 01.06.2026, 7 Nächte",
                                                        "Reisebüro Regenwolke"}},
                                                      test::PdfLayout{0, 2'048});
                              },
                              SkippedReason::OtherAgency, std::nullopt}),
    [](const ::testing::TestParamInfo<PdfCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tessaro
