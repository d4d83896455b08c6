#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace corvex::platforms::mock {

// Table lengths in centimetres, wheel geometry in metres, angles in radians, times in seconds.
// All arithmetic is single precision, in the order written, so that a run is reproducible bit
// for bit on every build.

enum class DriveType : std::uint8_t {
  DIFFERENTIAL = 0,
  MECANUM = 1,  // any value other than MECANUM selects the differential drive
};

enum class ElementType : std::uint8_t {
  LINE = 0,  // a floor line, seen by line sensors
  WALL = 1,  // an obstacle
};

enum class SimSensorType : std::uint8_t {
  LINE = 0,
  IR_DISTANCE = 1,  // other values read nothing
};

struct SimPose {
  float x = 0.0f;
  float y = 0.0f;
  float heading = 0.0f;  // counter-clockwise from +x
};

struct Footprint {
  float width = 15.0f;   // across the heading
  float length = 20.0f;  // along the heading
  float center_offset_x = 0.0f;
  float center_offset_y = 0.0f;
};

// Defaults: a small differential robot, 6 cm wheels on a 15 cm track, 1440 ticks per turn.
struct RobotConfig {
  Footprint footprint;
  float wheel_radius = 0.03f;
  float track_width = 0.15f;
  float wheelbase = 0.15f;
  DriveType drive_type = DriveType::DIFFERENTIAL;
  std::uint8_t left_port = 0;
  std::uint8_t right_port = 1;
  std::uint8_t left_inverted = 0;
  std::uint8_t right_inverted = 0;
  std::array<std::uint8_t, 4> mecanum_ports{0, 1, 2, 3};
  std::array<std::uint8_t, 4> mecanum_inverted{0, 0, 0, 0};
  float max_wheel_speed = 20.0f;
  float motor_time_constant = 0.1f;
  float ticks_to_rad = 6.2831855f / 1440.0f;
  float bemf_scale = 1.0f;
  float viscous_friction = 0.5f;
  float coulomb_friction = 1.0f;
  float bemf_noise_gain = 0.0f;
};

struct WorldElement {
  ElementType type = ElementType::LINE;
  float x1 = 0.0f;
  float y1 = 0.0f;
  float x2 = 0.0f;
  float y2 = 0.0f;
  float width = 0.0f;  // line width for LINE, wall thickness for WALL
};

// The table spans (0, 0) to (width, height); both sizes positive give border walls.
struct World {
  float width = 0.0f;
  float height = 0.0f;
  std::vector<WorldElement> elements;
};

struct SimSensor {
  SimSensorType type = SimSensorType::LINE;
  float mount_x = 0.0f;
  float mount_y = 0.0f;
  float mount_angle = 0.0f;
  float max_range = 80.0f;
};

struct SimVec2 {
  float x = 0.0f;
  float y = 0.0f;
};

// The robot's outline at a pose: centre, heading axis u with half extent length / 2, side axis v
// with half extent width / 2.
struct FootprintBox {
  SimVec2 center;
  SimVec2 u;
  float half_length = 0.0f;
  SimVec2 v;
  float half_width = 0.0f;
};

struct WallContact {
  WorldElement wall;
  SimVec2 normal;   // from the wall line toward the box centre
  SimVec2 tangent;  // from the wall's first to its second end point
  float depth = 0.0f;
  bool hit = false;
};

// Throws std::invalid_argument naming the field when left_port, right_port or an entry of
// mecanum_ports lies outside 0 to 3, whatever the drive type: such a wheel would have no target
// and silently never move.
void validateRobotConfig(const RobotConfig& config);

// Move in the robot's frame; the heading is wrapped into [-pi, pi].
SimPose composePose(const SimPose& p, float dx, float dy, float dtheta);

// WALL elements as segments of width 0 (thick ones as the four sides of their rectangle), then
// the table border.
std::vector<WorldElement> buildWalls(const World& world);

FootprintBox footprintBox(const SimPose& pose, const Footprint& footprint);

WallContact wallContact(const SimPose& pose, const Footprint& footprint, const WorldElement& wall);

// The accepted intermediate poses from start toward target, in steps of at most 1 cm and about
// 5 degrees, pushed out of walls and sliding along them; at most 4000 passes.
std::vector<SimPose> simulateSegment(const SimPose& start, const SimPose& target,
                                     const Footprint& footprint,
                                     const std::vector<WorldElement>& walls);

// Distance to the nearest wall along the ray, or max_range when none is hit within it.
float castRay(float x, float y, float angle, float max_range,
              const std::vector<WorldElement>& walls);

bool isOnLine(const World& world, float x, float y);

struct Simulator {
  static constexpr std::uint32_t kDefaultSeed = 0x5EED5EEDu;

  RobotConfig config;
  World world;
  SimPose pose;
  std::array<float, 4> wheel_target{};  // rad/s per motor port
  std::array<float, 4> wheel_speed{};   // rad/s per wheel
  std::array<float, 4> wheel_angle{};   // rad per wheel
  float yaw_rate = 0.0f;
  std::vector<SimPose> trail;  // grows by one pose per step; nothing reads it
  std::map<std::uint8_t, SimSensor> sensors;
  std::mt19937 rng{kDefaultSeed};
  std::normal_distribution<float> bemf_noise{0.0f, 1.0f};

  // Ports above 3 are ignored; power is clamped to [-100, 100].
  void setMotorPower(std::uint8_t port, std::int32_t power);
  // Velocity in BEMF units.
  void setMotorVelocity(std::uint8_t port, std::int32_t velocity);
  // dt <= 0 changes nothing.
  void step(float dt);
  // Readouts of the wheel driven by the port, in the wheel's own direction; 0 without a wheel.
  std::int32_t getMotorBemf(std::uint8_t port);
  std::int32_t getMotorPosition(std::uint8_t port) const;
  // No value when no sensor is on the port or its type is neither LINE nor IR_DISTANCE.
  std::optional<std::uint16_t> readSensor(std::uint8_t port) const;
};

}  // namespace corvex::platforms::mock
