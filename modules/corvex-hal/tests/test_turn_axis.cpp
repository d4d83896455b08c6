/*
 * Checks how turn-axis text becomes a mode and sign, and how an IMU uses them for its yaw rate.
 * The first suite lists accepted spellings, and the second suite checks that rejected text is
 * quoted unchanged in the std::invalid_argument message. A scripted gyroscope with three distinct
 * components lets each axis setting be traced to one exact value and sign. The plain tests then
 * cover three more cases: the IMU's default state, a rejected text leaving the previous setting in
 * place, and a mode value outside the enum reading as world_z.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "corvex/hal/imu/IMU.hpp"

namespace {

using corvex::hal::imu::IMU;
using corvex::hal::imu::parseTurnAxis;
using corvex::hal::imu::TurnAxisMode;

// One spelling that must parse, with the mode and sign it must produce; the signs are exactly
// ±1.0f, so EXPECT_EQ on floats is exact.
struct AcceptedCase {
  const char* text;
  TurnAxisMode mode;
  float sign;
};

class AcceptedTurnAxisTest : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedTurnAxisTest, ParsesModeAndSign) {
  const auto axis = parseTurnAxis(GetParam().text);
  EXPECT_EQ(axis.mode, GetParam().mode);
  EXPECT_EQ(axis.sign, GetParam().sign);
}

// The table shows the accepted forms: letters in any case, and words split by '_', '-' or a space.
// One leading '-' flips the sign, and "yaw" and "heading" mean world_z. A single letter names a
// body axis, and "" and "-" alone mean world_z with +1 and -1.
INSTANTIATE_TEST_SUITE_P(
    Spellings, AcceptedTurnAxisTest,
    ::testing::Values(AcceptedCase{"", TurnAxisMode::WORLD_Z, 1.0f},
                      AcceptedCase{"-", TurnAxisMode::WORLD_Z, -1.0f},
                      AcceptedCase{"world_z", TurnAxisMode::WORLD_Z, 1.0f},
                      AcceptedCase{"-world_z", TurnAxisMode::WORLD_Z, -1.0f},
                      AcceptedCase{"World Z", TurnAxisMode::WORLD_Z, 1.0f},
                      AcceptedCase{"WORLD-Z", TurnAxisMode::WORLD_Z, 1.0f},
                      AcceptedCase{"yaw", TurnAxisMode::WORLD_Z, 1.0f},
                      AcceptedCase{"Yaw", TurnAxisMode::WORLD_Z, 1.0f},
                      AcceptedCase{"-yaw", TurnAxisMode::WORLD_Z, -1.0f},
                      AcceptedCase{"heading", TurnAxisMode::WORLD_Z, 1.0f},
                      AcceptedCase{"HEADING", TurnAxisMode::WORLD_Z, 1.0f},
                      AcceptedCase{"body_x", TurnAxisMode::BODY_X, 1.0f},
                      AcceptedCase{"Body-X", TurnAxisMode::BODY_X, 1.0f},
                      AcceptedCase{"BODY X", TurnAxisMode::BODY_X, 1.0f},
                      AcceptedCase{"x", TurnAxisMode::BODY_X, 1.0f},
                      AcceptedCase{"X", TurnAxisMode::BODY_X, 1.0f},
                      AcceptedCase{"-body_x", TurnAxisMode::BODY_X, -1.0f},
                      AcceptedCase{"body_y", TurnAxisMode::BODY_Y, 1.0f},
                      AcceptedCase{"y", TurnAxisMode::BODY_Y, 1.0f},
                      AcceptedCase{"-Body Y", TurnAxisMode::BODY_Y, -1.0f},
                      AcceptedCase{"body_z", TurnAxisMode::BODY_Z, 1.0f},
                      AcceptedCase{"z", TurnAxisMode::BODY_Z, 1.0f},
                      AcceptedCase{"-z", TurnAxisMode::BODY_Z, -1.0f},
                      AcceptedCase{"-BODY-Z", TurnAxisMode::BODY_Z, -1.0f}));

class RejectedTurnAxisTest : public ::testing::TestWithParam<const char*> {};

// The message must carry the text byte for byte, so " z" appears with its leading space inside the
// quotes.
TEST_P(RejectedTurnAxisTest, QuotesTheTextUnchanged) {
  const std::string text = GetParam();
  try {
    parseTurnAxis(text);
    // Reached only when nothing was thrown; a different exception type escapes the catch and also
    // fails the test.
    FAIL() << "accepted '" << text << "'";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()),
              "Invalid turn axis mode '" + text +
                  "'. Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z");
  }
}

// Only one leading '-' is a sign; no trimming; no partial words; non-ASCII bytes are kept.
INSTANTIATE_TEST_SUITE_P(Texts, RejectedTurnAxisTest,
                         ::testing::Values("--z", " z", "z ", "bodyx", "body", "world", "w",
                                           "x-", "-_", "_", "body__x", "z\n", "\tz", "ｚ",
                                           "-Body X ", "body_w"));

// Scripted gyroscope, so the selected component and its sign are exact.
class ScriptedImu : public IMU {
 public:
  // Each component differs in size and sign, so picking the wrong index or sign changes the
  // result, e.g. "body_y" gives -2.5 and "-body_y" gives 2.5.
  void getAngularVelocity(float* out) override {
    out[0] = 1.5f;
    out[1] = -2.5f;
    out[2] = 4.0f;
  }
};

struct YawRateCase {
  const char* text;
  const char* shown;
  float yaw_rate;
};

class YawRateAxisTest : public ::testing::TestWithParam<YawRateCase> {};

// The shown mode is the canonical name without sign ("-x" shows as "body_x"); the sign is visible
// only through getYawRate.
TEST_P(YawRateAxisTest, SelectsComponentAndSign) {
  ScriptedImu imu;
  imu.setYawRateAxisMode(GetParam().text);
  EXPECT_EQ(imu.getYawRateAxisMode(), GetParam().shown);
  EXPECT_EQ(imu.getYawRate(), GetParam().yaw_rate);
}

INSTANTIATE_TEST_SUITE_P(Modes, YawRateAxisTest,
                         ::testing::Values(YawRateCase{"", "world_z", 4.0f},
                                           YawRateCase{"-", "world_z", -4.0f},
                                           YawRateCase{"body_x", "body_x", 1.5f},
                                           YawRateCase{"-x", "body_x", -1.5f},
                                           YawRateCase{"body_y", "body_y", -2.5f},
                                           YawRateCase{"-body_y", "body_y", 2.5f},
                                           YawRateCase{"z", "body_z", 4.0f},
                                           YawRateCase{"-body_z", "body_z", -4.0f}));

TEST(YawRateAxisTest, NewImuUsesWorldZWithPositiveSign) {
  ScriptedImu imu;
  EXPECT_EQ(imu.turn_axis_mode, TurnAxisMode::WORLD_Z);
  EXPECT_EQ(imu.turn_axis_sign, 1.0f);
  EXPECT_EQ(imu.getYawRateAxisMode(), "world_z");
  EXPECT_EQ(imu.getYawRate(), 4.0f);
}

// A non-default mode and sign are set first, so falling back to the world_z default on failure
// would be visible.
TEST(YawRateAxisTest, RejectedTextKeepsModeAndSign) {
  ScriptedImu imu;
  imu.setYawRateAxisMode("-body_x");
  EXPECT_THROW(imu.setYawRateAxisMode("bodyx"), std::invalid_argument);
  EXPECT_EQ(imu.turn_axis_mode, TurnAxisMode::BODY_X);
  EXPECT_EQ(imu.turn_axis_sign, -1.0f);
}

// Fields written by another module could hold any value; it reads as world_z.
TEST(YawRateAxisTest, UnknownModeValueReadsAsWorldZ) {
  ScriptedImu imu;
  imu.turn_axis_mode = static_cast<TurnAxisMode>(7);
  EXPECT_EQ(imu.getYawRateAxisMode(), "world_z");
  EXPECT_EQ(imu.getYawRate(), 4.0f);
}

}  // namespace
