/*
 * Wraps a Feedforward held by value and publicly mutable; calculate maps velocity and acceleration
 * to an output.
 */
#pragma once

#include "corvex/foundation/Feedforward.hpp"

namespace corvex::foundation {

class FeedforwardController {
 public:
  explicit FeedforwardController(Feedforward config) : config(config) {}

  double calculate(double velocity, double acceleration) const;

  Feedforward config;
};

}  // namespace corvex::foundation
