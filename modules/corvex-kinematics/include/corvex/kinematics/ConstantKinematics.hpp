#pragma once

#include <cstddef>
#include <cstdint>

#include "corvex/foundation/ChassisVelocity.hpp"
#include "corvex/kinematics/IKinematics.hpp"

namespace corvex::kinematics {

// A model without wheels: it answers whatever velocity was set on it, so odometry can be driven
// without motors.
struct ConstantKinematics : IKinematics {
  ConstantKinematics() = default;
  ConstantKinematics(double vx_, double vy_, double wz_) : vx(vx_), vy(vy_), wz(wz_) {}

  const char* name() const override { return "ConstantKinematics"; }
  std::size_t wheelCount() const override { return 0; }
  foundation::ChassisVelocity estimateVelocity() override { return {vx, vy, wz}; }
  // Nothing to command: the answer stays what was set.
  void drive(const foundation::ChassisVelocity&) override {}
  void stop() override {}
  void reset() override { ++reset_count; }

  double vx = 0.0;
  double vy = 0.0;
  double wz = 0.0;
  std::uint64_t reset_count = 0;
};

}  // namespace corvex::kinematics
