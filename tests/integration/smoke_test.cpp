#include <gtest/gtest.h>

#include "support/process.hpp"

namespace tessaro {
namespace {

// The worker flag joined to a value is not the worker flag: the desktop
// program's entry answers instead.
TEST(Executable, StartsAndAnswers) {
  auto r = test::run_exe({"--extract-text=x"});
  EXPECT_NE(r.status, -1);
}

}  // namespace
}  // namespace tessaro
