// Test aid: the seed of a test that draws at random.
//
//   std::mt19937 random(test::test_seed());
//
// TESSARO_TEST_SEED (a decimal number) replays a run's draws; without it each
// run draws a fresh seed. Either way the seed is printed and recorded with
// the test's result, so a failure can be run again with the same draws.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

namespace tessaro::test {

inline constexpr const char* kSeedVariable = "TESSARO_TEST_SEED";

[[nodiscard]] inline std::uint32_t test_seed() {
  std::uint32_t seed = 0;
  const char* given = std::getenv(kSeedVariable);
  const std::string_view text = given != nullptr ? given : "";
  if (text.empty()) {
    seed = std::random_device{}();
  } else {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
    if (error != std::errc{} || end != text.data() + text.size()) {
      ADD_FAILURE() << kSeedVariable << " is not a decimal number below 2^32: \"" << text << "\"";
      seed = std::random_device{}();
    }
  }
  std::cout << kSeedVariable << "=" << seed << (text.empty() ? " (drawn; set it to replay this run)" : " (given)")
            << std::endl;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

}  // namespace tessaro::test
