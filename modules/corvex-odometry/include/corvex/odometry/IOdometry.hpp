#pragma once

#include "corvex/foundation/Pose.hpp"
#include "corvex/odometry/DistanceFromOrigin.hpp"

namespace corvex::odometry {

// Estimators are shared across modules through std::shared_ptr and called through this virtual
// table, so the slot order is part of the contract. Nothing is out of line: the type
// information is emitted wherever the interface is used.
struct IOdometry {
  virtual ~IOdometry() = default;
  virtual void update(double dt) = 0;
  virtual foundation::Pose get_pose() = 0;
  virtual DistanceFromOrigin get_distance_from_origin() = 0;
  // Radians relative to the reference taken after construction or the last reset, in [-pi, pi).
  virtual double get_heading() = 0;
  virtual double get_heading_error(double target_heading_rad) = 0;
  virtual double get_absolute_heading() = 0;
  virtual double get_path_length() = 0;
  virtual void reset() = 0;
};

}  // namespace corvex::odometry
