/*
 * Implements FusedOdometry. The constructor checks both pointers, applies the turn axis to the IMU
 * and waits for it to be ready. Each update with a positive dt rotates the kinematics velocity
 * into the world frame by the relative heading, optionally blends it with the IMU's integrated
 * velocity, and adds it to the position and path length. The heading reference is taken lazily on
 * the first update after construction or reset, so until then get_heading returns origin_heading.
 * Reset clears the position and the reference but not the path length.
 */
#include <cmath>
#include <stdexcept>
#include <utility>

#include "corvex/odometry/fused/FusedOdometry.hpp"
#include "logging/Logging.hpp"
#include "logging/SourcePath.hpp"

namespace corvex::odometry::fused {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Filter key and source column: shows as "o.fused_odometry".
const char* const kSource = CORVEX_SOURCE_PATH;

}  // namespace

// Example: 3.5 gives fmod(6.6416, 6.2832) = 0.3584, and subtracting pi gives -2.7832.
double wrap_angle(double a) {
  double r = std::fmod(a + kPi, kTwoPi);
  // fmod keeps the sign of its first argument, e.g. -4 + pi gives -0.8584; adding 2pi then yields
  // 5.4248, so the result is 2.2832.
  if (r < 0.0) {
    r = r + kTwoPi;
  }
  return r - kPi;
}

FusedOdometry::FusedOdometry(std::shared_ptr<hal::imu::IMU> imu_ptr,
                             std::shared_ptr<kinematics::IKinematics> kinematics_ptr,
                             FusedOdometryConfig config_copy)
    : config(config_copy), imu(std::move(imu_ptr)), kinematics(std::move(kinematics_ptr)) {
  position = Eigen::Vector3f::Zero();
  origin = Eigen::Vector3f::Zero();
  origin_heading = 0.0;
  initial_imu_heading = 0.0;
  current_imu_heading = 0.0;
  path_length = 0.0;
  initialized = false;
  has_previous_update = false;

  // Both checks come before the axis text is looked at.
  if (!imu) {
    throw std::invalid_argument("imu cannot be null");
  }
  if (!kinematics) {
    throw std::invalid_argument("kinematics cannot be null");
  }
  // May throw std::invalid_argument for a bad axis text, which leaves the constructor and creates
  // no object.
  imu->setYawRateAxisMode(config.turn_axis);
  // A timeout is only logged, and construction continues.
  if (!imu->waitUntilReady(config.imu_ready_timeout_ms)) {
    logging::log_formatted(logging::Level::warn, kSource, kSource,
                           "FusedOdometry::ctor - IMU not ready after {}ms timeout, proceeding anyway",
                           config.imu_ready_timeout_ms);
  }
}

void FusedOdometry::update(double dt) {
  // NaN is not rejected here: the step runs and position and path length become NaN.
  if (dt <= 0.0) {
    return;
  }
  // The reference and the current heading come from two separate reads, so the heading used in
  // this first step is only the change between them.
  if (!initialized) {
    const double reference = static_cast<double>(imu->getHeading());
    initialized = true;
    initial_imu_heading = reference;
    current_imu_heading = reference;
  }
  current_imu_heading = static_cast<double>(imu->getHeading());

  const double h = get_heading();
  const foundation::ChassisVelocity v = kinematics->estimateVelocity();
  const float s = static_cast<float>(std::sin(h));
  const float c = static_cast<float>(std::cos(h));
  const double cd = static_cast<double>(c);
  const double sd = static_cast<double>(s);
  // Rotates the body velocity by h, e.g. h = pi/2 and v = (1, 0) give roughly (0, 1): forward
  // motion moves along world +y.
  float wx = static_cast<float>(cd * v.vx - sd * v.vy);
  float wy = static_cast<float>(cd * v.vy + sd * v.vx);
  float wz = 0.0f;

  // The blend starts only from the second update after construction or reset. Example: trust 0.95,
  // wx 1.0, iv[0] 0.6 gives 0.95 + 0.03 = 0.98.
  if (config.enable_accel_fusion && has_previous_update) {
    float iv[3] = {0.0f, 0.0f, 0.0f};
    imu->getIntegratedVelocity(iv);
    float a = config.bemf_trust;
    if (a < 0.0f) {
      a = 0.0f;
    } else if (a > 1.0f) {
      a = 1.0f;
    }
    wx = a * wx + (1.0f - a) * iv[0];
    wy = a * wy + (1.0f - a) * iv[1];
    // Both terms are zero, so wz is 0 in every branch and position.z stays at its starting value.
    wz = a * 0.0f + (1.0f - a) * 0.0f;
  }
  has_previous_update = true;

  // Speed is added whatever the direction, so path_length only grows; reset leaves it alone.
  const float speed = std::sqrt(wx * wx + wy * wy + wz * wz);
  path_length = path_length + static_cast<double>(speed) * dt;

  const float f = static_cast<float>(dt);
  position.x() = position.x() + f * wx;
  position.y() = position.y() + f * wy;
  position.z() = position.z() + f * wz;
}

