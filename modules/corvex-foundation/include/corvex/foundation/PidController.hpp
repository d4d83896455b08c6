/*
 * Holds its own PidConfig plus the state carried between update calls: integral, previous error,
 * derivative and a first-update flag. Python can read the integral and derivative.
 */
#pragma once

#include "corvex/foundation/PidConfig.hpp"

namespace corvex::foundation {

class PidController {
 public:
  explicit PidController(PidConfig config);

  void reset();
  void set_gains(double kp, double ki, double kd);
  double integral() const { return integral_; }
  double derivative() const { return derivative_; }
  double update(double error, double dt);

 private:
  PidConfig config_;
  double integral_ = 0.0;
  double prev_error_ = 0.0;
  double derivative_ = 0.0;
  bool first_update_ = true;
};

}  // namespace corvex::foundation
