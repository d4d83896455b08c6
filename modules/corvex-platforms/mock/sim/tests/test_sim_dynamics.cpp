/*
 * Tests Simulator's motor model and step: pose composition and heading wrap, the scaling of power
 * and velocity commands, and that a step with dt at or below zero changes nothing. Further tests
 * cover the first-order lag from rest, static friction, coasting to a stop without reversing, and
 * the readouts (inversion, port lookup, rounding, seeded BEMF noise). The remaining tests check
 * the differential and mecanum kinematics and how walls act inside step. Most tests start from
 * frictionlessRobot so that the expected values can be computed exactly in the test.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "SimTestSupport.hpp"

namespace {

using namespace sim_test;

// (10, 20, 0) plus (3, 4) gives (13, 24). At heading pi/2, a forward offset of 2 becomes +y.
// Headings 3.5 and -3.5 wrap by 2 pi, and 20 rad wraps by three turns.
TEST(SimComposePose, MovesInTheRobotFrameAndWraps) {
  const SimPose p = composePose({10, 20, 0}, 3, 4, 0.5f);
  EXPECT_EQ(p, (SimPose{13, 24, 0.5f}));
  const SimPose q = composePose({0, 0, kPi / 2}, 2, 0, 0);
  EXPECT_NEAR(q.x, 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(q.y, 2.0f);
  EXPECT_FLOAT_EQ(composePose({0, 0, 3.0f}, 0, 0, 0.5f).heading, 3.5f - 2 * kPi);
  EXPECT_FLOAT_EQ(composePose({0, 0, -3.0f}, 0, 0, -0.5f).heading, -3.5f + 2 * kPi);
  // Exactly pi stays; several turns come back into [-pi, pi].
  EXPECT_EQ(composePose({0, 0, kPi}, 0, 0, 0).heading, kPi);
  EXPECT_EQ(composePose({0, 0, -kPi}, 0, 0, 0).heading, -kPi);
  const float h = composePose({0, 0, 0}, 0, 0, 20.0f).heading;
  EXPECT_NEAR(h, 20.0f - 3 * kTwoPi, 1e-5f);
}

// target lists all four port targets after the one command.
struct CommandCase {
  std::string name;
  bool velocity;
  std::uint8_t port;
  std::int32_t value;
  std::array<float, 4> target;
};

class SimMotorCommand : public ::testing::TestWithParam<CommandCase> {};

// Default robot: 20 rad/s at full power; velocity in BEMF units of ticks_to_rad * bemf_scale rad/s.
TEST_P(SimMotorCommand, SetsTheTargetOfThePort) {
  const CommandCase& c = GetParam();
  Simulator sim;
  sim.config.ticks_to_rad = 0.5f;
  sim.config.bemf_scale = 0.25f;
  if (c.velocity) {
    sim.setMotorVelocity(c.port, c.value);
  } else {
    sim.setMotorPower(c.port, c.value);
  }
  EXPECT_EQ(sim.wheel_target, c.target);
}

// The extreme ints check that the clamp happens before conversion, so they give ±20.
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Table, SimMotorCommand,
    ::testing::Values(CommandCase{"FullPower", false, 0, 100, {20, 0, 0, 0}},
                      CommandCase{"PowerAbove100ActsAs100", false, 0, 150, {20, 0, 0, 0}},
                      CommandCase{"PowerBelowMinus100ActsAsMinus100", false, 1, -150, {0, -20, 0, 0}},
                      CommandCase{"HugePower", false, 3, kIntMax, {0, 0, 0, 20}},
                      CommandCase{"HugeNegativePower", false, 3, kIntMin, {0, 0, 0, -20}},
                      CommandCase{"HalfPower", false, 2, 50, {0, 0, 10, 0}},
                      CommandCase{"PowerOnPort4Ignored", false, 4, 100, {0, 0, 0, 0}},
                      CommandCase{"PowerOnPort255Ignored", false, 255, 100, {0, 0, 0, 0}},
                      CommandCase{"Velocity", true, 2, -300, {0, 0, -37.5f, 0}},
                      CommandCase{"VelocityOnPort4Ignored", true, 4, 300, {0, 0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

// Includes the rng state, so a no-op step must not draw noise either.
void expectSameState(const Simulator& a, const Simulator& b) {
  EXPECT_EQ(a.pose, b.pose);
  EXPECT_EQ(a.wheel_target, b.wheel_target);
  EXPECT_EQ(a.wheel_speed, b.wheel_speed);
  EXPECT_EQ(a.wheel_angle, b.wheel_angle);
  EXPECT_EQ(a.yaw_rate, b.yaw_rate);
  EXPECT_EQ(a.trail, b.trail);
  EXPECT_TRUE(a.rng == b.rng);
}

class SimNoStep : public ::testing::TestWithParam<float> {};

// One real step first gives the state nonzero values, so an unwanted change would show in the
// comparison.
TEST_P(SimNoStep, ChangesNothingTrailIncluded) {
  Simulator sim;
  sim.world = smallWorld();
  sim.pose = {50, 30, 0.2f};
  sim.setMotorPower(0, 80);
  sim.setMotorPower(1, 60);
  sim.step(0.01f);
  const Simulator before = sim;
  sim.step(GetParam());
  expectSameState(sim, before);
}

// -0.0 and -inf must also be caught by the dt <= 0 test.
INSTANTIATE_TEST_SUITE_P(Table, SimNoStep, ::testing::Values(0.0f, -0.0f, -0.01f, -1e30f,
                                                             -std::numeric_limits<float>::infinity()));

struct LagCase {
  std::string name;
  float dt;
  float time_constant;
};

class SimMotorLag : public ::testing::TestWithParam<LagCase> {};

// 50% power gives a target of 10. For dt 0.01 and time constant 0.1, alpha = e^-0.1 ≈ 0.905 and
// the speed is ≈ 0.952. A zero time constant is floored to 1e-4, which makes alpha ≈ 0 and the
// speed ≈ 10.
TEST_P(SimMotorLag, OneStepFromRestFollowsTheFirstOrderLag) {
  const LagCase& c = GetParam();
  Simulator sim = frictionlessRobot();
  sim.config.motor_time_constant = c.time_constant;
  sim.pose = {0, 0, 0.3f};
  sim.setMotorPower(0, 50);
  sim.setMotorPower(1, 50);
  sim.step(c.dt);
  const float target = 10.0f;
  const float alpha = std::exp(-c.dt / std::max(c.time_constant, 1e-4f));
  EXPECT_NEAR(sim.wheel_speed[0], target * (1.0f - alpha), 1e-5f);
  // Exactly the step's own order of operations: from rest without friction the new speed is
  // 0 + (k * (target - 0) - 0 * 0 - 1 * 0) * dt, which rounds differently from the lag above.
  const float k = (1.0f - alpha) / std::max(c.dt, 1e-6f);
  EXPECT_EQ(sim.wheel_speed[0], 0.0f + (k * (target - 0.0f) - 0.0f * 0.0f - 1.0f * 0.0f) * c.dt);
  // Equal commands must give bit-identical wheels.
  EXPECT_EQ(sim.wheel_speed[1], sim.wheel_speed[0]);
  // The angle starts at 0, so one step adds exactly speed * dt.
  EXPECT_EQ(sim.wheel_angle[0], sim.wheel_speed[0] * c.dt);
  // Equal wheels: straight along the heading without turning.
  EXPECT_EQ(sim.yaw_rate, 0.0f);
  EXPECT_EQ(sim.pose.heading, 0.3f);
  EXPECT_GT(sim.pose.x, 0.0f);
  // The displacement follows heading 0.3: y / x = tan 0.3.
  EXPECT_NEAR(sim.pose.y / sim.pose.x, std::tan(0.3f), 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(Table, SimMotorLag,
                         ::testing::Values(LagCase{"Millisecond", 0.001f, 0.1f}, LagCase{"TenMs", 0.01f, 0.1f},
                                           LagCase{"StepLongerThanLag", 0.05f, 0.02f},
                                           LagCase{"ZeroTimeConstantFloored", 0.01f, 0.0f}),
                         [](const auto& info) { return info.param.name; });

// moves says whether wheel 0 leaves rest within five steps.
struct StaticFrictionCase {
  std::string name;
  float coulomb;
  std::int32_t power;
  bool moves;
};

class SimStaticFriction : public ::testing::TestWithParam<StaticFrictionCase> {};

// dt 0.01 and time constant 0.1: demanded acceleration k * target with k about 9.516; power 10
// is a target of 2 rad/s, so about 19.03 rad/s^2.
TEST_P(SimStaticFriction, HoldsAWheelAtRestBelowItsLimit) {
  const StaticFrictionCase& c = GetParam();
  Simulator sim = frictionlessRobot();
  sim.config.coulomb_friction = c.coulomb;
  // Only wheel 0 gets a target.
  sim.setMotorPower(0, c.power);
  for (int i = 0; i < 5; ++i) sim.step(0.01f);
  if (c.moves) {
    EXPECT_GT(sim.wheel_speed[0], 0.0f);
  } else {
    EXPECT_EQ(sim.wheel_speed[0], 0.0f);
    EXPECT_EQ(sim.wheel_angle[0], 0.0f);
    // A held wheel leaves angle and pose exactly zero, not merely small.
    EXPECT_EQ(sim.pose, SimPose{});
  }
  EXPECT_EQ(sim.wheel_speed[1], 0.0f);  // no target, no friction direction
}

INSTANTIATE_TEST_SUITE_P(Table, SimStaticFriction,
                         ::testing::Values(StaticFrictionCase{"StrongFrictionHolds", 1000.0f, 50, false},
                                           StaticFrictionCase{"JustAboveDemandHolds", 19.1f, 10, false},
                                           StaticFrictionCase{"JustBelowDemandMoves", 18.9f, 10, true},
                                           StaticFrictionCase{"NoFrictionMoves", 0.0f, 1, true}),
                         [](const auto& info) { return info.param.name; });

// speed is the initial wheel speed; there is no target.
struct CoastCase {
  std::string name;
  float speed;
  float viscous;
  float coulomb;
  int steps_to_stop;  // at most
};

class SimCoasting : public ::testing::TestWithParam<CoastCase> {};

// Each step must strictly shrink the magnitude without a sign change. Afterward the wheel must
// stay at 0, since an idle wheel at rest has neither demand nor friction. For example, in
// OneStepWouldReverse 0.1 + (-0.095 - 0.05 - 50) * 0.01 ≈ -0.40, which is clamped to 0 in one
// step.
TEST_P(SimCoasting, SlowsDownAndStopsAtZeroWithoutReversing) {
  const CoastCase& c = GetParam();
  Simulator sim = frictionlessRobot();
  sim.config.viscous_friction = c.viscous;
  sim.config.coulomb_friction = c.coulomb;
  sim.wheel_speed[0] = c.speed;
  float previous = c.speed;
  int steps = 0;
  while (sim.wheel_speed[0] != 0.0f && steps < 1000) {
    sim.step(0.01f);
    ++steps;
    ASSERT_GE(sim.wheel_speed[0] * c.speed, 0.0f) << "reversed at step " << steps;
    ASSERT_LT(std::fabs(sim.wheel_speed[0]), std::fabs(previous));
    previous = sim.wheel_speed[0];
  }
  EXPECT_EQ(sim.wheel_speed[0], 0.0f);
  EXPECT_LE(steps, c.steps_to_stop);
  for (int i = 0; i < 10; ++i) sim.step(0.01f);
  EXPECT_EQ(sim.wheel_speed[0], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Table, SimCoasting,
                         ::testing::Values(CoastCase{"OneStepWouldReverse", 0.1f, 0.5f, 50.0f, 1},
                                           CoastCase{"Forward", 5.0f, 0.5f, 20.0f, 100},
                                           CoastCase{"Backward", -5.0f, 0.5f, 20.0f, 100},
                                           CoastCase{"SmallCoulombOnly", 2.0f, 0.0f, 5.0f, 200}),
                         [](const auto& info) { return info.param.name; });

// Inverting the left wheel negates its target, so the wheels spin opposite with equal magnitude.
// Position and BEMF on port 0 turn negative, and the robot turns left.
TEST(SimReadouts, InvertedWheelTurnsAgainstItsCommand) {
  Simulator sim = frictionlessRobot();
  sim.config.left_inverted = 1;
  sim.setMotorPower(0, 50);
  sim.setMotorPower(1, 50);
  for (int i = 0; i < 20; ++i) sim.step(0.01f);
  EXPECT_LT(sim.wheel_speed[0], 0.0f);
  EXPECT_GT(sim.wheel_speed[1], 0.0f);
  EXPECT_LT(sim.getMotorPosition(0), 0);
  EXPECT_LT(sim.getMotorBemf(0), 0);
  EXPECT_EQ(sim.getMotorPosition(0), -sim.getMotorPosition(1));
  EXPECT_GT(sim.yaw_rate, 0.0f);  // right forward, left backward: turning left
}

// ports gives left and right in the first two entries for the differential drive; mecanum uses all
// four.
struct NoWheelCase {
  std::string name;
  DriveType drive;
  std::array<std::uint8_t, 4> ports;  // left, right for the differential drive
  std::uint8_t port;
};

class SimNoWheel : public ::testing::TestWithParam<NoWheelCase> {};

// Every port gets power so that a wrong lookup would read a nonzero wheel. The assert below
// confirms that the wheels did move.
TEST_P(SimNoWheel, PortWithoutWheelReadsZero) {
  const NoWheelCase& c = GetParam();
  Simulator sim = frictionlessRobot();
  sim.config.drive_type = c.drive;
  sim.config.left_port = c.ports[0];
  sim.config.right_port = c.ports[1];
  sim.config.mecanum_ports = c.ports;
  for (std::uint8_t p = 0; p < 4; ++p) sim.setMotorPower(p, 60);
  for (int i = 0; i < 10; ++i) sim.step(0.01f);
  ASSERT_NE(sim.wheel_speed[0], 0.0f);
  EXPECT_EQ(sim.getMotorBemf(c.port), 0);
  EXPECT_EQ(sim.getMotorPosition(c.port), 0);
}

// DifferentialSwappedPort0 puts the wheels on ports 2 and 3, so port 0 has none. MecanumUnusedPort
// maps all wheels to ports 0 and 1. Drive type 7 falls back to the differential lookup.
INSTANTIATE_TEST_SUITE_P(
    Table, SimNoWheel,
    ::testing::Values(NoWheelCase{"DifferentialPort2", DriveType::DIFFERENTIAL, {0, 1, 2, 3}, 2},
                      NoWheelCase{"DifferentialPort3", DriveType::DIFFERENTIAL, {0, 1, 2, 3}, 3},
                      NoWheelCase{"DifferentialPort4", DriveType::DIFFERENTIAL, {0, 1, 2, 3}, 4},
                      NoWheelCase{"DifferentialSwappedPort0", DriveType::DIFFERENTIAL, {2, 3, 0, 1}, 0},
                      NoWheelCase{"UnknownDriveIsDifferential", static_cast<DriveType>(7), {0, 1, 2, 3}, 2},
                      NoWheelCase{"MecanumPort4", DriveType::MECANUM, {0, 1, 2, 3}, 4},
                      NoWheelCase{"MecanumUnusedPort", DriveType::MECANUM, {0, 0, 1, 1}, 2}),
    [](const auto& info) { return info.param.name; });

// With ticks_to_rad 0.5 the angles read 1, 2, 3 and 4 ticks for wheels 0 to 3, so each reading
// names the wheel that answered.
TEST(SimReadouts, WheelLookupOfThePort) {
  Simulator sim = frictionlessRobot();
  sim.wheel_angle = {0.5f, 1.0f, 1.5f, 2.0f};
  sim.config.ticks_to_rad = 0.5f;
  // Differential: equal ports answer with the left wheel.
  sim.config.left_port = 3;
  sim.config.right_port = 3;
  EXPECT_EQ(sim.getMotorPosition(3), 1);
  sim.config.left_port = 2;
  EXPECT_EQ(sim.getMotorPosition(3), 2);
  // Mecanum: the first wheel on the port.
  sim.config.drive_type = DriveType::MECANUM;
  sim.config.mecanum_ports = {3, 2, 2, 0};
  // Ports {3, 2, 2, 0}: port 2 gives wheel 1, the first of two. Port 1 has no wheel and reads 0.
  EXPECT_EQ(sim.getMotorPosition(3), 1);
  EXPECT_EQ(sim.getMotorPosition(2), 2);
  EXPECT_EQ(sim.getMotorPosition(0), 4);
  EXPECT_EQ(sim.getMotorPosition(1), 0);
}

// wheel / 0.5 is the reading before rounding: 1.25 gives 2.5, which rounds to 3, and 0.74 gives
// 1.48, which rounds to 1. ±1e20 saturates to the int32 limits, and NaN reads 0.
struct RoundingCase {
  float wheel;  // speed in rad/s and angle in rad; one unit is 0.5
  std::int32_t reading;
};

class SimReadoutRounding : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(SimReadoutRounding, HalvesAwayFromZero) {
  Simulator sim = frictionlessRobot();
  sim.config.ticks_to_rad = 0.5f;
  sim.config.bemf_scale = 1.0f;
  sim.wheel_speed[0] = GetParam().wheel;
  sim.wheel_angle[0] = GetParam().wheel;
  EXPECT_EQ(sim.getMotorBemf(0), GetParam().reading);
  EXPECT_EQ(sim.getMotorPosition(0), GetParam().reading);
}

INSTANTIATE_TEST_SUITE_P(Table, SimReadoutRounding,
                         ::testing::Values(RoundingCase{1.25f, 3}, RoundingCase{-1.25f, -3}, RoundingCase{0.74f, 1},
                                           RoundingCase{0.7f, 1}, RoundingCase{0.2f, 0}, RoundingCase{-0.2f, 0},
                                           RoundingCase{1e20f, std::numeric_limits<std::int32_t>::max()},
                                           RoundingCase{-1e20f, std::numeric_limits<std::int32_t>::min()},
                                           RoundingCase{std::numeric_limits<float>::quiet_NaN(), 0}));

// Without friction the wheel settles on the velocity target over 300 steps. The BEMF divides by
// the same product, so the command reads back unchanged.
TEST(SimReadouts, VelocityCommandReadsBackAsBemf) {
  Simulator sim = frictionlessRobot();
  sim.setMotorVelocity(0, 500);
  for (int i = 0; i < 300; ++i) sim.step(0.01f);
  EXPECT_EQ(sim.getMotorBemf(0), 500);
}

// b is a copy taken after the settling steps, so both draw the same noise sequence. Readings stay
// within 20 of 500 but vary, and position is unaffected by noise.
TEST(SimReadouts, BemfNoiseComesFromTheSeededSource) {
  Simulator a = frictionlessRobot();
  a.config.bemf_noise_gain = 3.0f;
  a.setMotorVelocity(0, 500);
  for (int i = 0; i < 300; ++i) a.step(0.01f);
  Simulator b = a;
  std::vector<std::int32_t> readings;
  bool varies = false;
  for (int i = 0; i < 50; ++i) {
    const std::int32_t r = a.getMotorBemf(0);
    EXPECT_EQ(r, b.getMotorBemf(0));
    EXPECT_NEAR(r, 500, 20);
    if (!readings.empty() && r != readings.back()) varies = true;
    readings.push_back(r);
  }
  EXPECT_TRUE(varies);
  EXPECT_EQ(a.getMotorPosition(0), b.getMotorPosition(0));
}

// Expected pose of one differential step, by the kinematics formulas from the new wheel speeds.
SimPose composedTarget(const Simulator& after, const SimPose& before, float dt) {
  const float r = after.config.wheel_radius;
  const float w0 = after.wheel_speed[0];
  const float w1 = after.wheel_speed[1];
  const float vx = r * 0.5f * (w0 + w1);
  const float wz = r / std::max(after.config.track_width, 1e-4f) * (w1 - w0);
  return composePose(before, vx * 100.0f * dt, 0.0f * 100.0f * dt, wz * dt);
}

class SimNoWalls : public ::testing::TestWithParam<World> {};

// These worlds (defaults, lines only, zero or negative sizes) are expected to yield no walls. step
// must then take the composed target directly. The dt alternates between 0.01 and 0.05, and the
// power sets include reversing and stopping.
TEST_P(SimNoWalls, PoseIsExactlyTheComposedTarget) {
  Simulator sim;
  sim.world = GetParam();
  sim.pose = {5, 5, -2.9f};
  const std::vector<std::array<std::int32_t, 2>> powers{{100, 30}, {-40, 70}, {0, 0}, {25, 25}};
  std::size_t steps = 0;
  for (const auto& p : powers) {
    sim.setMotorPower(0, p[0]);
    sim.setMotorPower(1, p[1]);
    for (int i = 0; i < 25; ++i) {
      const SimPose before = sim.pose;
      const float dt = i % 2 == 0 ? 0.01f : 0.05f;
      sim.step(dt);
      ++steps;
      ASSERT_EQ(sim.pose, composedTarget(sim, before, dt)) << "step " << steps;
      ASSERT_EQ(sim.trail.size(), steps);
      ASSERT_EQ(sim.trail.back(), sim.pose);
    }
  }
}

World linesOnly(float width, float height) {
  World w;
  w.width = width;
  w.height = height;
  w.elements = {line(0, 0, 100, 100, 2)};
  return w;
}

INSTANTIATE_TEST_SUITE_P(Table, SimNoWalls,
                         ::testing::Values(World{}, linesOnly(0, 0), linesOnly(200, 0), linesOnly(0, 100),
                                           linesOnly(-200, 100)));

struct MecanumCase {
  std::string name;
  std::array<std::int32_t, 4> power;  // per wheel 0 to 3
  int sign_x, sign_y, sign_turn;      // expected direction in the robot frame; 0: exactly none
};

class SimMecanum : public ::testing::TestWithParam<MecanumCase> {};

// Wheels sit on scrambled ports and wheel 1 is inverted. Negating its command makes every wheel's
// speed follow the sign of c.power[i]. The expected turn rate uses 0.15 for both wheelbase and
// track width, so the default config must match them.
TEST_P(SimMecanum, BodyVelocityFromTheFourWheels) {
  const MecanumCase& c = GetParam();
  Simulator sim = frictionlessRobot();
  sim.config.drive_type = DriveType::MECANUM;
  // Wheels mapped to scrambled ports, with one wheel inverted and its command negated to match.
  sim.config.mecanum_ports = {2, 0, 3, 1};
  sim.config.mecanum_inverted = {0, 1, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const std::int32_t power = sim.config.mecanum_inverted[i] ? -c.power[i] : c.power[i];
    sim.setMotorPower(sim.config.mecanum_ports[i], power);
  }
  sim.pose = {100, 50, 0};
  const float dt = 0.01f;
  sim.step(dt);
  const float r = sim.config.wheel_radius;
  const auto& w = sim.wheel_speed;
  const float vx = r * 0.25f * (w[0] + w[1] + w[2] + w[3]);
  const float vy = r * 0.25f * (w[0] - w[1] - w[2] + w[3]);
  const float wz = r * (w[1] - w[0] - w[2] + w[3]) / ((0.15f + 0.15f) * 0.5f * 4.0f);
  EXPECT_EQ(sim.yaw_rate, wz);
  EXPECT_EQ(sim.pose, composePose({100, 50, 0}, vx * 100.0f * dt, vy * 100.0f * dt, wz * dt));
  auto sign = [](float v) { return v > 0.0f ? 1 : (v < 0.0f ? -1 : 0); };
  EXPECT_EQ(sign(vx), c.sign_x);
  EXPECT_EQ(sign(vy), c.sign_y);
  EXPECT_EQ(sign(wz), c.sign_turn);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sign(w[i]), sign(static_cast<float>(c.power[i]))) << "wheel " << i;
}

// In Diagonal {60, 0, 0, 60}, vx and vy both get +120 * r / 4 and the turn term cancels: -0 - 0 -
// 60 + 60... that is, w1 - w0 - w2 + w3 = 0 - 60 - 0 + 60 = 0.
INSTANTIATE_TEST_SUITE_P(Table, SimMecanum,
                         ::testing::Values(MecanumCase{"Forward", {50, 50, 50, 50}, 1, 0, 0},
                                           MecanumCase{"Backward", {-50, -50, -50, -50}, -1, 0, 0},
                                           MecanumCase{"StrafeLeft", {50, -50, -50, 50}, 0, 1, 0},
                                           MecanumCase{"StrafeRight", {-50, 50, 50, -50}, 0, -1, 0},
                                           MecanumCase{"TurnLeft", {-50, 50, -50, 50}, 0, 0, 1},
                                           MecanumCase{"TurnRight", {50, -50, 50, -50}, 0, 0, -1},
                                           MecanumCase{"Diagonal", {60, 0, 0, 60}, 1, 1, 0}),
                         [](const auto& info) { return info.param.name; });

// The default footprint stops the centre 10 cm from the left border. All 100 steps still add to
// the trail, and the last two entries coincide once the robot is held.
TEST(SimWallsInStep, BorderStopsTheRobotAndTheTrailStillGrows) {
  Simulator sim = frictionlessRobot();
  sim.world = smallWorld();
  sim.pose = {20, 50, kPi};  // facing the left border, 10 cm from touching it
  sim.setMotorPower(0, 100);
  sim.setMotorPower(1, 100);
  for (int i = 0; i < 100; ++i) sim.step(0.01f);
  EXPECT_NEAR(sim.pose.x, 10.0f, 1e-4f);
  EXPECT_NEAR(sim.pose.y, 50.0f, 1e-4f);
  EXPECT_EQ(sim.trail.size(), 100u);
  EXPECT_EQ(sim.trail.back(), sim.pose);
  EXPECT_NEAR(sim.trail[98].x, sim.trail[99].x, 1e-5f);
  // The wheels keep turning against the wall.
  EXPECT_GT(sim.getMotorPosition(0), 0);
}

// The added wall sits 10 cm ahead of the centre, so the front already touches it. Because walls
// are rebuilt on every step, the next ten steps leave x unchanged.
TEST(SimWallsInStep, WorldChangesTakeEffectAtTheNextStep) {
  Simulator sim = frictionlessRobot();
  sim.pose = {50, 50, 0};
  sim.setMotorPower(0, 100);
  sim.setMotorPower(1, 100);
  for (int i = 0; i < 10; ++i) sim.step(0.01f);
  const float free_x = sim.pose.x;
  sim.world.elements.push_back(wall(free_x + 10.0f, 0, free_x + 10.0f, 100));  // front touches it
  for (int i = 0; i < 10; ++i) sim.step(0.01f);
  EXPECT_NEAR(sim.pose.x, free_x, 1e-4f);
}

}  // namespace
