/*
 * Simulates a robot with two or four wheels for the mock platform. Motor commands store a target
 * speed for each port in wheel_target. step moves each wheel toward its target through a
 * first-order lag with static, Coulomb and viscous friction. It then turns wheel_speed into a body
 * velocity, moves pose (stopping at walls), appends pose to trail and sets yaw_rate. The BEMF,
 * position and sensor readouts are computed from the state left by the latest step, so commands
 * take effect only after a step.
 */
#include "corvex/platforms/mock/Simulator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>

#include "SimMath.hpp"
#include "corvex/platforms/mock/FloatToInt.hpp"

namespace corvex::platforms::mock {

using sim_detail::wrapAngle;

namespace {

constexpr float kStill = 1e-4f;  // wheel speeds and targets at or below this count as zero

// The number of entries in wheel_target, read from its array type, so checkMotorPort accepts
// exactly the indexes wheel_target has.
constexpr std::size_t kWheelTargets = std::tuple_size_v<decltype(Simulator::wheel_target)>;

// Zero maps to -1. Callers only use it once the magnitude is above kStill.
float signOf(float value) { return value > 0.0f ? 1.0f : -1.0f; }

struct WheelDrive {
  std::uint8_t port;
  bool inverted;
};

// Maps a wheel index to its port and inversion flag. For the differential drive, wheel 0 is the
// left wheel and any other index is the right wheel. For mecanum the index must be 0 to 3.
WheelDrive wheelDrive(const RobotConfig& config, int wheel) {
  if (config.drive_type == DriveType::MECANUM) {
    return {config.mecanum_ports[wheel], config.mecanum_inverted[wheel] != 0};
  }
  if (wheel == 0) return {config.left_port, config.left_inverted != 0};
  return {config.right_port, config.right_inverted != 0};
}

// The wheel whose readouts a port gives, or -1.
int wheelOfPort(const RobotConfig& config, std::uint8_t port) {
  // The first match wins, so when several wheels share a port the lowest wheel answers. Any drive
  // type other than MECANUM falls through to the left/right lookup, and left is checked first.
  if (config.drive_type == DriveType::MECANUM) {
    for (int i = 0; i < 4; ++i) {
      if (config.mecanum_ports[i] == port) return i;
    }
    return -1;
  }
  if (port == config.left_port) return 0;
  if (port == config.right_port) return 1;
  return -1;
}

// Accepts exactly the indexes of wheel_target. Otherwise it throws std::invalid_argument, naming
// the field and the bad port.
void checkMotorPort(std::uint8_t port, const std::string& field) {
  if (port < kWheelTargets) return;
  throw std::invalid_argument("RobotConfig." + field + " must be a motor port 0 to 3, not " +
                              std::to_string(port));
}

}  // namespace

// Checks the mecanum ports even when the drive is differential. The first bad field, in the order
// left, right, then mecanum, is the one reported.
void validateRobotConfig(const RobotConfig& config) {
  checkMotorPort(config.left_port, "left_port");
  checkMotorPort(config.right_port, "right_port");
  for (std::size_t i = 0; i < config.mecanum_ports.size(); ++i) {
    checkMotorPort(config.mecanum_ports[i], "mecanum_ports[" + std::to_string(i) + "]");
  }
}

// Rotates the robot-frame offset (dx forward, dy to the left) by the current heading and adds it
// to the position. For example, heading pi/2 with dx 2 gives (0, 2). The new heading is wrapped.
SimPose composePose(const SimPose& p, float dx, float dy, float dtheta) {
  const float c = std::cos(p.heading);
  const float s = std::sin(p.heading);
  SimPose out;
  out.x = p.x + c * dx - s * dy;
  out.y = p.y + s * dx + c * dy;
  out.heading = wrapAngle(p.heading + dtheta);
  return out;
}

// Ports above 3 are ignored. Power is clamped to ±100 while still an integer, so INT_MIN cannot
// overflow, and is then scaled by max_wheel_speed. For example, 50 with max_wheel_speed 20 gives
// 10.
void Simulator::setMotorPower(std::uint8_t port, std::int32_t power) {
  if (port > 3) return;
  wheel_target[port] = static_cast<float>(std::clamp(power, -100, 100)) / 100.0f * config.max_wheel_speed;
}

void Simulator::setMotorVelocity(std::uint8_t port, std::int32_t velocity) {
  if (port > 3) return;
  // Inverse of getMotorBemf's scaling, with no clamp. For example, -300 with ticks_to_rad 0.5 and
  // bemf_scale 0.25 gives -37.5.
  wheel_target[port] = static_cast<float>(velocity) * config.ticks_to_rad * config.bemf_scale;
}

void Simulator::step(float dt) {
  // Zero or negative dt returns before any field changes, trail included.
  if (dt <= 0.0f) return;
  const bool mecanum = config.drive_type == DriveType::MECANUM;
  const int n = mecanum ? 4 : 2;
  // The time constant is floored so that a zero value cannot divide by zero. k is chosen so that,
  // without friction, one step from rest lands on exactly target * (1 - alpha), the exact lag
  // response.
  const float alpha = std::exp(-dt / std::max(config.motor_time_constant, 1e-4f));
  const float k = (1.0f - alpha) / std::max(dt, 1e-6f);
  const float coulomb = config.coulomb_friction;
  const float viscous = config.viscous_friction;
  for (int i = 0; i < n; ++i) {
    const WheelDrive drive = wheelDrive(config, i);
    // The invariant keeps ports within 0 to 3; a port outside reads as no target, not past the end.
    float e = drive.port < wheel_target.size() ? wheel_target[drive.port] : 0.0f;
    // An inverted wheel chases the negated target, so a positive command turns it backward.
    if (drive.inverted) e = -e;
    const float g = wheel_speed[i];
    // Friction opposes motion when the wheel moves. At rest it opposes the demand instead. With
    // neither, it is 0, so an idle wheel feels no friction.
    const float s = std::fabs(g) > kStill ? signOf(g) : (std::fabs(e) > kStill ? signOf(e) : 0.0f);
    const float a = k * (e - g);
    float d;
    // A wheel at rest stays held while Coulomb friction covers the demanded acceleration. For
    // example, dt 0.01 and time constant 0.1 give k ≈ 9.516, and a target of 2 gives a ≈ 19.03.
    // Coulomb 19.1 holds the wheel; 18.9 lets it move.
    if (std::fabs(g) <= kStill && std::fabs(s * coulomb) + 1e-6f >= std::fabs(a)) {
      d = 0.0f;  // held by static friction
    } else {
      // Explicit Euler step of demand minus viscous and Coulomb friction.
      d = g + (a - viscous * g - s * coulomb) * dt;
      if (std::fabs(e) <= kStill && d * g < 0.0f) d = 0.0f;  // friction stops, never reverses
    }
    wheel_speed[i] = d;
    // The angle integrates the new speed, not the old one.
    wheel_angle[i] += d * dt;
  }

  // The body velocity uses the speeds just updated. The factor 100 below converts vx*dt and vy*dt
  // into pose units.
  const float r = config.wheel_radius;
  const float w0 = wheel_speed[0];
  const float w1 = wheel_speed[1];
  float vx, vy, wz;
  if (mecanum) {
    const float w2 = wheel_speed[2];
    const float w3 = wheel_speed[3];
    vx = r * 0.25f * (w0 + w1 + w2 + w3);
    vy = r * 0.25f * (w0 - w1 - w2 + w3);
    // Both lengths are floored at 1e-4 so that a zero geometry cannot divide by zero.
    wz = r * (w1 - w0 - w2 + w3) /
         ((std::max(config.wheelbase, 1e-4f) + std::max(config.track_width, 1e-4f)) * 0.5f * 4.0f);
  } else {
    // Right faster than left gives a positive wz, a left turn. Lateral speed is always 0 for this
    // drive.
    vx = r * 0.5f * (w0 + w1);
    vy = 0.0f;
    wz = r / std::max(config.track_width, 1e-4f) * (w1 - w0);
  }
  yaw_rate = wz;

  // The pose the robot would reach with nothing in the way.
  const SimPose target = composePose(pose, vx * 100.0f * dt, vy * 100.0f * dt, wz * dt);
  // Built anew at every step: a world changed between steps takes effect at the next one.
  const std::vector<WorldElement> walls = buildWalls(world);
  // Without walls the pose is exactly the composed target. An empty path, as when already touching
  // or not moving, leaves pose unchanged.
  if (walls.empty()) {
    pose = target;
  } else {
    const std::vector<SimPose> path = simulateSegment(pose, target, config.footprint, walls);
    if (!path.empty()) pose = path.back();
  }
  // One entry per positive-dt step, even when walls hold the robot in place.
  trail.push_back(pose);
}

// Not const because each noisy reading draws from rng. A gain of 0 draws nothing, so the rng state
// stays unchanged. The divisor undoes setMotorVelocity's scaling.
std::int32_t Simulator::getMotorBemf(std::uint8_t port) {
  const int wheel = wheelOfPort(config, port);
  if (wheel < 0) return 0;
  float v = wheel_speed[wheel] / std::max(config.bemf_scale * config.ticks_to_rad, 1e-9f);
  if (config.bemf_noise_gain > 0.0f) v += config.bemf_noise_gain * bemf_noise(rng);
  return roundToInt32(v);
}

std::int32_t Simulator::getMotorPosition(std::uint8_t port) const {
  const int wheel = wheelOfPort(config, port);
  if (wheel < 0) return 0;
  return roundToInt32(wheel_angle[wheel] / std::max(config.ticks_to_rad, 1e-9f));
}

// Unknown ports give nullopt. The sensor point is the mount offset, corrected by the footprint
// offset, carried into the world frame with the pose.
std::optional<std::uint16_t> Simulator::readSensor(std::uint8_t port) const {
  const auto it = sensors.find(port);
  if (it == sensors.end()) return std::nullopt;
  const SimSensor& sensor = it->second;
  const Footprint& fp = config.footprint;
  // Subtracts both offsets from the mount, unlike the footprint box centre.
  const SimPose point =
      composePose(pose, sensor.mount_x - fp.center_offset_x, sensor.mount_y - fp.center_offset_y, 0.0f);
  switch (sensor.type) {
    case SimSensorType::LINE:
      // 0 on a line, 1023 elsewhere.
      return static_cast<std::uint16_t>(isOnLine(world, point.x, point.y) ? 0 : 1023);
    case SimSensorType::IR_DISTANCE: {
      // World ray direction: the mount angle plus the robot heading.
      const float angle = sensor.mount_angle + pose.heading;
      const float d = castRay(point.x, point.y, angle, sensor.max_range, buildWalls(world));
      float value;
      // Piecewise curve: the range check comes first, so a max_range below 45 cuts the curve
      // early. Below 3 the value rises linearly to 727.5, holds to 10, then follows the quadratic.
      // For example, d = 10 gives e ≈ -0.778 and a value of about 635; d = 45 gives about 200,
      // just above the 188 used from 45 on.
      if (d >= sensor.max_range) {
        value = 275.0f;
      } else if (d >= 45.0f) {
        value = 188.0f;
      } else if (d <= 3.0f) {
        value = 242.5f * d;
      } else if (d <= 10.0f) {
        value = 727.5f;
      } else {
        const float e = 0.0444f * d - 1.2222f;
        value = 307.75f - 279.3f * e + 180.9f * (e * e);
      }
      // Clamped so that NaN gives 0 instead of an undefined conversion.
      if (!(value >= 0.0f)) value = 0.0f;
      if (value > 1023.0f) value = 1023.0f;
      return static_cast<std::uint16_t>(value);
    }
  }
  // Reached only for a sensor type outside the cases above.
  return std::nullopt;
}

}  // namespace corvex::platforms::mock
