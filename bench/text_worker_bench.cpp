// Wall time of one whole run of `pelora-tessaro --extract-text` against one
// of `pdftotext` on the same generated PDFs of 1, 20 and 100 pages and on
// an image-heavy one of about 2.2 MB, and
// the ratio of their medians per size. The worker is a fresh process per
// document, so its start-up cost counts as much as the reading.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "runtime/child_process.hpp"
#include "support/pdf_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tessaro::ChildProcess;

// Read twice in main(), to register the runs and to look up their medians, so both cover the same
// sizes.
constexpr int kPageCounts[] = {1, 20, 100};

// Starts the program and blocks until it has ended, all inside the caller's timed loop, so process
// creation and exit are part of the figure. A failed start, a failed wait or an unsuccessful exit
// is recorded on the state with its reason; the bench program itself goes on.
void run_once(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  auto child = ChildProcess::spawn(program, args);
  if (!child) {
    state.SkipWithError(("could not start " + program + ": " + child.error().detail).c_str());
    return;
  }
  auto status = child->wait();
  if (!status || !status->success()) {
    state.SkipWithError((program + " failed: " + (status ? status->describe() : status.error().detail)).c_str());
  }
}

// The paths are taken by value: registration stores them, and the runs start only after the loop
// variables in main() are gone.
void bench_worker(benchmark::State& state, fs::path pdf, fs::path out) {
  for (auto _ : state) run_once(state, TESSARO_EXE_PATH, {"--extract-text", pdf.string(), out.string()});
}

void bench_pdftotext(benchmark::State& state, fs::path pdf, fs::path out) {
  for (auto _ : state) run_once(state, PDFTOTEXT_PATH, {pdf.string(), out.string()});
}

// Prints as the console reporter does and keeps the medians.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Called by the library as results come in. Only the median aggregate is kept; the base class
  // still prints everything it is given.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        // function_name is the name as registered, without the suffixes the library adds for
        // repetitions or real time, so main() finds it again through name() or image_name(). The
        // value is in the benchmark's own unit, milliseconds here.
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  [[nodiscard]] const std::map<std::string, double>& medians() const { return medians_; }

 private:
  std::map<std::string, double> medians_;
};

// Builds the key for both registration and lookup, such as "text_worker/pages:20"; the two must
// agree or the summary loses its row.
std::string name(const char* tool, int pages) { return std::string(tool) + "/pages:" + std::to_string(pages); }
std::string image_name(const char* tool) { return std::string(tool) + "/image-heavy"; }

