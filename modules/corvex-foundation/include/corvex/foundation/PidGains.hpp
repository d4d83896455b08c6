/*
 * A plain record of three PID gains, proportional only by default (kp 1).
 */
#pragma once

namespace corvex::foundation {

struct PidGains {
  double kp = 1.0;
  double ki = 0.0;
  double kd = 0.0;
};

}  // namespace corvex::foundation
