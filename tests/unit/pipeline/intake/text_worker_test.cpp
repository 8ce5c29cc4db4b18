// The worker's crash containment, in forked processes (death tests): the
// statuses and files of the worker itself are tested through the real
// executable in tests/integration.
#include "pipeline/intake/text_worker.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace tessaro {
namespace {

volatile bool g_bottomless = true;

// Deep enough to overflow any thread's stack; the volatile frame keeps the
// compiler from turning it into a loop.
int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (!g_bottomless) return frame[0];
  return recurse(depth + 1) + frame[0];
}

// As when an exception leaves a destructor inside the extractor.
void terminate_with_an_exception() {
  try {
    throw std::runtime_error("escaped");
  } catch (...) {
    std::terminate();
  }
}

TEST(TextWorkerDeathTest, ACrashEndsAsUnreadableWithoutAReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((contain_crashes(), ::raise(SIGSEGV)), ::testing::ExitedWithCode(2), "^$");
  EXPECT_EXIT((contain_crashes(), ::raise(SIGBUS)), ::testing::ExitedWithCode(2), "^$");
  EXPECT_EXIT((contain_crashes(), ::raise(SIGFPE)), ::testing::ExitedWithCode(2), "^$");
  EXPECT_EXIT((contain_crashes(), ::raise(SIGILL)), ::testing::ExitedWithCode(2), "^$");
  EXPECT_EXIT((contain_crashes(), std::abort()), ::testing::ExitedWithCode(2), "^$");
}

// std::terminate would name the exception on standard error.
TEST(TextWorkerDeathTest, AnExceptionNobodyCatchesEndsAsUnreadable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((contain_crashes(), terminate_with_an_exception()), ::testing::ExitedWithCode(2), "^$");
}

// The handler needs a stack of its own when the crash is the stack running
// out.
TEST(TextWorkerDeathTest, AStackOverflowEndsAsUnreadable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((contain_crashes(), recurse(0)), ::testing::ExitedWithCode(2), "^$");
}

}  // namespace
}  // namespace tessaro
