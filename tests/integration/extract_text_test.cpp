// extract_text_in_child with the real executable as its worker.
#include "pipeline/intake/extract_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/pdf_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Runs extract_text_in_child with the built executable as its worker, on PDFs generated in a
// sandbox of the test's own. The fixture makes the work folder, each test writes one PDF into it,
// and the check on the folder afterwards shows that the extraction left nothing else behind.
class ExtractTextWithTheProgram : public ::testing::Test {
 protected:
  ExtractTextWithTheProgram() { fs::create_directory(work_dir_); }

  [[nodiscard]] bool work_dir_holds_only(const fs::path& pdf) const {
    for (const auto& e : fs::directory_iterator(work_dir_)) {
      if (e.path() != pdf) return false;
    }
    return true;
  }

  // Must stay above work_dir_: members are initialised in the order they are declared, and
  // work_dir_ is built from this one's path.
  test::Sandbox sandbox_;
  fs::path work_dir_ = sandbox_.path() / "work";
  ExtractOptions options_{fs::path(TESSARO_EXE_PATH), Millis(20'000)};
};

TEST_F(ExtractTextWithTheProgram, ReadsTheText) {
  const fs::path pdf = sandbox_.file("work/a.pdf", test::make_pdf({{"Reisebestätigung für Familie Groß"}}));
  const ExtractOutcome outcome = extract_text_in_child(pdf, work_dir_, options_);
  ASSERT_TRUE(outcome.ok) << outcome.failure;
  EXPECT_EQ(outcome.text, "Reisebestätigung für Familie Groß\n\n");
  EXPECT_TRUE(work_dir_holds_only(pdf));
}

TEST_F(ExtractTextWithTheProgram, ADamagedPdfEndsInTheWorkersStatus) {
  const std::string whole = test::make_pdf({{"kaputt"}});
  // The first half lacks the end of the file, where a PDF normally keeps its cross-reference table
  // and trailer.
  const fs::path pdf = sandbox_.file("work/b.pdf", whole.substr(0, whole.size() / 2));
  const ExtractOutcome outcome = extract_text_in_child(pdf, work_dir_, options_);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.failure, "reader exited with exit status: 2");
  EXPECT_TRUE(work_dir_holds_only(pdf));
}

}  // namespace
}  // namespace tessaro
