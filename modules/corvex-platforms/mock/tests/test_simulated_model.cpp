/*
 * Tests MockHardware with a Simulator attached. The tests cover the attach rules and refusals, how
 * motor commands become simulator power or velocity, and when reads advance the simulation by
 * clock time capped at one step. They also cover which readings the simulator serves and odometry
 * relative to a resettable origin. Most tests use SimulatedModelTest, which owns a model and a
 * clock value now_ set by hand. The bridge tests attach to the process-wide
 * MockHardware::instance() instead and detach in TearDown. A twin Simulator, copied beforehand and
 * stepped directly, gives the exact state the model should reach.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "corvex/hal/odometry_bridge/OdometryBridge.hpp"
#include "corvex/platforms/mock/MockHardware.hpp"
#include "corvex/platforms/mock/Simulator.hpp"

namespace {

using namespace corvex::platforms::mock;
using corvex::hal::odometry_bridge::OdometryBridge;

// A float π used for heading bounds and wrap cases.
constexpr float kPi = 3.1415927f;

// A differential robot on an empty table: no walls, so a step lands exactly on the composed
// pose, and no BEMF noise.
Simulator smallRobot() {
  Simulator sim;
  sim.config.viscous_friction = 0.0f;
  sim.config.coulomb_friction = 0.0f;
  sim.config.bemf_noise_gain = 0.0f;
  return sim;
}

// A model with a simulator attached and a clock the test sets.
class SimulatedModelTest : public ::testing::Test {
 protected:
  // now_ is set before attaching because attach reads the clock to set last_advance_time. The
  // clock lambda captures this, and this is the fixture that also owns hw_.
  void attach(Simulator sim, double at = 0.0) {
    now_ = at;
    hw_.attachSimulator(std::make_unique<Simulator>(std::move(sim)), [this] { return now_; });
  }

  // Dereferences the attached simulator, so it is valid only after attach().
  Simulator& sim() { return *hw_.simulator; }

  MockHardware hw_;
  double now_ = 0.0;
};

TEST_F(SimulatedModelTest, AttachTakesOverClockOriginAndAutoAdvance) {
  Simulator robot = smallRobot();
  robot.pose = SimPose{10.0f, 20.0f, 0.3f};
  attach(robot, 5.0);
  EXPECT_TRUE(hw_.hasSimulator());
  EXPECT_TRUE(hw_.auto_advance);
  EXPECT_EQ(hw_.clock(), 5.0);
  // The advance restarts from the attach time, not from the clock's zero.
  EXPECT_EQ(hw_.last_advance_time, 5.0);
  EXPECT_EQ(hw_.odom_origin.x, 10.0f);
  EXPECT_EQ(hw_.odom_origin.y, 20.0f);
  EXPECT_EQ(hw_.odom_origin.heading, 0.3f);
  const SimPose relative = hw_.getOdometryPose();
  EXPECT_EQ(relative.x, 0.0f);
  EXPECT_EQ(relative.y, 0.0f);
  EXPECT_EQ(relative.heading, 0.0f);
}

// Without a clock argument, the default clock stays in place. last_advance_time is taken from it,
// so it is no later than a subsequent reading.
TEST_F(SimulatedModelTest, AttachWithoutClockKeepsTheDefaultClock) {
  hw_.attachSimulator(std::make_unique<Simulator>(smallRobot()));
  ASSERT_TRUE(static_cast<bool>(hw_.clock));
  EXPECT_LE(hw_.last_advance_time, secondsSinceFirstCall());
  EXPECT_LE(hw_.last_advance_time, hw_.clock());
}

// What a refused attach must leave as it was.
struct AttachState {
  Simulator* simulator;
  bool auto_advance;
  double clock_value;
  double last_advance_time;
  SimPose origin;
};

// The default clock moves on its own, so it is recognised by identity; a test clock by value.
double clockValue(MockHardware& hw) {
  // std::function::target yields a pointer only when the stored callable is exactly a double(*)().
  // The values −1 and −2 mark the default clock and an empty clock, and no clock used here returns
  // either.
  const auto* function = hw.clock.target<double (*)()>();
  if (function != nullptr && *function == &secondsSinceFirstCall) return -1.0;
  return hw.clock ? hw.clock() : -2.0;
}

AttachState attachState(MockHardware& hw) {
  return {hw.simulator.get(), hw.auto_advance, clockValue(hw), hw.last_advance_time,
          hw.odom_origin};
}

void expectSameAttachState(const AttachState& actual, const AttachState& expected) {
  EXPECT_EQ(actual.simulator, expected.simulator);
  EXPECT_EQ(actual.auto_advance, expected.auto_advance);
  EXPECT_EQ(actual.clock_value, expected.clock_value);
  EXPECT_EQ(actual.last_advance_time, expected.last_advance_time);
  EXPECT_EQ(actual.origin.x, expected.origin.x);
  EXPECT_EQ(actual.origin.y, expected.origin.y);
  EXPECT_EQ(actual.origin.heading, expected.origin.heading);
}

// The attached simulator stays for the model's life: a reference to it never dangles.
TEST_F(SimulatedModelTest, SecondAndEmptyAttachAreRefusedAndChangeNothing) {
  Simulator robot = smallRobot();
  robot.pose = SimPose{10.0f, 20.0f, 0.3f};
  attach(robot, 2.0);
  Simulator& held = sim();
  // Moving now_ to 3.0 means that swapping in a refused attach's clock, which returns 9.0, would
  // show up as a changed clock_value.
  now_ = 3.0;
  const AttachState before = attachState(hw_);

  Simulator other = smallRobot();
  other.pose = SimPose{-5.0f, 0.0f, 1.0f};
  try {
    // A second attach throws runtime_error with this exact message.
    hw_.attachSimulator(std::make_unique<Simulator>(other), [] { return 9.0; });
    FAIL() << "second attach accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "attachSimulator: a simulator is already attached");
  }
  try {
    // A null simulator reports invalid_argument even while one is attached, so the null check
    // happens before the already-attached check.
    hw_.attachSimulator(nullptr, [] { return 9.0; });
    FAIL() << "empty attach accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "attachSimulator: no simulator given");
  }
  expectSameAttachState(attachState(hw_), before);
  // The held reference still names the same simulator, with its pose untouched.
  EXPECT_EQ(&sim(), &held);
  EXPECT_EQ(held.pose.x, 10.0f);
}

// On a fresh model, a refused null attach leaves no simulator and every field as it was.
TEST(MockHardwareAttachTest, EmptyAttachToAFreshModelLeavesItWithoutSimulator) {
  MockHardware hw;
  const AttachState before = attachState(hw);
  EXPECT_THROW(hw.attachSimulator(nullptr), std::invalid_argument);
  expectSameAttachState(attachState(hw), before);
  EXPECT_FALSE(hw.hasSimulator());
}

// A configuration edit and the exact error it should raise.
struct PortFieldCase {
  const char* name;
  std::function<void(RobotConfig&)> set;
  const char* message;  // empty: accepted
};

class RobotPortTest : public ::testing::TestWithParam<PortFieldCase> {};

// Every named motor port must have a wheel target slot, whatever the drive type uses.
TEST_P(RobotPortTest, PortOutsideZeroToThreeIsRefusedBeforeAttaching) {
  // Applies this case's edit to an otherwise valid configuration.
  Simulator robot = smallRobot();
  GetParam().set(robot.config);
  MockHardware hw;
  const AttachState before = attachState(hw);
  // An empty message marks a case that both validateRobotConfig and attach must accept.
  if (std::string(GetParam().message).empty()) {
    EXPECT_NO_THROW(validateRobotConfig(robot.config));
    hw.attachSimulator(std::make_unique<Simulator>(robot));
    EXPECT_TRUE(hw.hasSimulator());
    return;
  }
  try {
    hw.attachSimulator(std::make_unique<Simulator>(robot));
    FAIL() << "configuration accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
  // A refused configuration must be rejected before any state changes, leaving no simulator
  // attached.
  expectSameAttachState(attachState(hw), before);
}

// mecanum_ports is checked even on a differential robot. Each message names the field, the index
// where there is one, and the offending value. Port 3 is the highest accepted, and repeated ports
// are allowed.
INSTANTIATE_TEST_SUITE_P(
    Fields, RobotPortTest,
    ::testing::Values(
        PortFieldCase{"LeftPort4", [](RobotConfig& c) { c.left_port = 4; },
                      "RobotConfig.left_port must be a motor port 0 to 3, not 4"},
        PortFieldCase{"RightPort255", [](RobotConfig& c) { c.right_port = 255; },
                      "RobotConfig.right_port must be a motor port 0 to 3, not 255"},
        PortFieldCase{"MecanumPortOfADifferentialRobot",
                      [](RobotConfig& c) { c.mecanum_ports[2] = 7; },
                      "RobotConfig.mecanum_ports[2] must be a motor port 0 to 3, not 7"},
        PortFieldCase{"MecanumPort",
                      [](RobotConfig& c) {
                        c.drive_type = DriveType::MECANUM;
                        c.mecanum_ports = {3, 2, 1, 4};
                      },
                      "RobotConfig.mecanum_ports[3] must be a motor port 0 to 3, not 4"},
        PortFieldCase{"HighestPortsAccepted",
                      [](RobotConfig& c) {
                        c.left_port = 3;
                        c.right_port = 3;
                        c.mecanum_ports = {3, 3, 3, 3};
                      },
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A motor command and the signed power the simulator should receive for it.
struct PowerCase {
  std::uint8_t mode;
  std::uint32_t value;
  std::int32_t power;
};

class MotorPowerTest : public SimulatedModelTest,
                       public ::testing::WithParamInterface<PowerCase> {};

// The expected power is applied through Simulator::setMotorPower on a copy. The wheel targets must
// then match exactly, while the model's slot keeps the raw mode and value.
TEST_P(MotorPowerTest, CommandReachesTheSimulatorAsPower) {
  attach(smallRobot());
  Simulator expected = sim();
  expected.setMotorPower(1, GetParam().power);
  hw_.setMotor(1, GetParam().mode, GetParam().value);
  EXPECT_EQ(sim().wheel_target, expected.wheel_target);
  EXPECT_EQ(hw_.motors[1].mode, GetParam().mode);
  EXPECT_EQ(hw_.motors[1].value, GetParam().value);
}

// These cases fit power = value / 4, truncated and negated for REVERSE: 400 gives 100, 3 gives 0,
// and 0xFFFFFFFF gives −1073741823. STOP and the unnamed mode 7 give 0 whatever the value.
INSTANTIATE_TEST_SUITE_P(Commands, MotorPowerTest,
                         ::testing::Values(PowerCase{REVERSE, 200, -50},
                                           PowerCase{FORWARD, 400, 100},
                                           PowerCase{FORWARD, 3, 0},
                                           PowerCase{STOP, 400, 0},
                                           PowerCase{7, 400, 0},
                                           PowerCase{REVERSE, 0xFFFFFFFFu, -1073741823}));

// The later command replaces the earlier one. Power −50 sets the target to −0.5 × max_wheel_speed,
// and the other wheel stays at 0.
TEST_F(SimulatedModelTest, ReversePowerOfFiftySetsItsWheelTarget) {
  attach(smallRobot());
  hw_.setMotor(1, FORWARD, 400);
  hw_.setMotor(1, REVERSE, 200);
  EXPECT_EQ(sim().wheel_target[1], -0.5f * sim().config.max_wheel_speed);
  EXPECT_EQ(sim().wheel_target[0], 0.0f);
}

// The signed −300 reaches Simulator::setMotorVelocity as is, while the slot splits it into REVERSE
// and 300.
TEST_F(SimulatedModelTest, VelocityCommandPassesTheSignedVelocity) {
  attach(smallRobot());
  Simulator expected = sim();
  expected.setMotorVelocity(2, -300);
  hw_.setMotorVelocity(2, -300);
  EXPECT_EQ(sim().wheel_target, expected.wheel_target);
  EXPECT_LT(sim().wheel_target[2], 0.0f);
  EXPECT_EQ(hw_.motors[2].mode, REVERSE);
  EXPECT_EQ(hw_.motors[2].value, 300u);
}

// Both wheels driven, so a step moves the robot; the twin shows what one step of dt gives.
Simulator drivenTwin(const Simulator& sim, float dt) {
  Simulator twin = sim;
  twin.setMotorPower(0, 100);
  twin.setMotorPower(1, 100);
  twin.step(dt);
  return twin;
}

// Exact equality holds because model and twin run the same float operations from the same state.
void expectSamePose(const SimPose& actual, const SimPose& expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.heading, expected.heading);
}

// The read at time 0 covers no elapsed time and does not step. The read at 0.2 steps once by
// max_step 0.05, not four times, and the excess time is dropped. The trail gains one entry per
// step.
TEST_F(SimulatedModelTest, ReadingsAFifthOfASecondApartStepOnceByTheMaximalStep) {
  attach(smallRobot());
  const Simulator twin = drivenTwin(sim(), 0.05f);
  hw_.setMotor(0, FORWARD, 400);
  hw_.setMotor(1, FORWARD, 400);
  hw_.readAnalog(0);
  EXPECT_TRUE(sim().trail.empty());
  now_ = 0.2;
  hw_.readAnalog(0);
  ASSERT_EQ(sim().trail.size(), 1u);
  expectSamePose(sim().pose, twin.pose);
  EXPECT_GT(sim().pose.x, 0.0f);
  // A reading at the same clock value does not step.
  hw_.readAnalog(0);
  EXPECT_EQ(sim().trail.size(), 1u);
  // last_advance_time moves to the clock value even when the elapsed time was capped.
  EXPECT_EQ(hw_.last_advance_time, 0.2);
}

// The first step covers the time since attach: 7.01 − 7.0, formed in double and then cast to
// float. The twin must receive the same float dt for the poses to match bit for bit.
TEST_F(SimulatedModelTest, FirstStepAfterAttachIsTheTimeSinceAttaching) {
  attach(smallRobot(), 7.0);
  const Simulator twin = drivenTwin(sim(), static_cast<float>(7.01 - 7.0));
  hw_.setMotor(0, FORWARD, 400);
  hw_.setMotor(1, FORWARD, 400);
  now_ = 7.01;
  hw_.advanceSimulation();
  ASSERT_EQ(sim().trail.size(), 1u);
  expectSamePose(sim().pose, twin.pose);
}

// A clock that goes back from 1.0 to 0.5 steps nothing but moves last_advance_time to 0.5. The
// next step is then measured from there, 0.02.
TEST_F(SimulatedModelTest, ClockGoingBackStepsNothingAndRestartsFromThere) {
  attach(smallRobot(), 1.0);
  now_ = 0.5;
  hw_.advanceSimulation();
  EXPECT_TRUE(sim().trail.empty());
  EXPECT_EQ(hw_.last_advance_time, 0.5);
  now_ = 0.52;
  const Simulator twin = drivenTwin(sim(), static_cast<float>(0.52 - 0.5));
  hw_.setMotor(0, FORWARD, 400);
  hw_.setMotor(1, FORWARD, 400);
  hw_.advanceSimulation();
  ASSERT_EQ(sim().trail.size(), 1u);
  expectSamePose(sim().pose, twin.pose);
}

// With auto_advance off, or with an empty clock, neither advanceSimulation nor getGyroZ steps.
TEST_F(SimulatedModelTest, NothingStepsWithoutAutoAdvanceOrClock) {
  attach(smallRobot());
  hw_.auto_advance = false;
  now_ = 1.0;
  hw_.advanceSimulation();
  hw_.auto_advance = true;
  hw_.clock = nullptr;
  hw_.advanceSimulation();
  hw_.getGyroZ();
  EXPECT_TRUE(sim().trail.empty());
}

// An operation on the model and whether it should advance the simulator.
struct AdvanceCase {
  const char* operation;
  std::function<void(MockHardware&)> call;
  bool advances;
};

class AdvancingOperationTest : public SimulatedModelTest,
                               public ::testing::WithParamInterface<AdvanceCase> {};

// Attached at 0 with the clock at 0.01, an advancing call adds exactly one trail entry. Any other
// call adds none.
TEST_P(AdvancingOperationTest, OnlyAnalogGyroZAndAdvanceStep) {
  attach(smallRobot());
  now_ = 0.01;
  GetParam().call(hw_);
  EXPECT_EQ(sim().trail.size(), GetParam().advances ? 1u : 0u);
}

// Port 6 is out of range and does not step, so the port check in readAnalog comes before the
// advance.
INSTANTIATE_TEST_SUITE_P(
    Operations, AdvancingOperationTest,
    ::testing::Values(
        AdvanceCase{"readAnalog", [](MockHardware& hw) { hw.readAnalog(3); }, true},
        AdvanceCase{"getGyroZ", [](MockHardware& hw) { hw.getGyroZ(); }, true},
        AdvanceCase{"advanceSimulation", [](MockHardware& hw) { hw.advanceSimulation(); }, true},
        AdvanceCase{"readAnalogOutOfRange", [](MockHardware& hw) { hw.readAnalog(6); }, false},
        AdvanceCase{"getMotorBemf", [](MockHardware& hw) { hw.getMotorBemf(0); }, false},
        AdvanceCase{"getMotorPosition", [](MockHardware& hw) { hw.getMotorPosition(0); }, false},
        AdvanceCase{"getOdometryPose", [](MockHardware& hw) { hw.getOdometryPose(); }, false},
        AdvanceCase{"getYawRate", [](MockHardware& hw) { hw.getYawRate(); }, false},
        AdvanceCase{"getGyroX", [](MockHardware& hw) { hw.getGyroX(); }, false},
        AdvanceCase{"getAccelZ", [](MockHardware& hw) { hw.getAccelZ(); }, false},
        AdvanceCase{"readDigital", [](MockHardware& hw) { hw.readDigital(0); }, false},
        AdvanceCase{"setMotor", [](MockHardware& hw) { hw.setMotor(0, FORWARD, 40); }, false}),
    [](const auto& info) { return std::string(info.param.operation); });

// Ports 2 and 4 have line sensors and read 0 and 1023 on every read, with no model noise added.
// Port 3 has no sensor, so it reads its stored 300 with noise, giving 299 or 300.
TEST_F(SimulatedModelTest, AnalogReadingsComeFromSimulatedSensorsWhereThereAreAny) {
  Simulator robot = smallRobot();
  robot.world.elements = {
      WorldElement{ElementType::LINE, -10.0f, 0.0f, 10.0f, 0.0f, 2.0f}};
  robot.sensors[2] = SimSensor{SimSensorType::LINE, 0.0f, 0.0f, 0.0f, 80.0f};
  robot.sensors[4] = SimSensor{SimSensorType::LINE, 0.0f, 30.0f, 0.0f, 80.0f};
  robot.sensors[5] = SimSensor{static_cast<SimSensorType>(7), 0.0f, 0.0f, 0.0f, 80.0f};
  attach(robot);
  hw_.analog[3] = 300;
  hw_.analog[5] = 300;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(hw_.readAnalog(2), 0);
    EXPECT_EQ(hw_.readAnalog(4), 1023);
    const int stored = hw_.readAnalog(3);
    EXPECT_TRUE(stored == 299 || stored == 300) << stored;
    // A sensor type that reads nothing falls back to the stored value.
    const int fallback = hw_.readAnalog(5);
    EXPECT_TRUE(fallback == 299 || fallback == 300) << fallback;
  }
}

// Bemf and position come from the simulator for each of ports 0 to 3. The stored 99 values are
// ignored, and port 4 reads zero.
TEST_F(SimulatedModelTest, EncoderAndBemfReadoutsComeFromTheSimulator) {
  attach(smallRobot());
  sim().wheel_speed = {1.5f, -2.0f, 0.0f, 0.0f};
  sim().wheel_angle = {6.0f, -3.0f, 0.0f, 0.0f};
  hw_.motors[0].bemf = 99.0f;
  hw_.motors[0].position = 99.0f;
  for (std::uint8_t port = 0; port < 4; ++port) {
    EXPECT_EQ(hw_.getMotorBemf(port), static_cast<float>(sim().getMotorBemf(port))) << +port;
    EXPECT_EQ(hw_.getMotorPosition(port), sim().getMotorPosition(port)) << +port;
  }
  EXPECT_NE(hw_.getMotorPosition(0), 0);
  EXPECT_LT(hw_.getMotorBemf(1), 0.0f);
  EXPECT_EQ(hw_.getMotorBemf(4), 0.0f);
  EXPECT_EQ(hw_.getMotorPosition(4), 0);
}

// The yaw rate is the simulator's value exactly. Gyro Z is that value plus model noise, and the
// stored −5 is ignored.
TEST_F(SimulatedModelTest, YawRateAndGyroZComeFromTheSimulator) {
  attach(smallRobot());
  sim().yaw_rate = 0.75f;
  hw_.gyro[2] = -5.0f;
  EXPECT_EQ(hw_.getYawRate(), 0.75f);
  EXPECT_NEAR(hw_.getGyroZ(), 0.75f, 0.1f);
}

struct OdometryCase {
  const char* name;
  SimPose origin;
  SimPose pose;
  SimPose expected;
};

class OdometryPoseTest : public SimulatedModelTest,
                         public ::testing::WithParamInterface<OdometryCase> {};

// The tolerances allow for float rounding in rotating the displacement and wrapping the heading
// difference. Every wrapped heading must lie within ±π.
TEST_P(OdometryPoseTest, PoseRelativeToTheOrigin) {
  Simulator robot = smallRobot();
  robot.pose = GetParam().origin;
  attach(robot);
  sim().pose = GetParam().pose;
  const SimPose relative = hw_.getOdometryPose();
  EXPECT_NEAR(relative.x, GetParam().expected.x, 1e-4f);
  EXPECT_NEAR(relative.y, GetParam().expected.y, 1e-4f);
  EXPECT_NEAR(relative.heading, GetParam().expected.heading, 1e-6f);
  EXPECT_LE(std::fabs(relative.heading), kPi);
}

// RotatedOrigin: the displacement (0, 10) seen from heading π/2 becomes (10, 0). BehindAndLeft:
// the displacement (5, 0) seen from heading π becomes (−5, 0). WrapsUp: −3 − 3 = −6, which wraps
// to −6 + 2π ≈ 0.283.
INSTANTIATE_TEST_SUITE_P(
    Poses, OdometryPoseTest,
    ::testing::Values(
        OdometryCase{"Translated", {100.0f, -20.0f, 0.0f}, {150.0f, -20.0f, 0.5f},
                     {50.0f, 0.0f, 0.5f}},
        OdometryCase{"RotatedOrigin", {10.0f, 10.0f, kPi / 2}, {10.0f, 20.0f, kPi / 2 + 0.1f},
                     {10.0f, 0.0f, 0.1f}},
        OdometryCase{"BehindAndLeft", {0.0f, 0.0f, kPi}, {5.0f, 0.0f, kPi},
                     {-5.0f, 0.0f, 0.0f}},
        OdometryCase{"WrapsUp", {0.0f, 0.0f, 3.0f}, {0.0f, 0.0f, -3.0f},
                     {0.0f, 0.0f, -6.0f + 2 * kPi}},
        OdometryCase{"WrapsDown", {0.0f, 0.0f, -3.0f}, {0.0f, 0.0f, 3.0f},
                     {0.0f, 0.0f, 6.0f - 2 * kPi}}),
    [](const auto& info) { return std::string(info.param.name); });

// The wrap must end for headings the simulator never produces itself.
TEST_F(SimulatedModelTest, OdometryHeadingWrapEndsForAnyValue) {
  attach(smallRobot());
  // A heading of 1e9 still wraps into ±π. Infinity and NaN yield NaN, and the call returns rather
  // than looping.
  sim().pose.heading = 1e9f;
  const float wrapped = hw_.getOdometryPose().heading;
  EXPECT_LE(std::fabs(wrapped), kPi);
  sim().pose.heading = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(std::isnan(hw_.getOdometryPose().heading));
  sim().pose.heading = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(hw_.getOdometryPose().heading));
}

// resetOdometryOrigin takes the current pose as the origin, so the relative pose becomes zero.
TEST_F(SimulatedModelTest, ResetOriginMakesTheCurrentPoseZero) {
  attach(smallRobot());
  sim().pose = SimPose{30.0f, 40.0f, -1.0f};
  hw_.resetOdometryOrigin();
  const SimPose relative = hw_.getOdometryPose();
  EXPECT_EQ(relative.x, 0.0f);
  EXPECT_EQ(relative.y, 0.0f);
  EXPECT_EQ(relative.heading, 0.0f);
}

// The bridge reads the process-wide model, at the clock the test sets; the fixture detaches the
// simulator afterwards, which no operation of the model does.
class BridgeWithSimulatorTest : public ::testing::Test {
 protected:
  // The robot starts at (100, −20) facing heading 0. The line runs along x = 111 from y = −40 to
  // 0, with width 0.5.
  void SetUp() override {
    now_ = 0.0;
    Simulator robot = smallRobot();
    robot.pose = SimPose{100.0f, -20.0f, 0.0f};
    // A line across the path 1 cm ahead of a sensor mounted 10 cm forward.
    robot.world.elements = {WorldElement{ElementType::LINE, 111.0f, -40.0f, 111.0f, 0.0f, 0.5f}};
    robot.sensors[2] = SimSensor{SimSensorType::LINE, 10.0f, 0.0f, 0.0f, 80.0f};
    // The clock lambda captures nothing and reads the static now_.
    MockHardware::instance().attachSimulator(std::make_unique<Simulator>(std::move(robot)),
                                             [] { return now_; });
  }

  // Clears the simulator, clock and origin under sim_mutex, then stops all four motors. Later
  // tests on the process-wide instance then see a bare model.
  void TearDown() override {
    MockHardware& hw = MockHardware::instance();
    {
      std::lock_guard<std::mutex> lock(hw.sim_mutex);
      hw.simulator.reset();
      hw.auto_advance = false;
      hw.clock = secondsSinceFirstCall;
      hw.odom_origin = SimPose{};
    }
    for (std::uint8_t port = 0; port < 4; ++port) hw.setMotor(port, STOP, 0);
  }

  static Simulator& sim() { return *MockHardware::instance().simulator; }

  // Static inline, so the capture-less lambda in SetUp can reach it.
  static inline double now_ = 0.0;
};

struct MovingClockCase {
  const char* name;
  std::function<float()> read;                      // through the process-wide model
  std::function<float(const Simulator&)> expected;  // the same reading of a simulator
  float tolerance;                                  // the model's noise, where it adds any
};

// gtest prints the case by name instead of dumping its bytes, which include std::function members.
void PrintTo(const MovingClockCase& c, std::ostream* os) { *os << c.name; }

class MovingClockTest : public BridgeWithSimulatorTest,
                        public ::testing::WithParamInterface<MovingClockCase> {};

// A reading that advances the simulator reports the state after that step: read before the
// step, it would show the previous state, which only a clock that moves can tell apart.
TEST_P(MovingClockTest, ReadingShowsTheStateAfterItsOwnStep) {
  const MovingClockCase& c = GetParam();
  MockHardware& hw = MockHardware::instance();
  // Unequal powers make the robot turn, so heading and yaw rate change during the step as well as
  // position.
  hw.setMotor(0, FORWARD, 400);
  hw.setMotor(1, FORWARD, 240);
  Simulator twin = sim();
  twin.step(0.05f);
  // Guards the test itself: the values before and after the step must differ by more than the
  // tolerance, or reading before the step would pass unnoticed.
  ASSERT_GT(std::fabs(c.expected(twin) - c.expected(sim())), c.tolerance);
  now_ = 0.05;
  EXPECT_NEAR(c.read(), c.expected(twin), c.tolerance);
  // Exactly one step of 0.05 was taken.
  EXPECT_EQ(sim().trail.size(), 1u);
}

// Bridge readings are relative to the origin at (100, −20) with heading 0. x is scaled by 0.01,
// and heading and yaw rate pass through unscaled.
INSTANTIATE_TEST_SUITE_P(
    Readings, MovingClockTest,
    ::testing::Values(
        MovingClockCase{"GyroZ", [] { return MockHardware::instance().getGyroZ(); },
                        [](const Simulator& s) { return s.yaw_rate; }, 0.1f},
        MovingClockCase{"Analog",
                        [] { return static_cast<float>(MockHardware::instance().readAnalog(2)); },
                        [](const Simulator& s) { return static_cast<float>(*s.readSensor(2)); },
                        0.0f},
        MovingClockCase{"BridgeX", [] { return OdometryBridge().read().x; },
                        [](const Simulator& s) { return (s.pose.x - 100.0f) * 0.01f; }, 0.0f},
        MovingClockCase{"BridgeHeading", [] { return OdometryBridge().read().heading; },
                        [](const Simulator& s) { return s.pose.heading; }, 0.0f},
        MovingClockCase{"BridgeYawRate", [] { return OdometryBridge().read().wz; },
                        [](const Simulator& s) { return s.yaw_rate; }, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// x is (150 − 100) × 0.01 = 0.5, and heading 0.5 is relative to an origin heading of 0. Both
// velocities read 0, and wz is the simulator's yaw rate.
TEST_F(BridgeWithSimulatorTest, ReadsMetresAndHeadingRelativeToTheOrigin) {
  sim().pose = SimPose{150.0f, -20.0f, 0.5f};
  sim().yaw_rate = 0.25f;
  OdometryBridge bridge;
  const auto reading = bridge.read();
  EXPECT_EQ(reading.x, 0.5f);
  EXPECT_EQ(reading.y, 0.0f);
  EXPECT_EQ(reading.heading, 0.5f);
  EXPECT_EQ(reading.vx, 0.0f);
  EXPECT_EQ(reading.vy, 0.0f);
  EXPECT_EQ(reading.wz, 0.25f);
}

// The origin lives in the shared model, so first.reset() zeroes second's reading. After moving 10
// along x with origin heading 0.2, the relative x is 10 cos(0.2) × 0.01. second.resetOrigin() then
// zeroes first's reading.
TEST_F(BridgeWithSimulatorTest, ResetAndResetOriginMoveTheOriginForEveryBridge) {
  OdometryBridge first;
  OdometryBridge second;
  sim().pose = SimPose{120.0f, 0.0f, 0.2f};
  first.reset();
  auto reading = second.read();
  EXPECT_EQ(reading.x, 0.0f);
  EXPECT_EQ(reading.heading, 0.0f);
  sim().pose = SimPose{130.0f, 0.0f, 0.2f};
  EXPECT_NEAR(second.read().x, 0.1f * std::cos(0.2f), 1e-6f);
  second.resetOrigin();
  EXPECT_EQ(first.read().x, 0.0f);
}

}  // namespace
