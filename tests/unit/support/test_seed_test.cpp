/*
 * Checks how test_seed() turns the environment variable kSeedVariable into a seed: a valid number
 * is used as it is, no variable means a drawn one, and the malformed values tried here fail the
 * calling test.
 */
#include "support/test_seed.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace tessaro::test {
namespace {

TEST(TestSeed, AGivenSeedIsTakenAndPrinted) {
  // 2^32 - 1, the largest value a std::uint32_t holds.
  const ScopedEnv given(kSeedVariable, "4294967295");
  ::testing::internal::CaptureStdout();
  const std::uint32_t seed = test_seed();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(seed, 4294967295u);
  EXPECT_EQ(printed, "TESSARO_TEST_SEED=4294967295 (given)\n");
}

TEST(TestSeed, WithoutOneADrawnSeedIsPrintedSoItCanBeGiven) {
  const ScopedEnv none(kSeedVariable, std::nullopt);
  ::testing::internal::CaptureStdout();
  const std::uint32_t seed = test_seed();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "TESSARO_TEST_SEED=" + std::to_string(seed) + " (drawn; set it to replay this run)\n");
}

TEST(TestSeed, ASeedThatIsNoNumberFailsTheTest) {
  // A trailing letter, a sign, 2^32 itself and a leading space; strtoul alone would let the sign
  // and the space through.
  for (const char* bad : {"12x", "-1", "4294967296", " 7"}) {
    SCOPED_TRACE(bad);
    const ScopedEnv given(kSeedVariable, bad);
    ::testing::internal::CaptureStdout();
    EXPECT_NONFATAL_FAILURE((void)test_seed(), "is not a decimal number below 2^32");
    (void)::testing::internal::GetCapturedStdout();
  }
}

}  // namespace
}  // namespace tessaro::test
