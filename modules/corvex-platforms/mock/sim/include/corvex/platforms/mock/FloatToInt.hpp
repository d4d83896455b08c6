#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvex::platforms::mock {

// The float-to-int32 conversions of the mock platform and the simulator, one per rounding mode.
// A plain conversion of NaN or of a value outside int32 is undefined; these saturate at the
// limits and give 0 for NaN.

// Whether truncation toward zero lands inside int32 (false for NaN).
inline bool truncatesIntoInt32(float value) {
  return value >= -2147483648.0f && value < 2147483648.0f;
}

// Toward zero.
inline std::int32_t truncateToInt32(float value) {
  if (truncatesIntoInt32(value)) return static_cast<std::int32_t>(value);
  if (std::isnan(value)) return 0;
  return value > 0.0f ? std::numeric_limits<std::int32_t>::max()
                      : std::numeric_limits<std::int32_t>::min();
}

// To the nearest integer, halves away from zero.
inline std::int32_t roundToInt32(float value) { return truncateToInt32(std::round(value)); }

}  // namespace corvex::platforms::mock
