// Test aid: runs the real executable (or any program) and collects its
// exit status and both output streams.
#pragma once

#include <string>
#include <vector>

namespace tessaro::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `program` with `args`; stdin is the null device.
RunResult run_program(const std::string& program, const std::vector<std::string>& args);

#ifdef TESSARO_EXE_PATH
inline RunResult run_exe(const std::vector<std::string>& args) { return run_program(TESSARO_EXE_PATH, args); }
#endif

}  // namespace tessaro::test
