/*
 * Checks that the simulator's heading wrap matches the plain subtract-2π loops wherever those
 * loops end. It also checks that the wrap still ends, and stays in [-π, π] or NaN, for huge,
 * infinite and NaN headings and time steps. Thousands of seeded random worlds, footprints, poses,
 * configs and motor commands then drive buildWalls, simulateSegment, wallContact, castRay,
 * isOnLine and Simulator::step, which must not hang, crash or return out-of-range results.
 * StderrSilenced swallows the pass-limit lines these runs print. Chaos supplies values skewed
 * toward NaN, infinities, zero, denormals and 1e30.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "SimTestSupport.hpp"

namespace {

using namespace sim_test;

// Pass-limit lines go to standard error; released also when an assertion leaves early.
class StderrSilenced {
 public:
  // Capture starts here and the captured text is thrown away in the destructor, so nothing printed
  // in between reaches the console.
  StderrSilenced() { ::testing::internal::CaptureStderr(); }
  ~StderrSilenced() { ::testing::internal::GetCapturedStderr(); }
};

// NaN is accepted because a NaN heading cannot be wrapped; otherwise the range is closed, since
// the loops leave exactly ±kPi as they are.
bool headingWrapped(float h) { return std::isnan(h) || (h >= -kPi && h <= kPi); }

// Bit for bit, so that a pose holding NaN equals itself.
bool identical(const SimPose& a, const SimPose& b) { return std::memcmp(&a, &b, sizeof(SimPose)) == 0; }

// The plain wrap loops, which the simulator must reproduce bit for bit where they end.
float loopWrap(float a) {
  while (a > kPi) a -= kTwoPi;
  while (a < -kPi) a += kTwoPi;
  return a;
}

// Exact equality: even draws span ±60 turns and odd ones lie near the wrap boundary, and ±60 turns
// keeps the reference loops finite and short.
TEST(SimWrap, OrdinaryHeadingsWrapExactlyAsTheLoops) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> turns(-60.0f * kTwoPi, 60.0f * kTwoPi);
  std::uniform_real_distribution<float> near(-8.0f, 8.0f);
  for (int i = 0; i < 20000; ++i) {
    const float a = i % 2 == 0 ? turns(rng) : near(rng);
    ASSERT_EQ(composePose({0, 0, a}, 0, 0, 0).heading, loopWrap(a)) << a;
  }
  // The boundaries stay as given because both loops compare strictly; EXPECT_EQ on floats treats
  // 0.0 and -0.0 as equal, so the sign of zero is not checked.
  for (float a : {kPi, -kPi, 3.1415928f, -3.1415928f, kTwoPi, -kTwoPi, 0.0f, -0.0f}) {
    EXPECT_EQ(composePose({0, 0, a}, 0, 0, 0).heading, loopWrap(a)) << a;
  }
}

struct WrapCase {
  std::string name;
  float heading;
  bool nan;
};

class SimWrapExtreme : public ::testing::TestWithParam<WrapCase> {};

// The loops alone never end here (an infinite heading, or 1e30 - 2pi == 1e30 in float).
TEST_P(SimWrapExtreme, EndsForEveryHeading) {
  const WrapCase& c = GetParam();
  // Each table value is tried both as the starting heading and as the turn argument of
  // composePose.
  const float h = composePose({0, 0, c.heading}, 0, 0, 0).heading;
  EXPECT_EQ(std::isnan(h), c.nan) << h;
  EXPECT_TRUE(headingWrapped(h)) << h;
  const float turned = composePose({0, 0, 0}, 0, 0, c.heading).heading;
  EXPECT_EQ(std::isnan(turned), c.nan);
  EXPECT_TRUE(headingWrapped(turned));
  // The sweep wraps the rotation it still has to do and every candidate heading. A NaN rotation
  // never finishes and runs into the pass limit.
  const StderrSilenced silenced;
  // Whatever the rotation, the path must stay within 4000 poses, the bound the pass limit has to
  // keep.
  const std::vector<SimPose> path = simulateSegment({0, 0, 0}, {0, 0, c.heading}, box(10, 20), {});
  EXPECT_LE(path.size(), 4000u);
  for (const SimPose& p : path) ASSERT_TRUE(headingWrapped(p.heading)) << p.heading;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimWrapExtreme,
    ::testing::Values(WrapCase{"Huge", 1e30f, false}, WrapCase{"HugeNegative", -1e30f, false},
                      WrapCase{"Largest", std::numeric_limits<float>::max(), false},
                      WrapCase{"JustBeyondTheLoopRange", 64.5f * kTwoPi, false},
                      WrapCase{"Infinite", kInf, true}, WrapCase{"NegativeInfinite", -kInf, true},
                      WrapCase{"NaN", kNaN, true}),
    [](const auto& info) { return info.param.name; });

// Opposite powers on ports 0 and 1 make the robot spin, so every huge or infinite dt multiplies a
// nonzero turn rate.
TEST(SimDegenerate, HugeDtAndHugeTurnRateEnd) {
  Simulator sim;
  sim.world = smallWorld();
  sim.pose = {50, 30, 0};
  sim.setMotorPower(0, -100);
  sim.setMotorPower(1, 100);
  const StderrSilenced silenced;
  for (float dt : {1e30f, 1e10f, kInf, 3.4e38f}) {
    sim.step(dt);
    EXPECT_TRUE(headingWrapped(sim.pose.heading));
  }
  // One trail pose per step with a positive dt, however large.
  EXPECT_EQ(sim.trail.size(), 4u);
}

// Draws from a pool biased toward the values that break geometry.
class Chaos {
 public:
  // A fixed seed makes every run draw the same sequence.
  explicit Chaos(std::uint32_t seed) : rng_(seed) {}

  // Six of the twelve cases are special values: NaN, ±inf, zero, ±1e30, float max or the smallest
  // denormal. One in twelve is a negative draw within scale, and the other five are uniform in
  // [-scale, scale].
  float value(float scale) {
    switch (pick(12)) {
      case 0: return kNaN;
      case 1: return kInf;
      case 2: return -kInf;
      case 3: return 0.0f;
      case 4: return pick(2) ? 1e30f : -1e30f;
      case 5: return pick(2) ? std::numeric_limits<float>::max() : std::numeric_limits<float>::denorm_min();
      case 6: return -std::uniform_real_distribution<float>(0.0f, scale)(rng_);
      default: return std::uniform_real_distribution<float>(-scale, scale)(rng_);
    }
  }
  // Mostly ordinary, sometimes extreme.
  float mostly(float lo, float hi) {
    // One call in four goes to value(hi), which may give NaN or infinity; the rest are uniform in
    // [lo, hi).
    return pick(4) == 0 ? value(hi) : std::uniform_real_distribution<float>(lo, hi)(rng_);
  }
  // Inclusive 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  WorldElement element() {
    WorldElement e;
    // A quarter are lines, the rest walls; widths may be negative, NaN or huge.
    e.type = pick(4) == 0 ? ElementType::LINE : ElementType::WALL;
    e.x1 = mostly(0, 200);
    e.y1 = mostly(0, 100);
    if (pick(5) == 0) {  // zero length
      e.x2 = e.x1;
      e.y2 = e.y1;
    } else {
      e.x2 = mostly(0, 200);
      e.y2 = mostly(0, 100);
    }
    e.width = mostly(-5, 10);
    return e;
  }
  World world() {
    World w;
    w.width = mostly(-10, 200);
    w.height = mostly(-10, 100);
    // Zero to five elements.
    const int n = pick(6);
    for (int i = 0; i < n; ++i) w.elements.push_back(element());
    return w;
  }
  Footprint footprint() { return Footprint{mostly(-5, 20), mostly(-5, 25), mostly(-5, 5), mostly(-5, 5)}; }
  SimPose pose() { return SimPose{mostly(0, 200), mostly(0, 100), mostly(-4, 4)}; }

 private:
  std::mt19937 rng_;
};

// Nothing may crash, hang or read out of bounds, whatever the geometry. A fixed number of
// seeded iterations keeps this to seconds under AddressSanitizer.
TEST(SimRobustness, RandomDegenerateGeometryNeverHangsOrCrashes) {
  Chaos chaos(20240611u);
  const StderrSilenced silenced;
  for (int iteration = 0; iteration < 5000; ++iteration) {
    SCOPED_TRACE(iteration);
    const World world = chaos.world();
    const std::vector<WorldElement> walls = buildWalls(world);
    // Each element yields at most four segments (a thick wall's sides) and the border four more.
    ASSERT_LE(walls.size(), world.elements.size() * 4 + 4);
    const Footprint fp = chaos.footprint();
    const SimPose start = chaos.pose();
    SimPose target = chaos.pose();
    // A quarter of the targets get an x offset that may be huge, infinite or NaN.
    if (chaos.pick(4) == 0) target.x = start.x + chaos.value(1e30f);

    const std::vector<SimPose> path = simulateSegment(start, target, fp, walls);
    ASSERT_LE(path.size(), 4000u);
    for (const SimPose& p : path) ASSERT_TRUE(headingWrapped(p.heading));

    for (const WorldElement& w : walls) {
      const WallContact c = wallContact(chaos.pose(), fp, w);
      if (c.hit) {
        // A reported contact must have positive depth, since touching counts as no hit.
        ASSERT_GT(c.depth, 0.0f);
      }
    }
    const float range = chaos.mostly(0, 100);
    const float d = castRay(chaos.mostly(0, 200), chaos.mostly(0, 100), chaos.value(10), range, walls);
    // Any comparison with NaN fails, so a NaN distance or range is left out of the bound.
    if (!std::isnan(d) && !std::isnan(range)) {
      ASSERT_LE(d, range);
    }
    (void)isOnLine(world, chaos.value(200), chaos.value(100));

    Simulator sim;
    sim.world = world;
    sim.config.footprint = fp;
    sim.config.drive_type = chaos.pick(2) ? DriveType::MECANUM : DriveType::DIFFERENTIAL;
    sim.config.wheel_radius = chaos.mostly(0, 0.05f);
    sim.config.track_width = chaos.mostly(-0.1f, 0.3f);
    sim.config.wheelbase = chaos.mostly(-0.1f, 0.3f);
    sim.config.motor_time_constant = chaos.mostly(-0.1f, 0.3f);
    sim.config.viscous_friction = chaos.mostly(-1, 2);
    sim.config.coulomb_friction = chaos.mostly(-1, 5);
    sim.config.ticks_to_rad = chaos.mostly(-0.01f, 0.01f);
    sim.config.bemf_scale = chaos.mostly(-2, 2);
    sim.config.bemf_noise_gain = chaos.mostly(-1, 3);
    sim.config.max_wheel_speed = chaos.mostly(0, 30);
    // Beyond the ports a robot has (0 to 3): must still stay inside the target array.
    sim.config.left_port = static_cast<std::uint8_t>(chaos.pick(6));
    sim.config.right_port = static_cast<std::uint8_t>(chaos.pick(6));
    for (auto& p : sim.config.mecanum_ports) p = static_cast<std::uint8_t>(chaos.pick(6));
    sim.pose = chaos.pose();
    for (std::uint8_t port = 0; port < 6; ++port) {
      // Type 2 is one readSensor treats as unknown, as the sensors tests show.
      sim.sensors[port] = SimSensor{static_cast<SimSensorType>(chaos.pick(3)), chaos.value(10), chaos.value(10),
                                    chaos.value(4), chaos.mostly(0, 100)};
    }
    for (int s = 0; s < 4; ++s) {
      for (std::uint8_t port = 0; port < 6; ++port) {
        if (chaos.pick(2)) {
          // Powers lie in [-200, 200] and velocities in [-1000, 1000].
          sim.setMotorPower(port, chaos.pick(401) - 200);
        } else {
          sim.setMotorVelocity(port, chaos.pick(2001) - 1000);
        }
      }
      // One step in three uses an extreme dt.
      const float dt = chaos.pick(3) == 0 ? chaos.value(1e30f) : chaos.mostly(0, 0.05f);
      const std::size_t before = sim.trail.size();
      const SimPose previous = sim.pose;
      sim.step(dt);
      // The trail grows by one exactly when dt <= 0 is false, so a NaN dt also adds a pose, e.g. 3
      // trail poses become 4.
      ASSERT_EQ(sim.trail.size(), before + (dt <= 0.0f ? 0u : 1u));
      // A new pose is wrapped; a pose that stayed keeps whatever heading it was given.
      if (!identical(sim.pose, previous)) {
        ASSERT_TRUE(headingWrapped(sim.pose.heading)) << sim.pose.heading;
      }
      for (std::uint8_t port = 0; port < 6; ++port) {
        (void)sim.getMotorBemf(port);
        (void)sim.getMotorPosition(port);
        if (const auto v = sim.readSensor(port)) {
          // Readings never exceed 1023, whatever the sensor setup.
          ASSERT_LE(*v, 1023);
        }
      }
    }
  }
}

}  // namespace
