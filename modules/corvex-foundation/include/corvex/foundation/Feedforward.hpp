/*
 * A plain record of three feedforward gains, each defaulting to zero.
 */
#pragma once

namespace corvex::foundation {

struct Feedforward {
  double kS = 0.0;
  double kV = 0.0;
  double kA = 0.0;
};

}  // namespace corvex::foundation
