#pragma once

#include <cmath>

namespace corvex::platforms::mock {

// Wraps a heading into [-pi, pi] by two loops in single precision (subtract 2pi while above pi,
// then add 2pi while below -pi); simulated poses must match them bit for bit. The loops never
// end for an infinite angle and practically never for a huge one (1e30 - 2pi == 1e30), so such
// values are reduced with an exact remainder first; an infinite angle becomes NaN and NaN stays
// NaN. Within 64 turns the results are the loops' own, bit for bit.
inline float wrapAngle(float angle) {
  constexpr float kPi = 3.1415927f;
  constexpr float kTwoPi = 6.2831855f;
  constexpr float kLoopWrapLimit = 64.0f * kTwoPi;
  if (!(std::fabs(angle) <= kLoopWrapLimit)) angle = std::remainder(angle, kTwoPi);
  while (angle > kPi) angle -= kTwoPi;
  while (angle < -kPi) angle += kTwoPi;
  return angle;
}

}  // namespace corvex::platforms::mock
