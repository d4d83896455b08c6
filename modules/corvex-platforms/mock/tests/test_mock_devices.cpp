/*
 * Tests the device classes (motors, servos, analog and digital sensors, odometry bridge and IMU)
 * against the process-wide mock hardware model, checking the slots they leave in the model, the
 * exceptions they throw and the lines they log. Every test resets the model's motor, servo, analog
 * and digital slots in SetUp, but the log file keeps growing for the whole process. For that
 * reason log checks count the matching lines before and after an action instead of expecting an
 * exact total. The parameterized suites feed tables of inputs, each with its expected slot
 * contents or error text, through DeviceCaseTest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "LogFile.hpp"
#include "corvex/hal/analog/AnalogSensor.hpp"
#include "corvex/hal/digital/DigitalSensor.hpp"
#include "corvex/hal/imu/IMU.hpp"
#include "corvex/hal/motor/Motor.hpp"
#include "corvex/hal/odometry_bridge/OdometryBridge.hpp"
#include "corvex/hal/servo/Servo.hpp"
#include "corvex/platforms/mock/MockHardware.hpp"

namespace {

using namespace corvex::platforms::mock;
using corvex::hal::analog::AnalogSensor;
using corvex::hal::digital::DigitalSensor;
using corvex::hal::imu::IMU;
using corvex::hal::motor::Motor;
using corvex::hal::motor::MotorCalibration;
using corvex::hal::odometry_bridge::OdometryBridge;
using corvex::hal::servo::Servo;
using corvex::testing::logLines;

// Edge inputs for the calibration, velocity, back-EMF and port tables below.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

// The devices reach the process-wide model; each test starts from its initial slots.
class DeviceTest : public ::testing::Test {
 protected:
  // The reset runs under state_mutex like every other model access. The tests below rely on
  // freshly reset slots reading as motor STOP with value 0 and servo DISABLED at 1500. Every
  // analog port holds 512.
  void SetUp() override {
    MockHardware& hw = MockHardware::instance();
    std::lock_guard<std::mutex> lock(hw.state_mutex);
    hw.motors = {};
    hw.servos = {};
    hw.analog = {512, 512, 512, 512, 512, 512};
    hw.digital = 0;
  }

  static MockHardware& hw() { return MockHardware::instance(); }

  // The unary plus promotes the uint8_t port to int, so a failure message shows a number rather
  // than a character.
  static void expectMotorSlot(std::uint8_t port, std::uint8_t mode, std::uint32_t value) {
    EXPECT_EQ(hw().motors[port].mode, mode) << "motor slot " << +port;
    EXPECT_EQ(hw().motors[port].value, value) << "motor slot " << +port;
  }

  static void expectServoSlot(std::uint8_t port, std::uint8_t mode, std::uint16_t position) {
    EXPECT_EQ(hw().servos[port].mode, mode) << "servo slot " << +port;
    EXPECT_EQ(hw().servos[port].position, position) << "servo slot " << +port;
  }

  // Both helpers count every log line that contains the text, at any level; the two names only
  // tell the reader what kind of line is being looked for.
  static std::size_t warnings(const std::string& text) { return logLines(text).size(); }
  static std::size_t lines(const std::string& text) { return logLines(text).size(); }
};

// Gives a parameterized suite the same slot reset and helpers as DeviceTest, with a parameter of
// type T.
template <typename T>
class DeviceCaseTest : public DeviceTest, public ::testing::WithParamInterface<T> {};

// One invalid calibration pair, plus the exact exception text its rejection must carry.
struct BadCalibration {
  double ticks_to_rad;
  double vel_lpf_alpha;
  const char* message;
};

using MotorCalibrationTest = DeviceCaseTest<BadCalibration>;

// Checked before the port, and nothing is claimed: a later motor on that port does not warn.
TEST_P(MotorCalibrationTest, ConstructorRejectsBeforeThePortCheck) {
  // Each bad calibration is tried on port 9, which is out of range, and on port 1, which is valid.
  // Both throw invalid_argument rather than out_of_range, so the calibration is checked before the
  // port. After that, building a good motor on port 1 adds no "in use" warning, so the failed
  // constructions claimed nothing.
  const MotorCalibration bad{GetParam().ticks_to_rad, GetParam().vel_lpf_alpha};
  for (int port : {9, 1}) {
    try {
      Motor motor(port, false, bad);
      FAIL() << "built a motor on port " << port;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), GetParam().message);
    }
  }
  const std::size_t before = warnings("Motor port 1 is already in use!");
  Motor motor(1, false, MotorCalibration{});
  EXPECT_EQ(warnings("Motor port 1 is already in use!"), before);
}

// After a rejected setCalibration the getter still returns 0.25 and 0.75, and no setCalibration
// line is logged for port 2.
TEST_P(MotorCalibrationTest, SetCalibrationKeepsThePreviousOne) {
  Motor motor(2, false, MotorCalibration{0.25, 0.75});
  EXPECT_THROW(motor.setCalibration(MotorCalibration{GetParam().ticks_to_rad,
                                                     GetParam().vel_lpf_alpha}),
               std::invalid_argument);
  EXPECT_EQ(motor.getCalibration().ticks_to_rad, 0.25);
  EXPECT_EQ(motor.getCalibration().vel_lpf_alpha, 0.75);
  EXPECT_TRUE(logLines("Mock Motor port=2 setCalibration").empty());
}

constexpr const char* kTicksMessage = "MotorCalibration: ticks_to_rad must be > 0";
constexpr const char* kAlphaMessage = "MotorCalibration: vel_lpf_alpha must be in [0, 1]";

// NaN fails both "> 0" and "in [0, 1]". The NaN ticks with 1.5 alpha case expects the ticks
// message, so ticks_to_rad is checked first.
INSTANTIATE_TEST_SUITE_P(Invalid, MotorCalibrationTest,
                         ::testing::Values(BadCalibration{0.0, 0.5, kTicksMessage},
                                           BadCalibration{-1e-9, 0.5, kTicksMessage},
                                           BadCalibration{std::nan(""), 0.5, kTicksMessage},
                                           BadCalibration{std::nan(""), 1.5, kTicksMessage},
                                           BadCalibration{1.0, -0.01, kAlphaMessage},
                                           BadCalibration{1.0, 1.5, kAlphaMessage},
                                           BadCalibration{1.0, std::nan(""), kAlphaMessage}));

// 1e-300 and 0.0 are accepted as lower bounds, and 1.0 as the upper alpha bound. Each value must
// be logged in its shortest form exactly once: 0.1 as "0.1", the default calibration as the long
// decimal, and 1.0 as "1".
TEST_F(DeviceTest, CalibrationBoundsAreAcceptedAndLoggedInShortestForm) {
  Motor motor(0, false, MotorCalibration{1e-300, 0.0});
  motor.setCalibration(MotorCalibration{0.1, 1.0});
  EXPECT_EQ(motor.getCalibration().ticks_to_rad, 0.1);
  motor.setCalibration(MotorCalibration{});
  motor.setCalibration(MotorCalibration{1.0, 0.5});
  for (const char* text : {"ticks_to_rad=0.1", "ticks_to_rad=0.004363323129985824",
                           "ticks_to_rad=1"}) {
    EXPECT_EQ(logLines(std::string("Mock Motor port=0 setCalibration ") + text).size(), 1u)
        << text;
  }
}

using MotorPortTest = DeviceCaseTest<int>;

// A rejected port throws out_of_range with this exact text, and no line containing "port=N" is
// logged, so nothing is logged before the check.
TEST_P(MotorPortTest, PortOutsideZeroToFourIsRefusedWithoutClaim) {
  try {
    Motor motor(GetParam(), false, MotorCalibration{});
    FAIL() << "built a motor on port " << GetParam();
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Port number out of range");
  }
  EXPECT_TRUE(logLines("port=" + std::to_string(GetParam())).empty());
}

INSTANTIATE_TEST_SUITE_P(OutOfRange, MotorPortTest,
                         ::testing::Values(-1, 5, 256, kIntMin, kIntMax));

// The leading "| " matches the field separator before the message, as the IMU level checks below
// show.
TEST_F(DeviceTest, MotorConstructorLogsPortAndInvertedFlag) {
  const std::string plain_line = "| Mock Motor ctor port=4 inverted=false";
  const std::string inverted_line = "| Mock Motor ctor port=3 inverted=true";
  const std::size_t plain_before = lines(plain_line);
  const std::size_t inverted_before = lines(inverted_line);
  Motor plain(4, false, MotorCalibration{});
  Motor inverted(3, true, MotorCalibration{});
  EXPECT_EQ(lines(plain_line), plain_before + 1);
  EXPECT_EQ(lines(inverted_line), inverted_before + 1);
  EXPECT_EQ(inverted.getPort(), 3);
  EXPECT_TRUE(inverted.isInverted());
}

struct SpeedCase {
  bool inverted;
  int percent;
  std::uint8_t mode;
  std::uint32_t value;
};

using MotorSpeedTest = DeviceCaseTest<SpeedCase>;

// The slot value is four times the absolute percentage, and inversion swaps FORWARD and REVERSE.
// For example, inverted with 30 gives REVERSE 120, and 0 gives STOP 0 either way. Slot 0 must stay
// untouched.
TEST_P(MotorSpeedTest, EncodesDirectionAndFourTimesThePercentage) {
  Motor motor(1, GetParam().inverted, MotorCalibration{});
  motor.setSpeed(GetParam().percent);
  expectMotorSlot(1, GetParam().mode, GetParam().value);
  expectMotorSlot(0, STOP, 0);
}

INSTANTIATE_TEST_SUITE_P(Speeds, MotorSpeedTest,
                         ::testing::Values(SpeedCase{false, 100, FORWARD, 400},
                                           SpeedCase{false, -100, REVERSE, 400},
                                           SpeedCase{false, 1, FORWARD, 4},
                                           SpeedCase{false, 0, STOP, 0},
                                           SpeedCase{true, 30, REVERSE, 120},
                                           SpeedCase{true, -30, FORWARD, 120},
                                           SpeedCase{true, 0, STOP, 0}));

using MotorSpeedRangeTest = DeviceCaseTest<int>;

// setSpeed(40) first leaves FORWARD 160. An out-of-range speed then throws with this text, and the
// slot still reads FORWARD 160, so the range check comes before any write.
TEST_P(MotorSpeedRangeTest, OutOfRangeSpeedChangesNothing) {
  Motor motor(1, false, MotorCalibration{});
  motor.setSpeed(40);
  try {
    motor.setSpeed(GetParam());
    FAIL() << "accepted " << GetParam();
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "speed -100 - 100");
  }
  expectMotorSlot(1, FORWARD, 160);
}

INSTANTIATE_TEST_SUITE_P(OutOfRange, MotorSpeedRangeTest,
                         ::testing::Values(101, -101, kIntMin, kIntMax));

struct VelocityCase {
  bool inverted;
  int velocity;
  std::uint8_t mode;
  std::uint32_t value;
};

using MotorVelocityTest = DeviceCaseTest<VelocityCase>;

// Velocity is stored as its magnitude without scaling: -50 gives REVERSE 50. INT_MIN gives REVERSE
// 2147483648, which fits in uint32. Inverted INT_MIN would negate past INT_MAX, so it saturates to
// FORWARD 2147483647.
TEST_P(MotorVelocityTest, InversionFlipsTheSign) {
  Motor motor(2, GetParam().inverted, MotorCalibration{});
  motor.setVelocity(GetParam().velocity);
  expectMotorSlot(2, GetParam().mode, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Velocities, MotorVelocityTest,
                         ::testing::Values(VelocityCase{false, -50, REVERSE, 50},
                                           VelocityCase{true, -50, FORWARD, 50},
                                           VelocityCase{true, 50, REVERSE, 50},
                                           VelocityCase{false, 0, STOP, 0},
                                           VelocityCase{false, kIntMin, REVERSE, 2147483648u},
                                           // The inverse of INT32_MIN saturates.
                                           VelocityCase{true, kIntMin, FORWARD, 2147483647u},
                                           VelocityCase{true, kIntMax, REVERSE, 2147483647u}));

// brake and off both leave STOP 0 but log different lines. The brake count is still brakes + 1
// after off(), so off does not log a brake line.
TEST_F(DeviceTest, BrakeAndOffBothStopAndLogTheirOwnLine) {
  Motor motor(1, false, MotorCalibration{});
  const std::size_t brakes = lines("| Mock Motor port=1 brake");
  const std::size_t offs = lines("| Mock Motor port=1 off");
  motor.setSpeed(60);
  motor.brake();
  expectMotorSlot(1, STOP, 0);
  EXPECT_EQ(lines("| Mock Motor port=1 brake"), brakes + 1);
  motor.setVelocity(-20);
  motor.off();
  expectMotorSlot(1, STOP, 0);
  EXPECT_EQ(lines("| Mock Motor port=1 brake"), brakes + 1);
  EXPECT_EQ(lines("| Mock Motor port=1 off"), offs + 1);
}

// The mock motor reports position 0 and back-EMF 0 and is always done. The position moves and the
// counter reset leave the slot at FORWARD 280, which is 4 × 70 with the sign flipped by inversion.
TEST_F(DeviceTest, MockMotorReadsZeroAndIsAlwaysDone) {
  Motor motor(1, true, MotorCalibration{});
  motor.setSpeed(-70);
  motor.moveToPosition(1000, 50);
  motor.moveRelative(-10, 50);
  motor.resetPositionCounter();
  EXPECT_EQ(motor.getPosition(), 0);
  EXPECT_EQ(motor.getBemf(), 0);
  EXPECT_TRUE(motor.isDone());
  expectMotorSlot(1, FORWARD, 280);
}

struct BemfCase {
  float stored;
  int read;
};

using MotorBemfTest = DeviceCaseTest<BemfCase>;

// getBemf converts the float stored in the slot to int, truncating toward zero and saturating.
// 2147483648.0f gives INT_MAX, -3e9 gives INT_MIN, and NaN gives 0.
TEST_P(MotorBemfTest, TruncatesTowardZeroAndSaturates) {
  Motor motor(3, true, MotorCalibration{});
  hw().motors[3].bemf = GetParam().stored;
  EXPECT_EQ(motor.getBemf(), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Values, MotorBemfTest,
                         ::testing::Values(BemfCase{2.9f, 2}, BemfCase{-3.7f, -3},
                                           BemfCase{2147483648.0f, kIntMax},
                                           BemfCase{-2147483648.0f, kIntMin},
                                           BemfCase{-3e9f, kIntMin}, BemfCase{kNaN, 0}));

// Port 4 passes the constructor's range check but maps to none of slots 0 to 3. Commands change no
// slot there, and reads return 0.
TEST_F(DeviceTest, MotorOnPortFourHasNoSlot) {
  Motor motor(4, false, MotorCalibration{});
  motor.setSpeed(50);
  motor.setVelocity(-80);
  motor.brake();
  for (std::uint8_t port = 0; port < 4; ++port) expectMotorSlot(port, STOP, 0);
  EXPECT_EQ(motor.getPosition(), 0);
  EXPECT_EQ(motor.getBemf(), 0);
}

// disableAll stops slots 0 to 3 and logs exactly one line per call.
TEST_F(DeviceTest, DisableAllStopsSlotsZeroToThreeAndLogsOnce) {
  const std::size_t before = logLines("| Mock Motor disableAll executed").size();
  for (std::uint8_t port = 0; port < 4; ++port) hw().setMotor(port, FORWARD, 100u + port);
  Motor::disableAll();
  for (std::uint8_t port = 0; port < 4; ++port) expectMotorSlot(port, STOP, 0);
  EXPECT_EQ(logLines("| Mock Motor disableAll executed").size(), before + 1);
}

// enableAll only logs, and sendHeartbeat leaves the slot alone, so slot 2 keeps REVERSE 44.
TEST_F(DeviceTest, EnableAllAndHeartbeatChangeNoSlot) {
  const std::string line = "| Mock Motor enableAll executed (no-op on mock)";
  const std::size_t before = lines(line);
  hw().setMotor(2, REVERSE, 44);
  Motor::enableAll();
  Motor::sendHeartbeat();
  expectMotorSlot(2, REVERSE, 44);
  EXPECT_EQ(lines(line), before + 1);
}

// The destructor brakes, which leaves STOP 0 and logs one more brake line, and it releases the
// claim. A new motor on port 2 therefore adds no warning.
TEST_F(DeviceTest, DestroyingAMotorBrakesItAndFreesThePort) {
  auto motor = std::make_unique<Motor>(2, false, MotorCalibration{});
  motor->setSpeed(80);
  const std::size_t brakes = lines("| Mock Motor port=2 brake");
  motor.reset();
  expectMotorSlot(2, STOP, 0);
  EXPECT_EQ(lines("| Mock Motor port=2 brake"), brakes + 1);
  const std::size_t before = warnings("Motor port 2 is already in use!");
  Motor again(2, false, MotorCalibration{});
  EXPECT_EQ(warnings("Motor port 2 is already in use!"), before);
}

// Resetting through the IMotor pointer still stops slot 0, so destruction through the interface
// reaches the Motor destructor.
TEST_F(DeviceTest, DestroyingThroughTheInterfaceRunsTheMotorDestructor) {
  std::unique_ptr<corvex::hal::motor::IMotor> motor =
      std::make_unique<Motor>(0, false, MotorCalibration{});
  motor->setSpeed(-10);
  motor.reset();
  expectMotorSlot(0, STOP, 0);
}

struct ServoCase {
  float position;
  std::uint16_t sent;
};

using ServoPositionTest = DeviceCaseTest<ServoCase>;

// Truncated to int32 (out of range and NaN give INT32_MIN), low 16 bits sent.
TEST_P(ServoPositionTest, SendsTheLowBitsOfTheTruncatedPosition) {
  // Worked values: -5.0 truncates to -5, whose low 16 bits are 65531. 70000 gives 70000 - 65536 =
  // 4464. 2147483520 is 2^31 - 128, which gives 65536 - 128 = 65408. 3e9, -3e9, infinity and NaN
  // all become INT32_MIN, whose low bits are 0. getPosition returns the float as stored, NaN
  // included.
  Servo servo(0);
  servo.setPosition(GetParam().position);
  expectServoSlot(0, ENABLED, GetParam().sent);
  if (std::isnan(GetParam().position)) {
    EXPECT_TRUE(std::isnan(servo.getPosition()));
  } else {
    EXPECT_EQ(servo.getPosition(), GetParam().position);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, ServoPositionTest,
    ::testing::Values(ServoCase{90.7f, 90}, ServoCase{-5.0f, 65531}, ServoCase{-0.9f, 0},
                      ServoCase{65536.5f, 0}, ServoCase{70000.0f, 4464},
                      ServoCase{2147483520.0f, 65408}, ServoCase{-2147483648.0f, 0},
                      ServoCase{3e9f, 0}, ServoCase{-3e9f, 0},
                      ServoCase{std::numeric_limits<float>::infinity(), 0}, ServoCase{kNaN, 0}));

// A new servo reports position 0.0 while its slot still reads DISABLED 1500. After that, disable
// and enable resend the stored 30 with the new mode, and setSmoothPosition ends with the target 45
// in the slot.
TEST_F(DeviceTest, ServoCommandsCarryTheStoredPosition) {
  Servo servo(1);
  EXPECT_EQ(servo.getPosition(), 0.0f);
  expectServoSlot(1, DISABLED, 1500);
  servo.setPosition(30.0f);
  servo.disable();
  expectServoSlot(1, DISABLED, 30);
  servo.enable();
  expectServoSlot(1, ENABLED, 30);
  servo.setSmoothPosition(45.0f, 10.0f, 1);
  expectServoSlot(1, ENABLED, 45);
  EXPECT_EQ(servo.getPosition(), 45.0f);
}

// fullyDisableAll writes FULLY_DISABLED with position 0 to slots 0 to 3.
TEST_F(DeviceTest, FullyDisableAllAddressesSlotsZeroToThree) {
  for (std::uint8_t port = 0; port < 4; ++port) hw().setServo(port, ENABLED, 100 + port);
  Servo::fullyDisableAll();
  for (std::uint8_t port = 0; port < 4; ++port) expectServoSlot(port, FULLY_DISABLED, 0);
}

// Servo four is accepted but addresses no slot, yet it still remembers 10. Servo two is destroyed
// at the closing brace and its slot keeps ENABLED 20, so destruction sends no command.
TEST_F(DeviceTest, ServoOnPortFourCommandsNothingAndDestructionSendsNothing) {
  {
    Servo four(4);
    four.setPosition(10.0f);
    four.disable();
    EXPECT_EQ(four.getPosition(), 10.0f);
    Servo two(2);
    two.setPosition(20.0f);
  }
  for (std::uint8_t port : {0, 1, 3}) expectServoSlot(port, DISABLED, 1500);
  expectServoSlot(2, ENABLED, 20);
}

struct PortRangeCase {
  const char* device;
  int port;
  bool accepted;
};

using DevicePortTest = DeviceCaseTest<PortRangeCase>;

TEST_P(DevicePortTest, AcceptsOnlyItsPortRange) {
  const std::string device = GetParam().device;
  const int port = GetParam().port;
  // Each branch builds the device and destroys it at once; only the branch whose name matches
  // runs, so an unknown name builds nothing.
  auto build = [&] {
    if (device == "analog") AnalogSensor sensor(port);
    if (device == "digital") DigitalSensor sensor(port);
    if (device == "servo") Servo servo(port);
  };
  if (GetParam().accepted) {
    EXPECT_NO_THROW(build());
  } else {
    EXPECT_THROW(build(), std::out_of_range);
  }
}

// Accepted ranges: analog 0 to 5, digital up to 15, servo up to 4; negative ports are rejected.
INSTANTIATE_TEST_SUITE_P(
    Ranges, DevicePortTest,
    ::testing::Values(PortRangeCase{"analog", 0, true}, PortRangeCase{"analog", 5, true},
                      PortRangeCase{"analog", 6, false}, PortRangeCase{"analog", -1, false},
                      PortRangeCase{"digital", 15, true}, PortRangeCase{"digital", 16, false},
                      PortRangeCase{"digital", kIntMin, false}, PortRangeCase{"servo", 4, true},
                      PortRangeCase{"servo", 5, false}, PortRangeCase{"servo", -1, false}));

// A stored 700 reads back as 699 or 700. Fifty reads give both outcomes a chance to appear. With
// only bit 9 set, port 9 reads true and port 15 reads false.
TEST_F(DeviceTest, SensorsReadTheirPortOfTheModel) {
  hw().analog[3] = 700;
  hw().digital = 1u << 9;
  AnalogSensor analog(3);
  DigitalSensor on(9);
  DigitalSensor off(15);
  for (int i = 0; i < 50; ++i) {
    const int reading = analog.read();
    EXPECT_TRUE(reading == 699 || reading == 700) << reading;
  }
  EXPECT_TRUE(on.read());
  EXPECT_FALSE(off.read());
}

// A second sensor on a claimed port warns once but is still built and reads. Destroying the first
// one releases the claim, so the third sensor on port 0 adds no warning even though the second is
// still alive.
TEST_F(DeviceTest, TwoSensorsOnOnePortBothRead) {
  auto first = std::make_unique<AnalogSensor>(0);
  const std::size_t before = warnings("Analog port 0 is already in use!");
  AnalogSensor second(0);
  EXPECT_EQ(warnings("Analog port 0 is already in use!"), before + 1);
  EXPECT_GE(first->read(), 511);
  first.reset();
  EXPECT_GE(second.read(), 511);
  AnalogSensor third(0);
  EXPECT_EQ(warnings("Analog port 0 is already in use!"), before + 1);
}

// Without a simulator the bridge reports ready, and every field of its reading is zero.
TEST_F(DeviceTest, BridgeWithoutSimulatorReadsZeros) {
  OdometryBridge bridge;
  bridge.reset();
  bridge.resetOrigin();
  bridge.update();
  EXPECT_TRUE(bridge.isReady());
  const auto reading = bridge.read();
  for (float field : {reading.x, reading.y, reading.heading, reading.vx, reading.vy, reading.wz}) {
    EXPECT_EQ(field, 0.0f);
  }
}

// Accel comes from the model. Gyro reads zero and the magnetometer reads (0, 0, 1), each within
// 0.1. SetUp does not reset accel, so the test puts it back to (0, 0, 9.81) afterwards for later
// tests.
TEST_F(DeviceTest, ImuServesModelChannelsAndZeroFirmwareValues) {
  hw().accel = {0.5f, -1.5f, 9.81f};
  IMU imu;
  float accel[3];
  float gyro[3];
  float mag[3];
  imu.read(accel, gyro, mag);
  const float expected[9] = {0.5f, -1.5f, 9.81f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  const float* read[9] = {&accel[0], &accel[1], &accel[2], &gyro[0], &gyro[1],
                          &gyro[2],  &mag[0],   &mag[1],   &mag[2]};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(*read[i], expected[i], 0.1f) << i;
  hw().accel = {0.0f, 0.0f, 9.81f};

  // Heading, linear acceleration and integrated velocity read zero even though the arrays started
  // at 1, and waitUntilReady(0) returns true without waiting.
  EXPECT_EQ(imu.getHeading(), 0.0f);
  imu.resetIntegratedVelocity();
  float zeroed[3] = {1.0f, 1.0f, 1.0f};
  imu.getLinearAcceleration(zeroed);
  EXPECT_EQ(zeroed[0] + zeroed[1] + zeroed[2], 0.0f);
  float velocity[3] = {1.0f, 1.0f, 1.0f};
  imu.getIntegratedVelocity(velocity);
  EXPECT_EQ(std::abs(velocity[0]) + std::abs(velocity[1]) + std::abs(velocity[2]), 0.0f);
  EXPECT_TRUE(imu.waitUntilReady(0));
}

TEST_F(DeviceTest, ImuRefusesNullArraysWithoutWriting) {
  IMU imu;
  float a[3] = {7.0f, 7.0f, 7.0f};
  float b[3] = {7.0f, 7.0f, 7.0f};
  // Returns the runtime_error text, or "no error" when nothing is thrown, so a call that should
  // throw and does not fails the comparison.
  const auto message = [](auto call) -> std::string {
    try {
      call();
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no error";
  };
  const std::string read_text = "IMU read failed! One or more output pointers are null.";
  EXPECT_EQ(message([&] { imu.read(nullptr, a, b); }), read_text);
  EXPECT_EQ(message([&] { imu.read(a, nullptr, b); }), read_text);
  EXPECT_EQ(message([&] { imu.read(a, b, nullptr); }), read_text);
  EXPECT_EQ(message([&] { imu.getAngularVelocity(nullptr); }),
            "IMU getAngularVelocity failed! Output pointer is null.");
  EXPECT_EQ(message([&] { imu.getLinearAcceleration(nullptr); }),
            "IMU getLinearAcceleration failed! Output pointer is null.");
  EXPECT_EQ(message([&] { imu.getIntegratedVelocity(nullptr); }),
            "IMU getIntegratedVelocity failed! Output pointer is null.");
  // a and b still hold 7 after every refused call, so each null check comes before any output is
  // written.
  for (float value : a) EXPECT_EQ(value, 7.0f);
  for (float value : b) EXPECT_EQ(value, 7.0f);
}

// A second live IMU logs one warning at warning level under the p.MPU9250 logger. Destroying the
// second while the first is still alive clears the flag, so the third IMU adds no warning.
TEST_F(DeviceTest, SecondLiveImuWarnsAndAnyDestructionClearsTheFlag) {
  const std::string warning = "IMU is already initialized!";
  const std::size_t before = warnings(warning);
  auto first = std::make_unique<IMU>();
  EXPECT_EQ(warnings(warning), before);
  auto second = std::make_unique<IMU>();
  const auto lines = logLines(warning);
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_NE(lines.back().find("| warning  | p.MPU9250 "), std::string::npos) << lines.back();
  second.reset();
  IMU third;
  EXPECT_EQ(warnings(warning), before + 1);
}

// calibrate logs one info-level line under p.MPU9250 and leaves the accel and magnetometer
// readings as they were.
TEST_F(DeviceTest, CalibrateLogsOneInfoLineAndChangesNoReading) {
  IMU imu;
  const std::string text = "[IMU Mock] Calibration complete (simulated).";
  const std::size_t before = warnings(text);
  imu.calibrate();
  const auto lines = logLines(text);
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_NE(lines.back().find("| info     | p.MPU9250 "), std::string::npos) << lines.back();
  float accel[3];
  float gyro[3];
  float mag[3];
  imu.read(accel, gyro, mag);
  EXPECT_NEAR(accel[2], 9.81f, 0.1f);
  EXPECT_NEAR(mag[2], 1.0f, 0.1f);
}

}  // namespace
