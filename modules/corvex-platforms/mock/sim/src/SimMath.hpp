#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "corvex/platforms/mock/Simulator.hpp"
#include "corvex/platforms/mock/WrapAngle.hpp"

namespace corvex::platforms::mock::sim_detail {

inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
using mock::wrapAngle;

// Rounds to the nearest integer, halves away from zero. Out of range saturates and NaN gives 0,
// where a plain conversion would be undefined.
inline std::int32_t roundToInt32(float value) {
  const float r = std::round(value);
  if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (r >= -2147483648.0f) return static_cast<std::int32_t>(r);
  if (r < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return 0;
}

// The contact test of one wall against a box already placed (wallContact without recomputing
// the box for every wall): a cheap rejection of walls that are clearly apart, then the full test.
// The rejection never changes a result; it only skips the float test where that cannot hit.
WallContact boxWallContact(const FootprintBox& box, const WorldElement& wall);
bool wallClearlyApart(const FootprintBox& box, const WorldElement& wall);
WallContact fullWallContact(const FootprintBox& box, const WorldElement& wall);

}  // namespace corvex::platforms::mock::sim_detail
