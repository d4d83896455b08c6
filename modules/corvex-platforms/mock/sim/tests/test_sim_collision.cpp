/*
 * Tests simulateSegment, the routine that moves a footprint box from a start pose toward a target
 * pose and returns the poses it passes, clipped by wall segments. The expected poses are compared
 * exactly: free motion is split into steps of at most 1 cm and 5°, and a blocked box stops flush
 * against the wall it hits. Further tests cover turning to slide along a wall, which wall wins in
 * a corner when both are hit equally deep, and the 4000-pass limit with its one stderr line. A
 * separating-axis helper checks that final poses touch a wall without overlapping it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "SimTestSupport.hpp"

namespace {

using namespace sim_test;

// Penetration of the box at the pose into the wall line: positive when inside, 0 when touching.
float penetration(const SimPose& pose, const Footprint& fp, const WorldElement& w) {
  // Projects the box onto the unit normal (ax, ay) of the wall's infinite line. rn is the half
  // extent of the box along that normal and dist is the signed distance of the centre from the
  // line. This only suits walls of zero width that reach past the box.
  const FootprintBox b = footprintBox(pose, fp);
  const float L = std::hypot(w.x2 - w.x1, w.y2 - w.y1);
  const float ax = -(w.y2 - w.y1) / L;
  const float ay = (w.x2 - w.x1) / L;
  const float dist = (b.center.x - w.x1) * ax + (b.center.y - w.y1) * ay;
  const float rn = std::fabs(ax * b.u.x + ay * b.u.y) * b.half_length +
                   std::fabs(ax * b.v.x + ay * b.v.y) * b.half_width;
  return rn - std::fabs(dist);
}

// path excludes the start pose and ends exactly at target.
struct FreeMoveCase {
  std::string name;
  SimPose start;
  SimPose target;
  std::vector<WorldElement> walls;
  std::vector<SimPose> path;
};

class SimFreeMove : public ::testing::TestWithParam<FreeMoveCase> {};

// Exact comparisons: every intermediate pose must match bit for bit. For example, the Diagonal
// move of length 2 splits into two 1 cm steps through (0.6, 0.8).
TEST_P(SimFreeMove, StepsAtMostOneCentimetreAndFiveDegrees) {
  const FreeMoveCase& c = GetParam();
  const std::vector<SimPose> path = simulateSegment(c.start, c.target, box(10, 20), c.walls);
  ASSERT_EQ(path.size(), c.path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(path[i].x, c.path[i].x);
    EXPECT_EQ(path[i].y, c.path[i].y);
    EXPECT_EQ(path[i].heading, c.path[i].heading);
  }
}

// Far beyond every move, so wall handling runs but is never hit.
const std::vector<WorldElement> kFarWall{wall(100, -10, 100, 10)};
// Runs through the robot's centre: any wall test of a pure rotation would see it.
const std::vector<WorldElement> kWallThroughRobot{wall(0, 50, 100, 50)};

// TurnTakesTheShortWayThroughPi turns +0.283 rad through pi. The heading goes 3.0873, then 3.1746,
// which wraps to -3.1087, then one more 5° step and the remainder. NoMotionNoPath expects an empty
// path.
INSTANTIATE_TEST_SUITE_P(
    Table, SimFreeMove,
    ::testing::Values(
        FreeMoveCase{"ThreeCentimetresAsThreePoses", {0, 0, 0}, {3, 0, 0}, kFarWall,
                     {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}},
        FreeMoveCase{"ThreeCentimetresWithoutWalls", {0, 0, 0}, {3, 0, 0}, {},
                     {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}},
        FreeMoveCase{"ShortRemainderLast", {0, 0, 0}, {0, 2.5f, 0}, kFarWall,
                     {{0, 1, 0}, {0, 2, 0}, {0, 2.5f, 0}}},
        FreeMoveCase{"Diagonal", {0, 0, 0}, {1.2f, 1.6f, 0}, kFarWall,
                     {{0.6f, 0.8f, 0}, {1.2f, 1.6f, 0}}},
        FreeMoveCase{"TurnOfPointTwoWithoutWallTest", {50, 50, 0}, {50, 50, 0.2f}, kWallThroughRobot,
                     {{50, 50, 0.08726647f}, {50, 50, 0.17453294f}, {50, 50, 0.2f}}},
        FreeMoveCase{"TurnTakesTheShortWayThroughPi", {50, 50, 3.0f}, {50, 50, -3.0f}, kWallThroughRobot,
                     {{50, 50, 3.0872664f}, {50, 50, -3.1086526f}, {50, 50, -3.0213861f}, {50, 50, -3.0f}}},
        FreeMoveCase{"MoveAndTurnTogether", {0, 0, 0}, {2, 0, 0.1f}, kFarWall,
                     {{1, 0, 0.08726647f}, {2, 0, 0.1f}}},
        FreeMoveCase{"NoMotionNoPath", {5, 5, 1}, {5, 5, 1}, kFarWall, {}}),
    [](const auto& info) { return info.param.name; });

// 5 degrees in radians, rounded to float.
TEST(SimFreeMove, FirstTurnStepIsExactlyFiveDegrees) {
  const std::vector<SimPose> path = simulateSegment({50, 50, 0}, {50, 50, 0.2f}, box(10, 20), kWallThroughRobot);
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[0].heading, 0.08726647f);
}

// last is the expected final pose and poses is the expected path length.
struct StopCase {
  std::string name;
  SimPose start;
  SimPose target;
  WorldElement wall;
  SimPose last;
  std::size_t poses;
};

class SimBlocked : public ::testing::TestWithParam<StopCase> {};

// A 10 x 20 box driven straight at a wall across its heading ends touching it and stops there.
TEST_P(SimBlocked, StopsPushedOutToZeroPenetration) {
  const StopCase& c = GetParam();
  // Width 10 and length 20: the front lies 10 cm ahead of the centre, so a wall at x = 80 stops
  // the centre at 70. That is 20 one-centimetre candidates from 50.
  const Footprint fp = box(10, 20);
  const std::vector<SimPose> path = simulateSegment(c.start, c.target, fp, {c.wall});
  ASSERT_EQ(path.size(), c.poses);
  const SimPose& last = path.back();
  EXPECT_NEAR(last.x, c.last.x, 1e-4f);
  EXPECT_NEAR(last.y, c.last.y, 1e-4f);
  EXPECT_FLOAT_EQ(last.heading, c.last.heading);
  EXPECT_NEAR(penetration(last, fp, c.wall), 0.0f, 1e-4f);
  // A touching pose must not count as a hit, or the next segment could not start from it.
  EXPECT_FALSE(wallContact(last, fp, c.wall).hit);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimBlocked,
    ::testing::Values(
        // Candidates land on whole centimetres; the one at 71 is inside and is refused.
        StopCase{"OnTheGrid", {50, 50, 0}, {100, 50, 0}, wall(80, 0, 80, 100), {70, 50, 0}, 20},
        // The candidate at 70.5 is pushed back by half a centimetre and taken as the last pose.
        StopCase{"PushedBack", {50.5f, 50, 0}, {100, 50, 0}, wall(80, 0, 80, 100), {70, 50, 0}, 20},
        StopCase{"ReversedWallSegment", {50.5f, 50, 0}, {100, 50, 0}, wall(80, 100, 80, 0), {70, 50, 0}, 20},
        StopCase{"DrivingUp", {50, 50.5f, kPi / 2}, {50, 100, kPi / 2}, wall(0, 80, 100, 80),
                 {50, 70, kPi / 2}, 20},
        StopCase{"DrivingLeft", {49.5f, 50, kPi}, {0, 50, kPi}, wall(20, 0, 20, 100), {30, 50, kPi}, 20}),
    [](const auto& info) { return info.param.name; });

// Motion into a wall that is already touched gives no pose, so step leaves the pose where it is.
TEST(SimBlocked, AlreadyTouchingGivesNoPoseAndTheSimulatorStays) {
  const std::vector<SimPose> path = simulateSegment({70, 50, 0}, {75, 50, 0}, box(10, 20), {wall(80, 0, 80, 100)});
  EXPECT_TRUE(path.empty());
}

// A slide case: a diagonal move into one wall that must turn along it.
struct SlideCase {
  std::string name;
  SimPose start;
  SimPose target;
  WorldElement wall;
  SimVec2 along;  // the wall direction that points along the remaining motion
  float final_along;  // coordinate reached along that direction (x for horizontal walls)
};

class SimSlide : public ::testing::TestWithParam<SlideCase> {};

TEST_P(SimSlide, TurnsAlongTheWallAndKeepsMoving) {
  const SlideCase& c = GetParam();
  // A 10 x 10 box moved diagonally from (50, 50) toward (100, 100). The slide must carry it to the
  // target's coordinate along the wall, which is 100.
  const Footprint fp = box(10, 10);
  const std::vector<SimPose> path = simulateSegment(c.start, c.target, fp, {c.wall});
  ASSERT_FALSE(path.empty());
  // The first pose whose heading left the start heading is the contact.
  std::size_t contact = 0;
  while (contact < path.size() && path[contact].heading == c.start.heading) ++contact;
  ASSERT_LT(contact, path.size()) << "never touched the wall";
  // Index 0 would mean the start already touched, which leaves no free approach to check.
  ASSERT_GT(contact, 0u) << "touched at once";
  const float h = path[contact].heading;
  EXPECT_NEAR(std::cos(h), c.along.x, 1e-6f);
  EXPECT_NEAR(std::sin(h), c.along.y, 1e-6f);
  // Further poses along the wall, same heading, each one step on.
  ASSERT_GT(path.size(), contact + 10);
  for (std::size_t i = contact + 1; i < path.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(path[i].heading, h);
    // The signed advance along the wall must be positive and at most one 1 cm step, with rounding
    // slack.
    const float progress = (path[i].x - path[i - 1].x) * c.along.x + (path[i].y - path[i - 1].y) * c.along.y;
    EXPECT_GT(progress, 0.0f);
    EXPECT_LE(progress, 1.0f + 1e-5f);
    EXPECT_FALSE(wallContact(path[i], fp, c.wall).hit);
  }
  const SimPose& last = path.back();
  // Multiplying by |along| picks x for horizontal walls and y for vertical ones.
  EXPECT_NEAR(last.x * std::fabs(c.along.x) + last.y * std::fabs(c.along.y), c.final_along, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimSlide,
    ::testing::Values(
        SlideCase{"UpRightIntoCeiling", {50, 50, kPi / 4}, {100, 100, kPi / 4}, wall(0, 70, 200, 70), {1, 0}, 100},
        SlideCase{"UpLeftIntoCeiling", {150, 50, 3 * kPi / 4}, {100, 100, 3 * kPi / 4}, wall(0, 70, 200, 70),
                  {-1, 0}, 100},
        SlideCase{"UpRightIntoSideWall", {50, 50, kPi / 4}, {100, 100, kPi / 4}, wall(70, 200, 70, 0), {0, 1}, 100}),
    [](const auto& info) { return info.param.name; });

// slide_heading 0 means the horizontal wall won. Sliding along it keeps heading 0, so no pose
// changes heading.
struct CornerCase {
  std::string name;
  std::vector<WorldElement> walls;
  float slide_heading;
};

class SimCorner : public ::testing::TestWithParam<CornerCase> {};

// Driving diagonally into a corner touches both walls equally deep: the earlier wall decides.
TEST_P(SimCorner, EarlierWallWinsOnEqualDepth) {
  const CornerCase& c = GetParam();
  // Both walls sit 5 cm beyond the box edges' meeting point, so the centre reaches (75, 75)
  // touching both at once. In either order the other wall then blocks further motion.
  const std::vector<SimPose> path = simulateSegment({50, 50, 0}, {100, 100, 0}, box(10, 10), c.walls);
  std::size_t i = 0;
  while (i < path.size() && path[i].heading == 0.0f) ++i;
  if (c.slide_heading == 0.0f) {
    // Sliding along the horizontal wall keeps heading 0 and moves in x only after the contact.
    ASSERT_FALSE(path.empty());
    EXPECT_NEAR(path.back().y, 75.0f, 1e-4f);
    EXPECT_NEAR(path.back().x, 75.0f, 1e-4f);
    EXPECT_EQ(i, path.size());
  } else {
    ASSERT_LT(i, path.size());
    EXPECT_FLOAT_EQ(path[i].heading, c.slide_heading);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimCorner,
    ::testing::Values(CornerCase{"VerticalFirst", {wall(80, 0, 80, 200), wall(0, 80, 200, 80)}, kPi / 2},
                      CornerCase{"HorizontalFirst", {wall(0, 80, 200, 80), wall(80, 0, 80, 200)}, 0.0f}),
    [](const auto& info) { return info.param.name; });

// message is the exact text expected on stderr; empty means silence.
struct LimitCase {
  std::string name;
  float distance;
  std::size_t poses;
  std::string message;
};

class SimPassLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SimPassLimit, TruncatesAt4000PassesWithOneLine) {
  const LimitCase& c = GetParam();
  ::testing::internal::CaptureStderr();
  // The wall at y = 1000 is never reached, yet it forces the wall-checked path of 1 cm steps, one
  // per pass.
  const std::vector<SimPose> path =
      simulateSegment({0, 0, 0}, {c.distance, 0, 0}, box(10, 20), {wall(0, 1000, 10, 1000)});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(path.size(), c.poses);
  EXPECT_EQ(err, c.message);
}

// 3998 cm needs 3998 passes. 3999 cm fills its poses, but a 4000th pass begins and triggers the
// message. The huge move stops after 4000 poses.
INSTANTIATE_TEST_SUITE_P(
    Table, SimPassLimit,
    ::testing::Values(
        LimitCase{"EndsOnPass3999", 3998, 3998, ""},
        // The 4000th pass only finds nothing left to do, yet 4000 passes have begun.
        LimitCase{"EndsOnPass4000", 3999, 3999,
                  "[zintra-sim] simulateSegment: hit iteration limit (4000); physics truncated at (3999.0, 0.0)\n"},
        LimitCase{"HugeMove", 1e30f, 4000,
                  "[zintra-sim] simulateSegment: hit iteration limit (4000); physics truncated at (4000.0, 0.0)\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
