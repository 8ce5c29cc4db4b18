// The executable's first-argument dispatch, the PDF text worker and the
// window probe, through the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/intake/text_worker.hpp"
#include "runtime/text.hpp"
#include "support/pdf_fixture.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::make_pdf;
using test::PdfLayout;

constexpr std::string_view kUntouched = "output written before the worker ran";

// A readable PDF with its signature after `lead` bytes of junk.
std::string pdf_led_by(std::size_t lead) { return make_pdf({{"versetzt"}}, PdfLayout{lead, 0}); }

// The trailer names a standard security handler whose user password is not
// the empty one, so the reader cannot open the document.
std::string encrypted_pdf() {
  std::string pdf = make_pdf({{"geheim"}});
  const std::string root = "/Root 1 0 R";
  pdf.replace(pdf.rfind(root), root.size(),
              root + " /Encrypt << /Filter /Standard /V 1 /R 2 /Length 40 /O <" + std::string(64, '1') + "> /U <" +
                  std::string(64, '2') + "> /P -4 >> /ID [<" + std::string(32, 'a') + "> <" + std::string(32, 'a') +
                  ">]");
  return pdf;
}

struct WorkerCase {
  const char* name;
  // The input's contents; the input is not created when this is empty.
  std::function<std::string()> input;
  int status;
  // The output's contents after a run that wrote it.
  const char* text = nullptr;
};

void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

class TextWorker : public ::testing::TestWithParam<WorkerCase> {
 protected:
  test::Sandbox sandbox_;
};

// Every case starts with an output file of known contents: a run that fails
// must leave it as it was, a run that succeeds replaces it.
TEST_P(TextWorker, ExitsWithItsStatusAndTouchesTheOutputOnlyOnSuccess) {
  const WorkerCase& c = GetParam();
  const fs::path input = sandbox_.path() / "in.pdf";
  if (c.input) {
    const std::string bytes = c.input();
    if (!bytes.empty()) sandbox_.file("in.pdf", bytes);
  }
  const fs::path output = sandbox_.file("out.txt", kUntouched);

  const auto r = test::run_exe({"--extract-text", input.string(), output.string()});

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  if (c.status == 0) {
    EXPECT_EQ(test::read_file(output), c.text);
  } else {
    EXPECT_EQ(test::read_file(output), kUntouched);
  }
}

