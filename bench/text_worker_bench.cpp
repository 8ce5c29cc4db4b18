// Wall time of one whole run of `pelora-tessaro --extract-text` against one
// of `pdftotext` on the same generated PDFs of 1, 20 and 100 pages, and
// the ratio of their medians per size. The worker is a fresh process per
// document, so its start-up cost counts as much as the reading.
#include <benchmark/benchmark.h>
#include <unistd.h>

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

constexpr int kPageCounts[] = {1, 20, 100};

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

void bench_worker(benchmark::State& state, fs::path pdf, fs::path out) {
  for (auto _ : state) run_once(state, TESSARO_EXE_PATH, {"--extract-text", pdf.string(), out.string()});
}

void bench_pdftotext(benchmark::State& state, fs::path pdf, fs::path out) {
  for (auto _ : state) run_once(state, PDFTOTEXT_PATH, {pdf.string(), out.string()});
}

// Prints as the console reporter does and keeps the medians.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  [[nodiscard]] const std::map<std::string, double>& medians() const { return medians_; }

 private:
  std::map<std::string, double> medians_;
};

std::string name(const char* tool, int pages) { return std::string(tool) + "/pages:" + std::to_string(pages); }

}  // namespace

int main(int argc, char** argv) {
  char tpl[] = "/tmp/tessaro-bench-XXXXXX";
  if (::mkdtemp(tpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tpl;
  for (int pages : kPageCounts) {
    const fs::path pdf = dir / ("pages-" + std::to_string(pages) + ".pdf");
    std::ofstream(pdf, std::ios::binary) << tessaro::test::make_pdf_with_pages(pages);
    for (const char* tool : {"text_worker", "pdftotext"}) {
      const fs::path out = dir / (std::string(tool) + "-" + std::to_string(pages) + ".txt");
      auto* b = std::string(tool) == "text_worker"
                    ? benchmark::RegisterBenchmark(name(tool, pages).c_str(), bench_worker, pdf, out)
                    : benchmark::RegisterBenchmark(name(tool, pages).c_str(), bench_pdftotext, pdf, out);
      b->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->MinTime(0.2)->ReportAggregatesOnly(true);
    }
  }

  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nmedian wall time per run, text worker / pdftotext (target <= 1.10):\n");
  for (int pages : kPageCounts) {
    const auto& m = reporter.medians();
    const auto w = m.find(name("text_worker", pages));
    const auto p = m.find(name("pdftotext", pages));
    if (w == m.end() || p == m.end()) continue;
    std::printf("  %3d pages: %7.2f ms / %7.2f ms = %.3f\n", pages, w->second, p->second, w->second / p->second);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
