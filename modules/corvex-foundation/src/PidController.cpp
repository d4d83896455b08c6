/*
 * PID step with a deadbanded, clamped integral and a low-pass filtered derivative; state lasts
 * across update calls until reset, and set_gains touches only the gains.
 */
#include "corvex/foundation/PidController.hpp"

#include <cmath>

namespace corvex::foundation {

namespace {

// Upper bound tested first on purpose: with lower > upper every value above upper gives upper
// and everything else gives lower; NaN passes through.
double clampUpperFirst(double value, double lower, double upper) {
  if (value > upper) return upper;
  if (value < lower) return lower;
  return value;
}

}  // namespace

PidController::PidController(PidConfig config) : config_(config) {}

void PidController::reset() {
  first_update_ = true;
  integral_ = 0.0;
  prev_error_ = 0.0;
  derivative_ = 0.0;
}

void PidController::set_gains(double kp, double ki, double kd) {
  config_.kp = kp;
  config_.ki = ki;
  config_.kd = kd;
}

double PidController::update(double error, double dt) {
  // Returns before any state change, so a first step stays first; a NaN dt fails this test and
  // runs the step.
  if (dt <= 0.0) return 0.0;

  const double p = config_.kp * error;

  // Strict comparison: an error exactly at the deadband is not integrated.
  if (std::fabs(error) > config_.integral_deadband) {
    const double v = (error * dt) + integral_;
    integral_ = clampUpperFirst(v, -config_.integral_max, config_.integral_max);
  }

  double d;
  if (first_update_) {
    first_update_ = false;
    d = 0.0;
  } else {
    const double a = clampUpperFirst(config_.derivative_lpf_alpha, 0.0, 1.0);
    // With a = 0.5, errors 1 then 0.5 and dt 0.5: ((0.5 - 1) / 0.5)·0.5 + 0.5·0 = -0.5.
    derivative_ = ((error - prev_error_) / dt) * a + (1.0 - a) * derivative_;
    d = derivative_;
  }

  const double u = d * config_.kd + ((config_.ki * integral_) + p);
  const double out = clampUpperFirst(u, config_.output_min, config_.output_max);
  // Only steps that run update prev_error_, so a skipped dt <= 0 step leaves the previous error in
  // place.
  prev_error_ = error;
  return out;
}

}  // namespace corvex::foundation
