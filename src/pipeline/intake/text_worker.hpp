// The PDF text worker: the mode in which a child process of this executable
// turns one PDF into plain text. It reports only through its exit status and
// its output file and prints nothing on any path; the caller
// (extract_text.hpp) tells the outcomes apart by status alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessaro {

inline constexpr std::string_view kExtractTextFlag = "--extract-text";

// The exit statuses: the whole protocol between the worker and its caller.
namespace text_worker_status {
inline constexpr int kWritten = 0;       // the text (possibly empty) is in the output file
inline constexpr int kNotReadable = 2;   // not a PDF, or the extractor failed or crashed
inline constexpr int kInputFailed = 3;   // input missing, unreadable or over the size limit
inline constexpr int kOutputFailed = 4;  // writing the output file failed
inline constexpr int kUsage = 64;        // fewer than two operands
}  // namespace text_worker_status

inline constexpr std::size_t kTextWorkerInputLimit = 33'554'432;  // a larger input is refused
inline constexpr std::size_t kTextWorkerHeaderWindow = 1'024;     // "%PDF-" must lie wholly within it
inline constexpr std::size_t kTextWorkerOutputLimit = 1'048'576;  // longer text is cut

// From here on a crash of this process (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT and the like, a stack overflow included) ends it at once with
// kNotReadable and no report. The worker calls it before the extractor
// sees any byte; exposed so that a test can crash a process on purpose.
void contain_crashes();

// Runs the worker on the process arguments: argv[0] the program, argv[1]
// the flag, argv[2] the input PDF, argv[3] the output text file; further
// arguments are ignored. Returns the exit status. Replaces the handlers of
// fatal signals and poppler's error output for the rest of the process, so
// call it only in a process that does nothing else.
[[nodiscard]] int run_text_worker(int argc, char** argv);

}  // namespace tessaro