foundation::Pose FusedOdometry::get_pose() {
  foundation::Pose pose;
  pose.position = position;
  pose.heading = static_cast<float>(get_heading());
  return pose;
}

DistanceFromOrigin FusedOdometry::get_distance_from_origin() {
  const float dx = position.x() - origin.x();
  const float dy = position.y() - origin.y();
  const float dz = position.z() - origin.z();
  // Projects the displacement onto the origin's forward axis (cos, sin) and left axis (-sin, cos);
  // with origin_heading 0, forward is dx and lateral is dy.
  const float c = static_cast<float>(std::cos(origin_heading));
  const float s = static_cast<float>(std::sin(origin_heading));
  DistanceFromOrigin d;
  d.forward = static_cast<double>(dx * c + dy * s + dz * 0.0f);
  d.lateral = static_cast<double>(dx * -s + dy * c + dz * 0.0f);
  d.straight_line = static_cast<double>(std::sqrt(dx * dx + dy * dy + dz * dz));
  return d;
}

double FusedOdometry::get_heading() {
  if (!initialized) {
    return origin_heading;
  }
  // The inner wrap makes crossing ±pi count as a small turn, e.g. reference 3.0 and current -3.0
  // give -6.0, which wraps to 0.2832; the outer wrap keeps the sum with origin_heading in range.
  return wrap_angle(wrap_angle(current_imu_heading - initial_imu_heading) + origin_heading);
}

double FusedOdometry::get_heading_error(double target_heading_rad) {
  // Example: target 3.0 with heading -3.0 gives 6.0, which wraps to -0.2832, a short clockwise
  // turn.
  return wrap_angle(target_heading_rad - get_heading());
}

double FusedOdometry::get_absolute_heading() {
  // The raw IMU reading, with neither the reference nor origin_heading applied.
  return static_cast<double>(imu->getHeading());
}

double FusedOdometry::get_path_length() {
  return path_length;
}

void FusedOdometry::reset() {
  if (!imu->waitUntilReady(config.imu_ready_timeout_ms)) {
    logging::log_formatted(logging::Level::warn, kSource, kSource,
                           "FusedOdometry::reset - IMU not ready after {}ms timeout, proceeding anyway",
                           config.imu_ready_timeout_ms);
  }
  // Someone may have changed the shared IMU's axis since construction.
  imu->setYawRateAxisMode(config.turn_axis);
  // With position and origin cleared and initialized false, the next update with a positive dt
  // takes a fresh heading reference.
  kinematics->reset();
  position = Eigen::Vector3f::Zero();
  origin = Eigen::Vector3f::Zero();
  origin_heading = 0.0;
  initialized = false;
  has_previous_update = false;
  // Clears the IMU's integrated velocity, so the blend starts from zero again once it resumes on
  // the second update.
  imu->resetIntegratedVelocity();
  if (logging::is_enabled_for(logging::Level::warn, kSource)) {
    logging::log_with_source(logging::Level::warn, kSource, "FusedOdometry::reset to origin");
  }
}

}  // namespace corvex::odometry::fused
