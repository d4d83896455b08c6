#pragma once

#include <Eigen/Core>
#include <memory>

#include "corvex/foundation/Pose.hpp"
#include "corvex/hal/imu/IMU.hpp"
#include "corvex/kinematics/IKinematics.hpp"
#include "corvex/odometry/DistanceFromOrigin.hpp"
#include "corvex/odometry/IOdometry.hpp"
#include "corvex/odometry/fused/FusedOdometryConfig.hpp"

namespace corvex::odometry::fused {

// Wraps to [-pi, pi): pi itself maps to -pi; NaN stays NaN.
double wrap_angle(double a);

// Position from the kinematics velocity turned into the world frame by the IMU heading, which is
// taken relative to the first reading after construction or reset. World x is the forward
// direction at that reference, world y points to its left. Not safe for concurrent use.
class FusedOdometry : public IOdometry {
 public:
  FusedOdometry(std::shared_ptr<hal::imu::IMU> imu,
                std::shared_ptr<kinematics::IKinematics> kinematics, FusedOdometryConfig config);
  // Member order gives the release order: kinematics, then imu, then the config.
  ~FusedOdometry() override = default;

  void update(double dt) override;
  foundation::Pose get_pose() override;
  DistanceFromOrigin get_distance_from_origin() override;
  double get_heading() override;
  double get_heading_error(double target_heading_rad) override;
  double get_absolute_heading() override;
  double get_path_length() override;
  void reset() override;

 private:
  FusedOdometryConfig config;
  std::shared_ptr<hal::imu::IMU> imu;
  std::shared_ptr<kinematics::IKinematics> kinematics;
  Eigen::Vector3f position;
  Eigen::Vector3f origin;
  double origin_heading;
  double initial_imu_heading;
  double current_imu_heading;
  bool initialized;
  bool has_previous_update;
  double path_length;
};

}  // namespace corvex::odometry::fused
