/*
 * The eight settings of a PID controller; the defaults match the Python constructor's keyword
 * defaults.
 */
#pragma once

namespace corvex::foundation {

struct PidConfig {
  double kp = 1.0;
  double ki = 0.0;
  double kd = 0.0;
  double integral_max = 10.0;
  double integral_deadband = 0.01;
  double derivative_lpf_alpha = 0.1;
  double output_min = -10.0;
  double output_max = 10.0;
};

}  // namespace corvex::foundation
