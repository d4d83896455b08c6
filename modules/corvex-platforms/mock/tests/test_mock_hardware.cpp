/*
 * Checks the MockHardware model with no simulator attached: its initial values, the Gaussian noise
 * on the IMU channels and analog readings, the clamping and bounds checks on ports and bits, and
 * how motor, velocity and servo commands land in per-port slots. Each test builds its own
 * MockHardware and reads or writes its public fields directly, so no test depends on another's
 * state. The one exception is instance(), which is process-wide. Parameterised suites feed
 * member-function pointers or command structs through a single test body.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "corvex/platforms/mock/MockHardware.hpp"

namespace {

using namespace corvex::platforms::mock;

TEST(MockHardwareTest, FreshModelHoldsTheInitialValues) {
  MockHardware hw;
  for (const MockMotorState& slot : hw.motors) {
    EXPECT_EQ(slot.mode, STOP);
    EXPECT_EQ(slot.value, 0u);
    EXPECT_EQ(slot.position, 0.0f);
    EXPECT_EQ(slot.bemf, 0.0f);
  }
  for (const MockServoState& slot : hw.servos) {
    EXPECT_EQ(slot.mode, DISABLED);
    EXPECT_EQ(slot.position, 1500);
  }
  for (std::uint16_t value : hw.analog) EXPECT_EQ(value, 512);
  EXPECT_EQ(hw.digital, 0);
  EXPECT_EQ(hw.noise.mean(), 0.0f);
  EXPECT_EQ(hw.noise.stddev(), 0.01f);
  EXPECT_EQ(hw.accel, (std::array<float, 3>{0.0f, 0.0f, 9.81f}));
  EXPECT_EQ(hw.gyro, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(hw.mag, (std::array<float, 3>{0.0f, 0.0f, 1.0f}));
  EXPECT_FALSE(hw.hasSimulator());
  EXPECT_FALSE(hw.auto_advance);
  EXPECT_TRUE(static_cast<bool>(hw.clock));
  EXPECT_EQ(hw.last_advance_time, 0.0);
  EXPECT_EQ(hw.max_step, 0.05f);
  EXPECT_TRUE(hw.ensureInitialized());
}

// The counting clock exposes any call that consults it. With auto_advance on but no simulator,
// none of the advancing calls read the clock, so clock_calls and last_advance_time both stay at 0.
// Pose and yaw rate then read as zero.
TEST(MockHardwareTest, WithoutSimulatorEverySimulatorPathIsSkipped) {
  MockHardware hw;
  int clock_calls = 0;
  hw.auto_advance = true;
  hw.clock = [&clock_calls] { return ++clock_calls * 1.0; };
  hw.advanceSimulation();
  hw.getGyroZ();
  hw.readAnalog(0);
  hw.resetOdometryOrigin();
  EXPECT_EQ(clock_calls, 0);
  EXPECT_EQ(hw.last_advance_time, 0.0);
  const SimPose pose = hw.getOdometryPose();
  EXPECT_EQ(pose.x, 0.0f);
  EXPECT_EQ(pose.y, 0.0f);
  EXPECT_EQ(pose.heading, 0.0f);
  EXPECT_EQ(hw.getYawRate(), 0.0f);
}

// One IMU channel. name labels the test instance, read is the getter to call through a member
// pointer, and stored is the value the noise should centre on.
struct Channel {
  const char* name;
  float (MockHardware::*read)();
  float stored;
};

class NoisyChannelTest : public ::testing::TestWithParam<Channel> {};

TEST_P(NoisyChannelTest, AddsGaussianNoiseOfStandardDeviationOneHundredth) {
  MockHardware hw;
  constexpr int kSamples = 20000;
  double sum = 0.0;
  double sum_sq = 0.0;
  // Starting from NaN means the first sample can never count as a repeat, since NaN compares
  // unequal to every value.
  float previous = std::numeric_limits<float>::quiet_NaN();
  int repeats = 0;
  for (int i = 0; i < kSamples; ++i) {
    const float sample = (hw.*GetParam().read)();
    // Two equal consecutive floats suggest the noise was not redrawn on that call. Allowing fewer
    // than 10 in 20000 samples leaves room for chance coincidences.
    if (sample == previous) ++repeats;
    previous = sample;
    sum += sample;
    sum_sq += static_cast<double>(sample) * sample;
  }
  const double mean = sum / kSamples;
  // Population spread, computed as sqrt(E[x²] − mean²) in double. At a stored value of 9.81, the
  // variance of 1e-4 is tiny next to 96.2, and float accumulation would lose it.
  const double spread = std::sqrt(sum_sq / kSamples - mean * mean);
  // The mean's own standard error is 0.01 / sqrt(20000), about 7e-5.
  EXPECT_NEAR(mean, GetParam().stored, 5e-4);
  // The spread must be 0.01 within 10 percent, matching the model's default stddev.
  EXPECT_NEAR(spread, 0.01, 1e-3);
  EXPECT_LT(repeats, 10);
}

// The name generator returns Channel::name, so instances are labelled AccelX through MagZ rather
// than by index.
INSTANTIATE_TEST_SUITE_P(Channels, NoisyChannelTest,
                         ::testing::Values(Channel{"AccelX", &MockHardware::getAccelX, 0.0f},
                                           Channel{"AccelY", &MockHardware::getAccelY, 0.0f},
                                           Channel{"AccelZ", &MockHardware::getAccelZ, 9.81f},
                                           Channel{"GyroX", &MockHardware::getGyroX, 0.0f},
                                           Channel{"GyroY", &MockHardware::getGyroY, 0.0f},
                                           Channel{"GyroZ", &MockHardware::getGyroZ, 0.0f},
                                           Channel{"MagX", &MockHardware::getMagX, 0.0f},
                                           Channel{"MagY", &MockHardware::getMagY, 0.0f},
                                           Channel{"MagZ", &MockHardware::getMagZ, 1.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MockHardwareTest, ChannelsServeTheirStoredValues) {
  MockHardware hw;
  hw.accel = {1.0f, 2.0f, 3.0f};
  hw.gyro = {-4.0f, 5.0f, -6.0f};
  hw.mag = {7.0f, -8.0f, 9.0f};
  const float read[9] = {hw.getAccelX(), hw.getAccelY(), hw.getAccelZ(),
                         hw.getGyroX(),  hw.getGyroY(),  hw.getGyroZ(),
                         hw.getMagX(),   hw.getMagY(),   hw.getMagZ()};
  const float stored[9] = {1.0f, 2.0f, 3.0f, -4.0f, 5.0f, -6.0f, 7.0f, -8.0f, 9.0f};
  // A tolerance of 0.1 is ten standard deviations of the default noise, so this checks which
  // stored value each getter serves, not the noise itself.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(read[i], stored[i], 0.1f) << i;
}

// Readings of a stored value, with the model's noise widened so that the factor 10 shows.
std::map<int, int> analogHistogram(std::uint16_t stored, float noise_stddev, int samples) {
  MockHardware hw;
  hw.analog[2] = stored;
  hw.noise = std::normal_distribution<float>(0.0f, noise_stddev);
  std::map<int, int> counts;
  // The map is keyed by reading value and kept sorted, so begin() and rbegin() give the smallest
  // and largest readings seen.
  for (int i = 0; i < samples; ++i) ++counts[hw.readAnalog(2)];
  return counts;
}

// Stored 512 with model noise 0.01 gives readings of 512 plus noise ten times wider, truncated.
// Negative noise lands on 511 and positive noise on 512, so only those two keys appear, each more
// than a quarter of 4000.
TEST(MockHardwareAnalogTest, DefaultReadingIs511Or512) {
  const auto counts = analogHistogram(512, 0.01f, 4000);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_GT(counts.at(511), 1000);
  EXPECT_GT(counts.at(512), 1000);
}

// With model noise 1.0 the readings spread by about 10 counts around 500. Each histogram key is
// weighted by its count n to get the mean and spread.
TEST(MockHardwareAnalogTest, NoiseIsTenTimesTheModelNoise) {
  const int samples = 20000;
  const auto counts = analogHistogram(500, 1.0f, samples);
  double sum = 0.0;
  double sum_sq = 0.0;
  for (const auto& [value, n] : counts) {
    sum += static_cast<double>(value) * n;
    sum_sq += static_cast<double>(value) * value * n;
  }
  const double mean = sum / samples;
  // Truncation moves the mean half a count down.
  EXPECT_NEAR(mean, 499.5, 0.5);
  EXPECT_NEAR(std::sqrt(sum_sq / samples - mean * mean), 10.0, 1.0);
}

// At stored 0 with a spread of 10 counts, about half the draws fall below zero. Clamping piles
// them on 0, so more than 900 of 2000 land there and nothing lies below. The same holds at 1023
// from above.
TEST(MockHardwareAnalogTest, ReadingIsClampedToTenBits) {
  const auto low = analogHistogram(0, 1.0f, 2000);
  EXPECT_EQ(low.begin()->first, 0);
  EXPECT_GT(low.at(0), 900);
  const auto high = analogHistogram(1023, 1.0f, 2000);
  EXPECT_EQ(high.rbegin()->first, 1023);
  EXPECT_GT(high.at(1023), 900);
  // A stored value above the 10-bit range still reads at most 1023.
  EXPECT_EQ(analogHistogram(60000, 0.01f, 50), (std::map<int, int>{{1023, 50}}));
}

// Analog ports from 6, digital bits from 16 and motor ports from 4 are out of range. Reads on them
// return zero or false, and the setters write nothing. This is checked afterwards by every motor
// and servo slot still holding its default.
TEST(MockHardwareTest, OutOfRangePortsReadZeroAndChangeNothing) {
  MockHardware hw;
  for (std::uint8_t port : {6, 7, 200, 255}) EXPECT_EQ(hw.readAnalog(port), 0);
  hw.digital = 0xFFFF;
  for (std::uint8_t bit : {16, 17, 255}) EXPECT_FALSE(hw.readDigital(bit));
  for (std::uint8_t port : {4, 5, 255}) {
    EXPECT_EQ(hw.getMotorBemf(port), 0.0f);
    EXPECT_EQ(hw.getMotorPosition(port), 0);
    hw.setMotor(port, FORWARD, 400);
    hw.setMotorVelocity(port, -300);
    hw.setServo(port, ENABLED, 90);
  }
  for (const MockMotorState& slot : hw.motors) {
    EXPECT_EQ(slot.mode, STOP);
    EXPECT_EQ(slot.value, 0u);
  }
  for (const MockServoState& slot : hw.servos) {
    EXPECT_EQ(slot.mode, DISABLED);
    EXPECT_EQ(slot.position, 1500);
  }
}

TEST(MockHardwareTest, DigitalReadsOneBitOfTheMask) {
  MockHardware hw;
  // The mask sets bits 0, 2, 5 and 15, and the expected table mirrors that. The unary plus prints
  // the uint8_t bit as a number rather than a character.
  hw.digital = 0b1000'0000'0010'0101;
  const bool expected[16] = {true,  false, true,  false, false, true,  false, false,
                             false, false, false, false, false, false, false, true};
  for (std::uint8_t bit = 0; bit < 16; ++bit) EXPECT_EQ(hw.readDigital(bit), expected[bit]) << +bit;
}

// A setMotor argument set. The slot should hold mode and value exactly as given.
struct MotorCommand {
  std::uint8_t port;
  std::uint8_t mode;
  std::uint32_t value;
};

class MotorCommandTest : public ::testing::TestWithParam<MotorCommand> {};

// The slot keeps the command as given, an unnamed mode byte included; other slots stay.
TEST_P(MotorCommandTest, StoresModeAndValueInItsSlotOnly) {
  MockHardware hw;
  const MotorCommand& command = GetParam();
  hw.setMotor(command.port, command.mode, command.value);
  for (std::uint8_t port = 0; port < 4; ++port) {
    const MockMotorState& slot = hw.motors[port];
    const bool addressed = port == command.port;
    // Wrapping STOP in std::uint8_t gives the ternary the same type as the mode byte.
    EXPECT_EQ(slot.mode, addressed ? command.mode : std::uint8_t{STOP}) << +port;
    EXPECT_EQ(slot.value, addressed ? command.value : 0u) << +port;
  }
}

// Mode 7 is an unnamed value and 0xFFFFFFFF is the largest value. Both must be stored unchanged.
INSTANTIATE_TEST_SUITE_P(Commands, MotorCommandTest,
                         ::testing::Values(MotorCommand{1, REVERSE, 200},
                                           MotorCommand{0, FORWARD, 400},
                                           MotorCommand{3, STOP, 0},
                                           MotorCommand{2, 7, 123},
                                           MotorCommand{3, FORWARD, 0xFFFFFFFFu}));

// A signed velocity and the mode and magnitude it should leave in the slot.
struct VelocityCommand {
  std::int32_t velocity;
  std::uint8_t mode;
  std::uint32_t value;
};

class VelocityCommandTest : public ::testing::TestWithParam<VelocityCommand> {};

TEST_P(VelocityCommandTest, StoresDirectionAndMagnitude) {
  MockHardware hw;
  hw.setMotorVelocity(2, GetParam().velocity);
  EXPECT_EQ(hw.motors[2].mode, GetParam().mode);
  EXPECT_EQ(hw.motors[2].value, GetParam().value);
}

// The magnitude of INT32_MIN, 2147483648, fits only in uint32_t, so the model must form it without
// overflowing int32.
INSTANTIATE_TEST_SUITE_P(
    Velocities, VelocityCommandTest,
    ::testing::Values(VelocityCommand{-300, REVERSE, 300}, VelocityCommand{300, FORWARD, 300},
                      VelocityCommand{0, STOP, 0},
                      VelocityCommand{std::numeric_limits<std::int32_t>::max(), FORWARD,
                                      2147483647u},
                      VelocityCommand{std::numeric_limits<std::int32_t>::min(), REVERSE,
                                      2147483648u}));

TEST(MockHardwareTest, ServoCommandStoresModeAndPosition) {
  MockHardware hw;
  // The servo position is stored as given even near the uint16 top. Neighbouring servo 1 keeps its
  // defaults.
  hw.setServo(2, FULLY_DISABLED, 65531);
  EXPECT_EQ(hw.servos[2].mode, FULLY_DISABLED);
  EXPECT_EQ(hw.servos[2].position, 65531);
  EXPECT_EQ(hw.servos[1].mode, DISABLED);
  EXPECT_EQ(hw.servos[1].position, 1500);
}

struct StoredPosition {
  float stored;
  std::int32_t read;
};

class StoredPositionTest : public ::testing::TestWithParam<StoredPosition> {};

// getMotorPosition rounds the stored float to the nearest integer, with halves away from zero, and
// saturates at the int32 limits. For example, 2.5 reads 3 and −2.5 reads −3. getMotorBemf returns
// the stored float unchanged.
TEST_P(StoredPositionTest, RoundsHalvesAwayFromZero) {
  MockHardware hw;
  hw.motors[3].position = GetParam().stored;
  hw.motors[3].bemf = GetParam().stored;
  EXPECT_EQ(hw.getMotorPosition(3), GetParam().read);
  EXPECT_EQ(hw.getMotorBemf(3), GetParam().stored);
}

// The lower limit is written as −2147483647 − 1 because the literal 2147483648 is not an int.
INSTANTIATE_TEST_SUITE_P(Positions, StoredPositionTest,
                         ::testing::Values(StoredPosition{2.5f, 3}, StoredPosition{-2.5f, -3},
                                           StoredPosition{2.4f, 2}, StoredPosition{-0.4f, 0},
                                           StoredPosition{1e6f, 1000000},
                                           // Saturated, not wrapped to -1294967296.
                                           StoredPosition{3e9f, 2147483647},
                                           StoredPosition{-3e9f, -2147483647 - 1}));

// instance() returns the same object on every call.
TEST(MockHardwareTest, InstanceIsOneModel) {
  EXPECT_EQ(&MockHardware::instance(), &MockHardware::instance());
}

// secondsSinceFirstCall starts at or above zero and never decreases across 1000 back-to-back
// calls.
TEST(SecondsSinceFirstCallTest, NeverGoesBack) {
  const double first = secondsSinceFirstCall();
  EXPECT_GE(first, 0.0);
  double previous = first;
  for (int i = 0; i < 1000; ++i) {
    const double now = secondsSinceFirstCall();
    EXPECT_GE(now, previous);
    previous = now;
  }
}

}  // namespace