const WorkerCase kWorkerCases[] = {
    {"MissingInput", nullptr, 3},
    {"FourBytesWithoutTheDash", [] { return std::string("%PDF"); }, 2},
    {"NotAPdf", [] { return std::string(2'000, 'x'); }, 2},
    {"SignatureEndingAtByte1024", [] { return pdf_led_by(1'019); }, 0, "versetzt\n\n"},
    {"SignatureEndingAtByte1025", [] { return pdf_led_by(1'020); }, 2},
    {"ExactlyTheSizeLimit",
     [] {
       return make_pdf({{"groß"}}, PdfLayout{0, kTextWorkerInputLimit});
     },
     0, "groß\n\n"},
    {"OneByteOverTheSizeLimit",
     [] {
       return make_pdf({{"groß"}}, PdfLayout{0, kTextWorkerInputLimit + 1});
     },
     3},
    {"TextWithGermanLettersOnTwoPages",
     [] {
       return make_pdf({{"Buchungsbestätigung", "Grüße aus Köln – „Reise“ für 12,50 €"}, {"Straße (Süd) \\ 3"}});
     },
     0, "Buchungsbestätigung\nGrüße aus Köln – „Reise“ für 12,50 €\n\n\fStraße (Süd) \\ 3\n\n"},
    {"NoText", [] { return test::make_pdf_without_text(); }, 0, ""},
    {"Truncated",
     [] {
       const auto p = make_pdf({{"abgeschnitten"}});
       return p.substr(0, p.size() / 2);
     },
     2},
    {"GarbageAfterTheSignature", [] { return "%PDF-1.4\n" + std::string(4'000, '\x7f'); }, 2},
    {"Encrypted", [] { return encrypted_pdf(); }, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextWorker, ::testing::ValuesIn(kWorkerCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class TextWorkerFiles : public ::testing::Test {
 protected:
  test::Sandbox sandbox_;
};

TEST_F(TextWorkerFiles, InputThatIsAFolderIsUnreadable) {
  const fs::path folder = sandbox_.path() / "folder.pdf";
  fs::create_directory(folder);
  const fs::path output = sandbox_.file("out.txt", kUntouched);
  const auto r = test::run_exe({"--extract-text", folder.string(), output.string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::read_file(output), kUntouched);
}

TEST_F(TextWorkerFiles, MissingOperandsReadAndWriteNothing) {
  const fs::path input = sandbox_.file("in.pdf", make_pdf({{"Text"}}));
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--extract-text"}, {"--extract-text", input.string()}}) {
    const auto r = test::run_exe(args);
    EXPECT_EQ(r.status, 64) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_.path()), fs::directory_iterator()), 1);
}

TEST_F(TextWorkerFiles, OutputInAMissingFolderFailsToWrite) {
  const fs::path input = sandbox_.file("in.pdf", make_pdf({{"Text"}}));
  const fs::path output = sandbox_.path() / "missing" / "out.txt";
  const auto r = test::run_exe({"--extract-text", input.string(), output.string()});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(output.parent_path()));
}

TEST_F(TextWorkerFiles, CreatesAMissingOutputAndIgnoresFurtherArguments) {
  const fs::path input = sandbox_.file("in.pdf", make_pdf({{"Reiseunterlagen"}}));
  const fs::path output = sandbox_.path() / "new.txt";
  const auto r = test::run_exe({"--extract-text", input.string(), output.string(), "--extra", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::read_file(output), "Reiseunterlagen\n\n");
}

TEST_F(TextWorkerFiles, ManyPagesAreSeparatedByFormFeeds) {
  const fs::path input = sandbox_.file("in.pdf", test::make_pdf_with_pages(20));
  const fs::path output = sandbox_.path() / "out.txt";
  ASSERT_EQ(test::run_exe({"--extract-text", input.string(), output.string()}).status, 0);
  const std::string text = test::read_file(output);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), 19);
  EXPECT_NE(text.find("Seite 1 von 20"), std::string::npos);
  EXPECT_NE(text.find("Seite 20 von 20"), std::string::npos);
  EXPECT_NE(text.find("Jördis Müller-Weiß"), std::string::npos);
  EXPECT_NE(text.back(), '\f');
}

// Lines of € (three bytes each in UTF-8) past the output limit; the first
// line is moved by a few ASCII letters so that the byte at the limit is the
// middle byte of a €. The cut keeps the text up to the character before it.
TEST_F(TextWorkerFiles, LongTextIsCutBeforeTheCharacterAtTheLimit) {
  std::string euros;
  for (int i = 0; i < 60; ++i) euros += "€";
  // How the reader lays out these pages: each line ends with a line feed,
  // each page with one more; a form feed stands between pages.
  auto layout_of = [](const std::vector<test::PdfPage>& pages) {
    std::string text;
    for (std::size_t p = 0; p < pages.size(); ++p) {
      if (p > 0) text += '\f';
      for (const auto& line : pages[p]) text += line + "\n";
      text += "\n";
    }
    return text;
  };
  std::vector<test::PdfPage> pages(120, test::PdfPage(50, euros));
  std::string full;
  for (std::string lead; lead.size() < 3; lead += 'x') {
    pages[0][0] = lead + euros;
    full = layout_of(pages);
    const auto at = static_cast<unsigned char>(full[kTextWorkerOutputLimit]);
    const auto before = static_cast<unsigned char>(full[kTextWorkerOutputLimit - 1]);
    if ((at & 0xC0) == 0x80 && before == 0xE2) break;
  }
  ASSERT_GT(full.size(), kTextWorkerOutputLimit);
  ASSERT_EQ(static_cast<unsigned char>(full[kTextWorkerOutputLimit - 1]), 0xE2) << "fixture not placed";

  const fs::path input = sandbox_.file("in.pdf", make_pdf(pages));
  const fs::path output = sandbox_.path() / "out.txt";
  ASSERT_EQ(test::run_exe({"--extract-text", input.string(), output.string()}).status, 0);
  const std::string text = test::read_file(output);
  EXPECT_EQ(text.size(), kTextWorkerOutputLimit - 1);
  EXPECT_TRUE(text == full.substr(0, kTextWorkerOutputLimit - 1)) << "the text is not the uncut text's prefix";
  EXPECT_TRUE(is_valid_utf8(text));
}

// Only the exact, case-sensitive flag is the worker; everything else starts
// the desktop program. Its data folder is made impossible here (its parent
// is a file), so the desktop start ends at once with its refusal.
TEST(Dispatch, AnythingButTheExactFlagsReachesTheDesktopProgram) {
  test::Sandbox sandbox;
  const fs::path blocker = sandbox.file("not-a-folder", "x");
  const test::EnvOverrides env = {
      {"HOME", sandbox.path().string()},
      {"XDG_DATA_HOME", (blocker / "data").string()},
      {"XDG_STATE_HOME", (sandbox.path() / "state").string()},
      {"XDG_RUNTIME_DIR", (sandbox.path() / "run").string()},
      {"XDG_CONFIG_HOME", (sandbox.path() / "config").string()},
      {"PELORA_TESSARO_API", "http://127.0.0.1:9"},
  };
  const fs::path input = sandbox.file("in.pdf", make_pdf({{"Text"}}));
  const fs::path output = sandbox.path() / "out.txt";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--EXTRACT-TEXT", input.string(), output.string()},
      {"--extract-text=x", input.string(), output.string()},
      {"--autostart"},
      {input.string(), input.string(), output.string()},
      {"--PROBE-AUFTRAG"},
      {"--probe-auftrag=x"},
  };
  for (const auto& args : cases) {
    const auto r = test::run_exe(args, env);
    const std::string shown = args.empty() ? "(none)" : args.front();
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("Pelora Tessaro could not start"), std::string::npos) << shown << ": " << r.err;
    EXPECT_FALSE(fs::exists(output)) << shown;
  }
}

TEST(Probe, WithoutATargetExitsSilently) {
  const auto r = test::run_exe({"--probe-auftrag"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Probe, WithATargetSaysItExistsOnWindowsOnly) {
  const std::vector<std::vector<std::string>> cases = {
      {"--probe-auftrag", "Auftrag 4711"},
      {"--probe-auftrag", "Auftrag 4711", "--soak", "3"},
      {"--probe-auftrag", "Auftrag 4711", "--pace"},
      {"--probe-auftrag", "Auftrag 4711", "--pace", "--soak", "3"},
  };
  for (const auto& args : cases) {
    const auto r = test::run_exe(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--probe-auftrag reads a Java window through the Access Bridge, which exists on Windows only\n");
  }
}

}  // namespace
}  // namespace tessaro
