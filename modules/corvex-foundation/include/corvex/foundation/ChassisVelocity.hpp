#pragma once

namespace corvex::foundation {

// Returned by value across module boundaries: the layout is part of the contract.
struct ChassisVelocity {
  double vx = 0.0;
  double vy = 0.0;
  double wz = 0.0;
};

}  // namespace corvex::foundation
