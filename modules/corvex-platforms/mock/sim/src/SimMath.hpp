#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "corvex/platforms/mock/Simulator.hpp"

namespace corvex::platforms::mock::sim_detail {

inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
// Within this many turns the prescribed loops below run in a bounded number of passes.
inline constexpr float kLoopWrapLimit = 64.0f * kTwoPi;

// Wraps into [-pi, pi] by the prescribed loops (subtract 2pi while above pi, then add 2pi while
// below -pi). Those loops never end for an infinite angle and practically never for a huge one
// (1e30 - 2pi == 1e30), so such values are reduced with an exact remainder first; an infinite
// angle becomes NaN and NaN stays NaN. Ordinary angles give the loops' results bit for bit.
inline float wrapAngle(float angle) {
  if (!(std::fabs(angle) <= kLoopWrapLimit)) angle = std::remainder(angle, kTwoPi);
  while (angle > kPi) angle -= kTwoPi;
  while (angle < -kPi) angle += kTwoPi;
  return angle;
}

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
