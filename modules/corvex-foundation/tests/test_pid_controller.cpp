/*
 * Exact tests of PidController and FeedforwardController. Each parameterised case feeds a fixed
 * sequence of (error, dt) steps and checks output, integral and filtered derivative after every
 * step. Other tests cover gain changes, reset and NaN inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvex/foundation/FeedforwardController.hpp"
#include "corvex/foundation/PidController.hpp"

using corvex::foundation::Feedforward;
using corvex::foundation::FeedforwardController;
using corvex::foundation::PidConfig;
using corvex::foundation::PidController;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected values after one update: the returned output, then the integral and derivative
// accessors.
struct Step {
  double error;
  double dt;
  double output;
  double integral;
  double derivative;
};

struct PidCase {
  const char* name;
  PidConfig config;
  std::vector<Step> steps;
};

// Other fields keep PidConfig's defaults: integral limit 10, deadband 0.01 and output bounds of
// ±10.
PidConfig config(double kp, double ki, double kd, double alpha) {
  PidConfig c;
  c.kp = kp;
  c.ki = ki;
  c.kd = kd;
  c.derivative_lpf_alpha = alpha;
  return c;
}

// Filter weight 0 keeps the derivative at 0, so only the proportional and integral terms reach the
// bounds.
PidConfig outputBounds(double lo, double hi) {
  PidConfig c;
  c.output_min = lo;
  c.output_max = hi;
  c.derivative_lpf_alpha = 0.0;
  return c;
}

class PidSequence : public ::testing::TestWithParam<PidCase> {};

// Exact comparisons: the step order is fixed, so each result is one particular double.
TEST_P(PidSequence, FollowsTheStepsExactly) {
  const PidCase& c = GetParam();
  PidController pid(c.config);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(pid.update(s.error, s.dt), s.output);
    EXPECT_EQ(pid.integral(), s.integral);
    EXPECT_EQ(pid.derivative(), s.derivative);
  }
}

// Worked example with kp 2, ki 1, kd 0.5 and alpha 0.5. Step 1 gives 2 + 0.5 + 0 = 2.5. In step 2
// the derivative is (0.5 - 1) / 0.5 · 0.5 = -0.5, so the output is 1 + 0.75 - 0.25 = 1.5. The dt 0
// step returns 0 and leaves prev_error at 0.5. Step 4 lies inside the deadband: the derivative is
// -0.505 - 0.25 = -0.755 and the output -0.01 + 0.75 - 0.3775 = 0.3625.
INSTANTIATE_TEST_SUITE_P(
    Cases, PidSequence,
    ::testing::Values(
        PidCase{"worked_example", config(2, 1, 0.5, 0.5),
                {{1.0, 0.5, 2.5, 0.5, 0.0},
                 {0.5, 0.5, 1.5, 0.75, -0.5},
                 {0.5, 0.0, 0.0, 0.75, -0.5},
                 {-0.005, 0.5, 0.3625, 0.75, -0.755}}},
        PidCase{"clamps_output_and_integral", PidConfig{}, {{100.0, 1.0, 10.0, 10.0, 0.0}}},
        PidCase{"negative_clamps", PidConfig{}, {{-100.0, 1.0, -10.0, -10.0, 0.0}}},
        // dt <= 0 keeps the controller in its first state: the next real step has no derivative.
        PidCase{"non_positive_dt_keeps_first_state", config(1, 0, 1, 1.0),
                {{5.0, 0.0, 0.0, 0.0, 0.0},
                 {5.0, -1.0, 0.0, 0.0, 0.0},
                 {2.0, 1.0, 2.0, 2.0, 0.0}}},
        PidCase{"error_equal_to_deadband_does_not_integrate", config(1, 1, 0, 0.0),
                {{0.01, 1.0, 0.01, 0.0, 0.0}, {-0.01, 1.0, -0.01, 0.0, 0.0}}},
        PidCase{"alpha_one_is_difference_quotient", config(0, 0, 1, 1.0),
                {{1.0, 0.5, 0.0, 0.5, 0.0}, {2.0, 0.5, 2.0, 1.5, 2.0}}},
        PidCase{"alpha_above_one_acts_as_one", config(0, 0, 1, 1.5),
                {{1.0, 0.5, 0.0, 0.5, 0.0}, {2.0, 0.5, 2.0, 1.5, 2.0}}},
        PidCase{"alpha_zero_keeps_previous", config(0, 0, 1, 0.0),
                {{1.0, 0.5, 0.0, 0.5, 0.0}, {2.0, 0.5, 0.0, 1.5, 0.0}}},
        PidCase{"alpha_below_zero_acts_as_zero", config(0, 0, 1, -0.5),
                {{1.0, 0.5, 0.0, 0.5, 0.0}, {2.0, 0.5, 0.0, 1.5, 0.0}}},
        // Inverted bounds: above the upper bound gives upper, everything else the lower bound.
        PidCase{"inverted_output_bounds", outputBounds(5.0, -5.0),
                {{1.0, 1.0, -5.0, 1.0, 0.0}, {-10.0, 1.0, 5.0, -9.0, 0.0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// After set_gains(3, 0, 0) the integral and derivative stay as they were; the next step is just 3
// · 1.0.
TEST(PidController, SetGainsKeepsStateAndResetClearsIt) {
  PidController pid(config(2, 1, 0.5, 0.5));
  pid.update(1.0, 0.5);
  pid.update(0.5, 0.5);
  pid.set_gains(3, 0, 0);
  EXPECT_EQ(pid.integral(), 0.75);
  EXPECT_EQ(pid.derivative(), -0.5);
  EXPECT_EQ(pid.update(1.0, 0.5), 3.0);

  pid.reset();
  EXPECT_EQ(pid.integral(), 0.0);
  EXPECT_EQ(pid.derivative(), 0.0);
  pid.set_gains(0, 0, 1);
  // First step after reset: no derivative term even with a large jump in error.
  EXPECT_EQ(pid.update(100.0, 0.1), 0.0);
  EXPECT_EQ(pid.derivative(), 0.0);
}

TEST(PidController, NaNPaths) {
  {
    // NaN dt runs the step: integral and (after the first step) derivative become NaN.
    PidController pid(PidConfig{});
    pid.update(1.0, 1.0);
    // NaN <= 0 is false, so the step runs: 1 · NaN makes the integral NaN, 0 / NaN makes the
    // derivative NaN, and the clamps let NaN through.
    EXPECT_TRUE(std::isnan(pid.update(1.0, kNaN)));
    EXPECT_TRUE(std::isnan(pid.integral()));
    EXPECT_TRUE(std::isnan(pid.derivative()));
  }
  {
    // A NaN error passes the output clamp and poisons the next derivative through prev_error.
    PidController pid(PidConfig{});
    // fabs(NaN) > deadband is false, so the integral stays 0, while kp · NaN makes the output NaN.
    EXPECT_TRUE(std::isnan(pid.update(kNaN, 1.0)));
    EXPECT_EQ(pid.integral(), 0.0);
    pid.update(1.0, 1.0);
    // prev_error_ was NaN, so (1 - NaN) / 1 is NaN and stays in the filter until reset.
    EXPECT_TRUE(std::isnan(pid.derivative()));
    pid.reset();
    EXPECT_EQ(pid.derivative(), 0.0);
  }
  {
    // A NaN filter weight is used as it is.
    PidController pid(config(0, 0, 1, kNaN));
    pid.update(1.0, 1.0);
    // The alpha clamp returns NaN unchanged, so the filtered derivative becomes NaN.
    EXPECT_TRUE(std::isnan(pid.update(2.0, 1.0)));
  }
}

struct FeedforwardCase {
  double velocity;
  double acceleration;
  double expected;
};

class FeedforwardTable : public ::testing::TestWithParam<FeedforwardCase> {};

TEST_P(FeedforwardTable, Calculates) {
  // Fields in order: kS 0.5, kV 2, kA 0.25.
  const FeedforwardController controller(Feedforward{0.5, 2.0, 0.25});
  const auto& c = GetParam();
  EXPECT_EQ(controller.calculate(c.velocity, c.acceleration), c.expected);
}

// For 1: 0.5 + 2 = 2.5. For -1 with 4: -0.5 - 2 + 1 = -1.5. Both 0 and -0.0 compare equal to 0.0,
// so only 0.25 · 4 = 1 remains.
INSTANTIATE_TEST_SUITE_P(Cases, FeedforwardTable,
                         ::testing::Values(FeedforwardCase{1.0, 0.0, 2.5},
                                           FeedforwardCase{-1.0, 4.0, -1.5},
                                           FeedforwardCase{0.0, 4.0, 1.0},
                                           FeedforwardCase{-0.0, 4.0, 1.0}));

TEST(FeedforwardController, NaNVelocityGetsTheStaticTerm) {
  const FeedforwardController controller(Feedforward{0.5, 2.0, 0.25});
  // NaN differs from 0.0, so the static term is added and the NaN stays.
  EXPECT_TRUE(std::isnan(controller.calculate(kNaN, 0.0)));
}

}  // namespace
