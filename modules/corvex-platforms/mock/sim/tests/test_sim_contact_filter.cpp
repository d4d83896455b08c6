#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "../src/SimMath.hpp"
#include "SimTestSupport.hpp"

namespace {

using namespace sim_test;
using corvex::platforms::mock::sim_detail::boxWallContact;
using corvex::platforms::mock::sim_detail::fullWallContact;
using corvex::platforms::mock::sim_detail::wallClearlyApart;

bool sameContact(const WallContact& a, const WallContact& b) {
  return a.hit == b.hit && std::memcmp(&a.wall, &b.wall, sizeof a.wall) == 0 &&
         std::memcmp(&a.normal, &b.normal, sizeof a.normal) == 0 &&
         std::memcmp(&a.tangent, &b.tangent, sizeof a.tangent) == 0 &&
         std::memcmp(&a.depth, &b.depth, sizeof a.depth) == 0;
}

// The quick rejection in front of the contact test may only skip walls the full float test
// would not hit. Walls are placed grazing the box (an end point or the line within a hair of its
// outline) at scales from 1 to 10^4 cm, where rounding decides the full test.
TEST(SimContactFilter, RejectsOnlyWhatTheFullTestMisses) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> angle(-kPi, kPi);
  const float scales[] = {1.0f, 10.0f, 100.0f, 1000.0f, 10000.0f};
  int rejected = 0, hits = 0, grazing_misses = 0;
  const int cases = 300000;
  for (int i = 0; i < cases; ++i) {
    const float scale = scales[i % 5];
    const SimPose pose{unit(rng) * scale, unit(rng) * scale, angle(rng)};
    const Footprint fp{1.0f + 20.0f * std::fabs(unit(rng)), 1.0f + 20.0f * std::fabs(unit(rng)), unit(rng),
                       unit(rng)};
    const FootprintBox b = footprintBox(pose, fp);
    // A point on the outline (one coordinate pinned to a side), pushed in or out by a hair of
    // 10^-7 to 1 of the box size.
    float along = unit(rng), across = unit(rng);
    if (i % 2 == 0) {
      along = along < 0 ? -1.0f : 1.0f;
    } else {
      across = across < 0 ? -1.0f : 1.0f;
    }
    const float hair = 1.0f + unit(rng) * std::pow(10.0f, -7.0f * std::fabs(unit(rng)));
    along *= hair;
    across *= hair;
    const float qx = b.center.x + b.u.x * b.half_length * along + b.v.x * b.half_width * across;
    const float qy = b.center.y + b.u.y * b.half_length * along + b.v.y * b.half_width * across;
    // Mostly along the side it grazes, so that the line may stay outside; sometimes any direction.
    const SimVec2 side = i % 2 == 0 ? b.v : b.u;
    const float tilt = unit(rng) * std::pow(10.0f, -7.0f * std::fabs(unit(rng)));
    const float phi = i % 3 == 0 ? angle(rng) : std::atan2(side.y, side.x) + tilt;
    const float length = std::pow(10.0f, -5.0f + 7.0f * std::fabs(unit(rng)));
    // The point lies at the start, the end, inside or beyond the segment.
    const float f = i % 7 == 0 ? 0.0f : (i % 7 == 1 ? 1.0f : 0.5f + 0.8f * unit(rng));
    const WorldElement w = wall(qx - std::cos(phi) * length * f, qy - std::sin(phi) * length * f,
                                qx + std::cos(phi) * length * (1.0f - f), qy + std::sin(phi) * length * (1.0f - f));
    const WallContact full = fullWallContact(b, w);
    const bool apart = wallClearlyApart(b, w);
    if (apart) {
      ++rejected;
      ASSERT_FALSE(full.hit) << "case " << i;
    } else if (full.hit) {
      ++hits;
    } else {
      ++grazing_misses;
    }
    ASSERT_TRUE(sameContact(boxWallContact(b, w), full)) << "case " << i;
    ASSERT_TRUE(sameContact(wallContact(pose, fp, w), full)) << "case " << i;
  }
  // Each outcome occurs often enough for the comparison to mean something.
  EXPECT_GT(rejected, cases / 10);
  EXPECT_GT(hits, cases / 10);
  EXPECT_GT(grazing_misses, cases / 100);
}

}  // namespace