// Two pages of a few lines each, every page with a photograph-sized
// uncompressed RGB image: about 2.2 MB, nearly all of it image data the
// text extraction only passes over.
std::string image_heavy_pdf() {
  constexpr int kSide = 600;  // 600 x 600 x 3 bytes = 1.08 MB per image
  // An object's number is its index here plus one, so the order of the push_backs must match the
  // references written into the text: 1 catalog, 2 page tree, 3 and 4 pages, 5 font, then content
  // and image of each page.
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
  for (int page = 0; page < 2; ++page) {
    // Page 0 refers to objects 6 and 7, page 1 to 8 and 9, which the second loop appends in that
    // order.
    const int contents = 6 + page * 2, image = 7 + page * 2;
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> "
        "/XObject << /Im1 " +
        std::to_string(image) + " 0 R >> >> /Contents " + std::to_string(contents) + " 0 R >>");
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  // A fixed seed gives the same file on every run. It carries on from the first image into the
  // second, so their pixels differ.
  std::uint32_t seed = 12345;
  for (int page = 0; page < 2; ++page) {
    const std::string text =
        "q 400 0 0 400 100 380 cm /Im1 Do Q BT /F1 12 Tf 100 300 Td (Reisebuero Sonnenschein) Tj "
        "0 -16 Td (Hotel mit Meerblick, Seite " +
        std::to_string(page + 1) + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
    std::string pixels(static_cast<std::size_t>(kSide) * kSide * 3, '\0');
    for (char& c : pixels) {
      seed = seed * 1664525u + 1013904223u;
      // Takes the top byte, since the low bits of such a generator repeat after short periods.
      c = static_cast<char>(seed >> 24);
    }
    objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(kSide) + " /Height " +
                      std::to_string(kSide) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                      std::to_string(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Noted before the object is appended, so it is the byte position where "N 0 obj" begins.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Ten entries for nine objects: entry 0 is the head of the free list.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t at : offsets) {
    // A cross-reference entry is exactly 20 bytes: ten digits, a space, five digits, a space, "n",
    // a space and the newline. The 21st holds the terminator.
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace

int main(int argc, char** argv) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tpl[] = "/tmp/tessaro-bench-XXXXXX";
  if (::mkdtemp(tpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tpl;
  for (int pages : kPageCounts) {
    const fs::path pdf = dir / ("pages-" + std::to_string(pages) + ".pdf");
    // The temporary stream closes at the end of the statement, so the PDF is complete on disk
    // before a child opens it.
    std::ofstream(pdf, std::ios::binary) << tessaro::test::make_pdf_with_pages(pages);
    for (const char* tool : {"text_worker", "pdftotext"}) {
      const fs::path out = dir / (std::string(tool) + "-" + std::to_string(pages) + ".txt");
      auto* b = std::string(tool) == "text_worker"
                    ? benchmark::RegisterBenchmark(name(tool, pages).c_str(), bench_worker, pdf, out)
                    : benchmark::RegisterBenchmark(name(tool, pages).c_str(), bench_pdftotext, pdf, out);
      // Real time, because the work happens in a child process and hardly shows in this one's CPU
      // time. The repetitions are what the median is formed from.
      b->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->MinTime(0.2)->ReportAggregatesOnly(true);
    }
  }

  {
    const fs::path pdf = dir / "image-heavy.pdf";
    std::ofstream(pdf, std::ios::binary) << image_heavy_pdf();
    for (const char* tool : {"text_worker", "pdftotext"}) {
      const fs::path out = dir / (std::string(tool) + "-image.txt");
      auto* b = std::string(tool) == "text_worker"
                    ? benchmark::RegisterBenchmark(image_name(tool).c_str(), bench_worker, pdf, out)
                    : benchmark::RegisterBenchmark(image_name(tool).c_str(), bench_pdftotext, pdf, out);
      b->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->MinTime(0.2)->ReportAggregatesOnly(true);
    }
  }

  // Takes the library's own flags, such as a filter, out of the arguments before the registered
  // benchmarks run.
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nmedian wall time per run, text worker / pdftotext (target <= 1.05):\n");
  for (int pages : kPageCounts) {
    const auto& m = reporter.medians();
    const auto w = m.find(name("text_worker", pages));
    const auto p = m.find(name("pdftotext", pages));
    // A size without both medians, for instance after filtering, gets no row.
    if (w == m.end() || p == m.end()) continue;
    // 21 ms against 20 ms prints 1.050, just on the target. The target is only printed: the exit
    // code does not depend on it.
    std::printf("  %3d pages: %7.2f ms / %7.2f ms = %.3f\n", pages, w->second, p->second, w->second / p->second);
  }
  {
    const auto& m = reporter.medians();
    const auto w = m.find(image_name("text_worker"));
    const auto p = m.find(image_name("pdftotext"));
    if (w != m.end() && p != m.end()) {
      std::printf("  image-heavy (%.1f MB): %7.2f ms / %7.2f ms = %.3f\n",
                  static_cast<double>(fs::file_size(dir / "image-heavy.pdf")) / 1e6, w->second, p->second,
                  w->second / p->second);
    }
  }
  std::error_code ec;
  // With the error code passed, a failed clean-up does not throw after the results are out.
  fs::remove_all(dir, ec);
  return 0;
}
