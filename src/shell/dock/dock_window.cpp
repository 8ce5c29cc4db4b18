/*
 * Turns a length in logical pixels into whole device pixels.
 */
#include "shell/dock/dock_window.hpp"

#include <cmath>
#include <limits>

namespace tessaro {

std::int32_t device_pixels(double logical, double scale) {
  const double v = std::round(logical * scale);
  // NaN would fail both range tests below and reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  constexpr auto kMin = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr auto kMax = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  if (v <= kMin) return std::numeric_limits<std::int32_t>::min();
  if (v >= kMax) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

}  // namespace tessaro
