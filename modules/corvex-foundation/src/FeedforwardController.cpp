/*
 * Feedforward output is kV·v + kA·a plus kS in the direction of v; a zero velocity, -0.0 included,
 * adds no static term.
 */
#include "corvex/foundation/FeedforwardController.hpp"

#include <cmath>

namespace corvex::foundation {

double FeedforwardController::calculate(double velocity, double acceleration) const {
  const double f = (velocity * config.kV) + (acceleration * config.kA);
  if (velocity == 0.0) return f;
  return (std::copysign(1.0, velocity) * config.kS) + f;
}

}  // namespace corvex::foundation
