#pragma once

#include <cstddef>

#include "corvex/foundation/ChassisVelocity.hpp"

namespace corvex::kinematics {

// Called across modules through the virtual table: the fused odometry relies on
// estimateVelocity() staying in slot 3 and reset() in slot 6. Nothing is out of line, so the
// type information is emitted wherever the interface is used.
struct IKinematics {
  virtual ~IKinematics() = default;
  virtual const char* name() const = 0;
  virtual std::size_t wheelCount() const = 0;
  virtual foundation::ChassisVelocity estimateVelocity() = 0;
  virtual void drive(const foundation::ChassisVelocity& command) = 0;
  virtual void stop() = 0;
  virtual void reset() = 0;
};

}  // namespace corvex::kinematics
