/*
 * Checks Simulator::readSensor for the two sensor types on port kPort. For IR it covers the count
 * at table distances, and where the beam starts given the pose, the mount and the footprint
 * offsets. For the line sensor it covers the zero-on-line, 1023-off-line threshold at the sides
 * and ends of thin, wide and NaN-width lines. It also covers ports without a sensor, unknown
 * types, and that world edits are seen by the next reading. withSensor builds each simulator,
 * while ir and lineSensor build each sensor.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SimTestSupport.hpp"

namespace {

using namespace sim_test;

// Only this port gets a sensor, so kPort + 1 stays empty.
constexpr std::uint8_t kPort = 2;

Simulator withSensor(SimSensor sensor, SimPose pose, World world = {}) {
  Simulator sim;
  sim.world = std::move(world);
  sim.pose = pose;
  sim.sensors[kPort] = sensor;
  return sim;
}

// Mount at the pose point; the fields are type, mount x, mount y, mount angle and max range.
SimSensor ir(float max_range = 80.0f, float mount_angle = 0.0f) {
  return SimSensor{SimSensorType::IR_DISTANCE, 0.0f, 0.0f, mount_angle, max_range};
}

// Zero mount angle and zero max range.
SimSensor lineSensor(float mount_x = 0.0f, float mount_y = 0.0f) {
  return SimSensor{SimSensorType::LINE, mount_x, mount_y, 0.0f, 0.0f};
}

struct IrCase {
  std::string name;
  float distance;  // of a 64 cm wall across the beam; negative: no wall
  std::uint16_t value;
};

class SimIrCurve : public ::testing::TestWithParam<IrCase> {};

// Beam from (100, 50) along +x; max_range 80.
TEST_P(SimIrCurve, MapsTheDistanceToCounts) {
  const IrCase& c = GetParam();
  World world;
  // A wall spanning y 18 to 82 crosses the beam at y = 50, distance cm ahead of the sensor.
  if (c.distance >= 0.0f) {
    const float x = 100.0f + c.distance;
    world.elements.push_back(wall(x, 18.0f, x, 82.0f));
  }
  const Simulator sim = withSensor(ir(), {100.0f, 50.0f, 0.0f}, world);
  EXPECT_EQ(sim.readSensor(kPort), std::optional<std::uint16_t>(c.value));
}

// The count rises from 0 at contact to 727 at 3 cm and stays there up to 10 cm. It then falls to
// 188 by 45 cm, and a wall at or beyond max range reads 275, the same as no wall.
INSTANTIATE_TEST_SUITE_P(
    Table, SimIrCurve,
    ::testing::Values(IrCase{"Touching", 0.0f, 0}, IrCase{"At1", 1.0f, 242}, IrCase{"At2", 2.0f, 485},
                      IrCase{"At3", 3.0f, 727}, IrCase{"At5", 5.0f, 727}, IrCase{"At10", 10.0f, 727},
                      IrCase{"JustAbove10", 10.01f, 634}, IrCase{"At20", 20.0f, 421},
                      IrCase{"At30", 30.0f, 279}, IrCase{"At45", 45.0f, 188}, IrCase{"At50", 50.0f, 188},
                      IrCase{"AtMaxRange", 80.0f, 275}, IrCase{"BeyondMaxRange", 90.0f, 275},
                      IrCase{"NothingInRange", -1.0f, 275}),
    [](const auto& info) { return info.param.name; });

struct IrPlacementCase {
  std::string name;
  SimPose pose;
  SimSensor sensor;
  Footprint footprint;
  std::uint16_t value;
};

class SimIrPlacement : public ::testing::TestWithParam<IrPlacementCase> {};

// The small world: border at x = 200, a 4 cm thick wall along x = 150 between y 20 and 80.
TEST_P(SimIrPlacement, AimsFromTheSensorPoint) {
  const IrPlacementCase& c = GetParam();
  Simulator sim = withSensor(c.sensor, c.pose, smallWorld());
  sim.config.footprint = c.footprint;
  EXPECT_EQ(sim.readSensor(kPort), std::optional<std::uint16_t>(c.value));
}

// BorderAhead and the turned case sit at y 10, below the thick wall, so the beam meets the border
// 20 cm away. A heading of π/2 plus a mount angle of -π/2 still aims along +x. A 15 cm range stops
// short of the wall 20 cm away.
INSTANTIATE_TEST_SUITE_P(
    Table, SimIrPlacement,
    ::testing::Values(
        // 148 - 128 = 20 cm to the thick wall's near side.
        IrPlacementCase{"ThickWallAhead", {128, 50, 0}, ir(), box(10, 20), 421},
        IrPlacementCase{"BorderAhead", {180, 10, 0}, ir(), box(10, 20), 421},
        IrPlacementCase{"MountAngleAddsToHeading", {180, 10, kPi / 2}, ir(80, -kPi / 2), box(10, 20), 421},
        IrPlacementCase{"ShortRangeSeesNothing", {128, 50, 0}, ir(15), box(10, 20), 275},
        // Mount at x 5 with offset_x -5: the sensor point lies 10 cm ahead, 10 cm from the wall.
        IrPlacementCase{"MountMinusOffset", {128, 50, 0},
                        SimSensor{SimSensorType::IR_DISTANCE, 5, 0, 0, 80}, box(10, 20, -5, 0), 727}),
    [](const auto& info) { return info.param.name; });

struct LineCase {
  std::string name;
  SimPose pose;
  SimSensor sensor;
  Footprint footprint;
  std::vector<WorldElement> lines;
  std::uint16_t value;
};

class SimLineSensor : public ::testing::TestWithParam<LineCase> {};

TEST_P(SimLineSensor, ReadsZeroOnALine) {
  const LineCase& c = GetParam();
  World world;
  world.elements = c.lines;
  Simulator sim = withSensor(c.sensor, c.pose, world);
  sim.config.footprint = c.footprint;
  EXPECT_EQ(sim.readSensor(kPort), std::optional<std::uint16_t>(c.value));
}

// A thin line along y = 50 from x 0 to 120.
const std::vector<WorldElement> kThinLine{line(0, 50, 120, 50)};

// A thin line counts within 0.75 cm of its centre but not at 0.8. Distance is measured to the
// segment, so the same holds past its ends (0.5 in, 1.0 out). Width 4 widens this to 2 cm each
// side. In the turned case, mount (10, 0) rotated by π/2 from (60, 40) lands on (60, 50).
INSTANTIATE_TEST_SUITE_P(
    Table, SimLineSensor,
    ::testing::Values(
        LineCase{"OnTheLine", {60, 50, 0}, lineSensor(), box(10, 20), kThinLine, 0},
        LineCase{"At0p75", {60, 50.75f, 0}, lineSensor(), box(10, 20), kThinLine, 0},
        LineCase{"At0p8", {60, 50.8f, 0}, lineSensor(), box(10, 20), kThinLine, 1023},
        LineCase{"BelowAt0p8", {60, 49.2f, 0}, lineSensor(), box(10, 20), kThinLine, 1023},
        LineCase{"PastTheEnd", {120.5f, 50, 0}, lineSensor(), box(10, 20), kThinLine, 0},
        LineCase{"FurtherPastTheEnd", {121, 50, 0}, lineSensor(), box(10, 20), kThinLine, 1023},
        LineCase{"BeforeTheStart", {-0.7f, 50, 0}, lineSensor(), box(10, 20), kThinLine, 0},
        LineCase{"WideLineHalfWidth", {60, 51.9f, 0}, lineSensor(), box(10, 20), {line(0, 50, 120, 50, 4)}, 0},
        LineCase{"WideLineOutside", {60, 52.1f, 0}, lineSensor(), box(10, 20), {line(0, 50, 120, 50, 4)}, 1023},
        // A NaN width counts as a thin line, as a NaN wall thickness counts as 0.
        LineCase{"NaNWidthAt0p75", {60, 50.75f, 0}, lineSensor(), box(10, 20), {line(0, 50, 120, 50, kNaN)}, 0},
        LineCase{"NaNWidthAt0p8", {60, 50.8f, 0}, lineSensor(), box(10, 20), {line(0, 50, 120, 50, kNaN)}, 1023},
        LineCase{"WallsAreNotLines", {60, 50, 0}, lineSensor(), box(10, 20), {wall(0, 50, 120, 50)}, 1023},
        LineCase{"SecondLineCounts", {60, 50, 0}, lineSensor(), box(10, 20),
                 {line(0, 0, 10, 0), line(60, 0, 60, 100)}, 0},
        // The sensor point subtracts both offsets: mount (5, 0) with offsets (2, 3) lies at
        // (+3, -3) from the pose, on the line y = 47 (the box-centre rule would give y = 53).
        LineCase{"OffsetsSubtracted", {60, 50, 0}, lineSensor(5, 0), box(10, 20, 2, 3),
                 {line(0, 47, 120, 47)}, 0},
        LineCase{"OffsetsNotAdded", {60, 50, 0}, lineSensor(5, 0), box(10, 20, 2, 3),
                 {line(0, 53, 120, 53)}, 1023},
        LineCase{"MountTurnsWithTheRobot", {60, 40, kPi / 2}, lineSensor(10, 0), box(10, 20), kThinLine, 0}),
    [](const auto& info) { return info.param.name; });

TEST(SimSensors, MissingPortAndUnknownTypeReadNothing) {
  Simulator sim = withSensor(ir(), {100, 50, 0}, smallWorld());
  EXPECT_EQ(sim.readSensor(kPort + 1), std::nullopt);
  // Casts of 2 and 255 are types readSensor does not handle, so the port reads nothing, as an
  // empty one does.
  sim.sensors[kPort].type = static_cast<SimSensorType>(2);
  EXPECT_EQ(sim.readSensor(kPort), std::nullopt);
  sim.sensors[kPort].type = static_cast<SimSensorType>(255);
  EXPECT_EQ(sim.readSensor(kPort), std::nullopt);
}

TEST(SimSensors, WorldChangesTakeEffectAtTheNextReading) {
  Simulator sim = withSensor(ir(), {100, 50, 0});
  // No wall in range reads 275; a wall added 20 cm ahead reads 421 at once, so each reading uses
  // the world as it is at the call.
  EXPECT_EQ(sim.readSensor(kPort), std::optional<std::uint16_t>(275));
  sim.world.elements.push_back(wall(120, 18, 120, 82));
  EXPECT_EQ(sim.readSensor(kPort), std::optional<std::uint16_t>(421));
}

}  // namespace
