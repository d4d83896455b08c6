/*
 * Checks the text of each foundation record's to_string and, through ChassisVelocity's vx, how
 * single numbers are written by a default stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "corvex/foundation/ToString.hpp"

namespace cf = corvex::foundation;

namespace {

struct NumberCase {
  double value;
  const char* text;
};

class NumberFormatting : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberFormatting, WritesLikeADefaultStream) {
  const auto& c = GetParam();
  // Only vx varies; vy and wz stay 0 and print as "0".
  EXPECT_EQ(cf::to_string(cf::ChassisVelocity{c.value, 0.0, 0.0}),
            std::string("ChassisVelocity(vx=") + c.text + ", vy=0, wz=0)");
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberFormatting,
                         ::testing::Values(NumberCase{0.0, "0"}, NumberCase{-0.0, "-0"},
                                           NumberCase{1.5, "1.5"}, NumberCase{1e-7, "1e-07"},
                                           NumberCase{0.0001, "0.0001"},
                                           NumberCase{0.00001234, "1.234e-05"},
                                           NumberCase{123456.0, "123456"},
                                           NumberCase{1234567.0, "1.23457e+06"},
                                           NumberCase{1e100, "1e+100"},
                                           NumberCase{-10.0, "-10"},
                                           NumberCase{0.004363323129985824, "0.00436332"},
                                           NumberCase{2.0 / 3.0, "0.666667"},
                                           NumberCase{999999.5, "1e+06"}));

TEST(ToString, Records) {
  // Shows the default field values of PidConfig.
  EXPECT_EQ(cf::to_string(cf::PidConfig{}),
            "PidConfig(kp=1, ki=0, kd=0, integral_max=10, integral_deadband=0.01, "
            "derivative_lpf_alpha=0.1, output_min=-10, output_max=10)");
  EXPECT_EQ(cf::to_string(cf::MotorCalibration{}),
            "MotorCalibration(ticks_to_rad=0.00436332, vel_lpf_alpha=0.5)");
  EXPECT_EQ(cf::to_string(cf::PidGains{}), "PidGains(kp=1, ki=0, kd=0)");
  EXPECT_EQ(cf::to_string(cf::Feedforward{0.5, 2, 0.25}), "Feedforward(kS=0.5, kV=2, kA=0.25)");
  EXPECT_EQ(cf::to_string(cf::ChassisVelocity{1.5, -0.25, 1e-7}),
            "ChassisVelocity(vx=1.5, vy=-0.25, wz=1e-07)");
  EXPECT_EQ(cf::to_string(cf::Pose{}), "Pose(position=[0, 0, 0], heading=0)");

  cf::Pose pose;
  pose.position = {1.5f, -2.25f, 0.0f};
  // M_PI / 2 rounded to float is about 1.5707964, which prints as 1.5708.
  pose.heading = static_cast<float>(M_PI / 2);
  EXPECT_EQ(cf::to_string(pose), "Pose(position=[1.5, -2.25, 0], heading=1.5708)");
  // Float fields are widened first; 0.1f still shows as 0.1 at six digits.
  pose.heading = 0.1f;
  EXPECT_EQ(cf::to_string(pose), "Pose(position=[1.5, -2.25, 0], heading=0.1)");
}

}  // namespace
