/*
 * Checks the geometry helpers the simulator is built on. buildWalls turns a World into wall
 * segments in a fixed order, and footprintBox places the robot's rotated box. wallContact reports
 * how one segment penetrates that box, and castRay finds the nearest wall along a beam. Each is
 * driven by named cases compared with exact or float-tolerant equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "SimTestSupport.hpp"

namespace {

using namespace sim_test;

struct WallsCase {
  std::string name;
  World world;
  std::vector<WorldElement> walls;
};

class SimWalls : public ::testing::TestWithParam<WallsCase> {};

TEST_P(SimWalls, BuildsTheSegmentsInOrder) {
  const WallsCase& c = GetParam();
  EXPECT_EQ(buildWalls(c.world), c.walls);
}

// Builds a World from a size and elements for the table below.
World world(float width, float height, std::vector<WorldElement> elements) {
  World w;
  w.width = width;
  w.height = height;
  w.elements = std::move(elements);
  return w;
}

// The border needs a positive width and height and follows all elements, running from the origin
// along x, up, back and down. Lines are skipped, and a wall of width 0.009, negative or NaN stays
// one segment. Width 4 gives four sides offset by ±2: the upper side first, then the end cap, the
// lower side reversed and the start cap. A zero-length thick wall stays one segment.
INSTANTIATE_TEST_SUITE_P(
    Table, SimWalls,
    ::testing::Values(
        WallsCase{"EmptyTableOfWidthZero", world(0, 100, {}), {}},
        WallsCase{"EmptyTableOfHeightZero", world(200, 0, {}), {}},
        WallsCase{"NegativeSizeHasNoBorder", world(-200, -100, {}), {}},
        WallsCase{"BorderOf200By100",
                  world(200, 100, {}),
                  {wall(0, 0, 200, 0), wall(200, 0, 200, 100), wall(200, 100, 0, 100), wall(0, 100, 0, 0)}},
        WallsCase{"LinesContributeNothing", world(0, 0, {line(0, 0, 10, 0, 5)}), {}},
        WallsCase{"ThinWallIsOneSegment", world(0, 0, {wall(1, 2, 3, 4, 0.009f)}), {wall(1, 2, 3, 4)}},
        WallsCase{"NegativeWidthIsThin", world(0, 0, {wall(1, 2, 3, 4, -5)}), {wall(1, 2, 3, 4)}},
        WallsCase{"NaNWidthIsThin", world(0, 0, {wall(1, 2, 3, 4, kNaN)}), {wall(1, 2, 3, 4)}},
        WallsCase{"ThickWallGivesFourSidesInOrder",
                  world(0, 0, {wall(10, 10, 50, 10, 4)}),
                  {wall(10, 12, 50, 12), wall(50, 12, 50, 8), wall(50, 8, 10, 8), wall(10, 8, 10, 12)}},
        WallsCase{"DegenerateThickWallStaysOneSegment",
                  world(0, 0, {wall(7, 7, 7, 7, 4)}),
                  {wall(7, 7, 7, 7)}},
        WallsCase{"ElementsBeforeBorder",
                  world(10, 10, {wall(1, 1, 2, 2), line(0, 0, 1, 1), wall(3, 3, 4, 4)}),
                  {wall(1, 1, 2, 2), wall(3, 3, 4, 4), wall(0, 0, 10, 0), wall(10, 0, 10, 10),
                   wall(10, 10, 0, 10), wall(0, 10, 0, 0)}}),
    [](const auto& info) { return info.param.name; });

TEST(SimFootprintBox, PlacesTheCentreWithTheOffsetsRotated) {
  // The centre is the pose point plus (-offset_x, +offset_y) rotated by the heading.
  const FootprintBox b = footprintBox(SimPose{10, 20, 0}, box(6, 8, 2, 3));
  // box(6, 8, 2, 3) at heading 0 gives centre (10 - 2, 20 + 3) = (8, 23), with half length 4 along
  // u and half width 3 along v.
  EXPECT_EQ(b.center.x, 8.0f);
  EXPECT_EQ(b.center.y, 23.0f);
  EXPECT_EQ(b.u.x, 1.0f);
  EXPECT_EQ(b.u.y, 0.0f);
  // v is u turned by +90°, its x the negated sin 0; EXPECT_EQ does not tell -0 from 0.
  EXPECT_EQ(b.v.x, -0.0f);
  EXPECT_EQ(b.v.y, 1.0f);
  EXPECT_EQ(b.half_length, 4.0f);
  EXPECT_EQ(b.half_width, 3.0f);

  // At π/2 the offset (-2, 3) turns to (-3, -2), giving centre (7, 18).
  const FootprintBox turned = footprintBox(SimPose{10, 20, kPi / 2.0f}, box(6, 8, 2, 3));
  EXPECT_NEAR(turned.center.x, 7.0f, 1e-5f);
  EXPECT_NEAR(turned.center.y, 18.0f, 1e-5f);
  EXPECT_NEAR(turned.u.y, 1.0f, 1e-6f);
  EXPECT_NEAR(turned.v.x, -1.0f, 1e-6f);
}

struct ContactCase {
  std::string name;
  SimPose pose;
  WorldElement segment;
  bool hit;
  SimVec2 normal;
  float depth;
};

class SimWallContact : public ::testing::TestWithParam<ContactCase> {};

// A 10 x 20 box (length 20 along the heading) at (50, 50) heading +x spans x 40..60, y 45..55.
TEST_P(SimWallContact, SeparatesOrReportsThePenetration) {
  const ContactCase& c = GetParam();
  const WallContact contact = wallContact(c.pose, box(10, 20), c.segment);
  ASSERT_EQ(contact.hit, c.hit);
  if (!c.hit) return;
  EXPECT_EQ(contact.wall, c.segment);
  EXPECT_FLOAT_EQ(contact.normal.x, c.normal.x);
  EXPECT_FLOAT_EQ(contact.normal.y, c.normal.y);
  EXPECT_FLOAT_EQ(contact.depth, c.depth);
  // The expected tangent is the unit direction of the segment as given, and the wall comes back
  // unchanged.
  const float dx = c.segment.x2 - c.segment.x1;
  const float dy = c.segment.y2 - c.segment.y1;
  EXPECT_FLOAT_EQ(contact.tangent.x, dx / std::hypot(dx, dy));
  EXPECT_FLOAT_EQ(contact.tangent.y, dy / std::hypot(dx, dy));
}

// Normals point from the wall toward the box centre whatever the segment's direction. Depth is how
// far the box reaches past the wall: x 60 past x 59 is 1, y 45 below y 46 is 1, and a wall through
// the centre gives the half length 10. Touching at x 60, a segment lying only above y 55 or below
// y 45, and a zero-length segment all miss.
INSTANTIATE_TEST_SUITE_P(
    Table, SimWallContact,
    ::testing::Values(
        ContactCase{"FrontWallPenetrating", {50, 50, 0}, wall(59, 0, 59, 100), true, {-1, 0}, 1},
        ContactCase{"FrontWallReversedSegment", {50, 50, 0}, wall(59, 100, 59, 0), true, {-1, 0}, 1},
        ContactCase{"SideWallBelow", {50, 50, 0}, wall(0, 46, 100, 46), true, {0, 1}, 1},
        ContactCase{"JustTouchingIsNoHit", {50, 50, 0}, wall(60, 0, 60, 100), false, {}, 0},
        ContactCase{"ApartIsNoHit", {50, 50, 0}, wall(70, 0, 70, 100), false, {}, 0},
        ContactCase{"BeyondTheSegmentEndIsNoHit", {50, 50, 0}, wall(59, 60, 59, 100), false, {}, 0},
        ContactCase{"BeforeTheSegmentStartIsNoHit", {50, 50, 0}, wall(59, 0, 59, 40), false, {}, 0},
        ContactCase{"DegenerateWallIsNoHit", {50, 50, 0}, wall(55, 50, 55, 50), false, {}, 0},
        ContactCase{"CentreOnTheWallLine", {50, 50, 0}, wall(50, 0, 50, 100), true, {-1, 0}, 10}),
    [](const auto& info) { return info.param.name; });

struct RayCase {
  std::string name;
  float x, y, angle, max_range;
  std::vector<WorldElement> walls;
  float distance;
};

class SimCastRay : public ::testing::TestWithParam<RayCase> {};

// The distance to the nearest crossing, or max_range when none lies within it.
TEST_P(SimCastRay, FindsTheNearestWallWithinRange) {
  const RayCase& c = GetParam();
  EXPECT_FLOAT_EQ(castRay(c.x, c.y, c.angle, c.max_range, c.walls), c.distance);
}

// Segments behind the origin or parallel to the beam, even collinear ones, are ignored. A segment
// end lying exactly on the beam counts as a hit.
INSTANTIATE_TEST_SUITE_P(
    Table, SimCastRay,
    ::testing::Values(
        RayCase{"NoWalls", 0, 0, 0, 80, {}, 80},
        RayCase{"WallAhead", 0, 0, 0, 80, {wall(20, -32, 20, 32)}, 20},
        RayCase{"NearestOfTwo", 0, 0, 0, 80, {wall(40, -32, 40, 32), wall(20, -32, 20, 32)}, 20},
        RayCase{"BeyondRange", 0, 0, 0, 10, {wall(20, -32, 20, 32)}, 10},
        RayCase{"BehindTheRay", 0, 0, 0, 80, {wall(-20, -32, -20, 32)}, 80},
        RayCase{"ParallelIsSkipped", 0, 0, 0, 80, {wall(0, 0, 50, 0)}, 80},
        RayCase{"MissesTheSegmentEnd", 0, 0, 0, 80, {wall(20, 1, 20, 32)}, 80},
        RayCase{"HitsTheSegmentEnd", 0, 0, 0, 80, {wall(20, 0, 20, 32)}, 20},
        RayCase{"UpwardBeam", 0, 0, kPi / 2.0f, 80, {wall(-32, 30, 32, 30)}, 30}),
    [](const auto& info) { return info.param.name; });

}  // namespace
