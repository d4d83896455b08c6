/*
 * Planar geometry for the mock robot simulator: it builds the wall segments of a table, places the
 * robot's rectangular footprint at a pose, tests it against walls, moves it step by step toward a
 * target pose with wall collisions, casts distance rays and tests whether a point lies on a floor
 * line. simulateSegment calls footprintBox and boxWallContact for every candidate step, and
 * boxWallContact tries the cheap double-precision rejection before the float test.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "SimMath.hpp"
#include "corvex/platforms/mock/Simulator.hpp"

namespace corvex::platforms::mock {

using sim_detail::wrapAngle;

namespace {

// Bounds simulateSegment's loop; with steps of at most 1 cm, a clear path longer than about 40 m
// is cut off.
constexpr int kPassLimit = 4000;
// One tolerance for zero lengths, zero angles and contact depth throughout this file.
constexpr float kEps = 1e-6f;
constexpr float kMaxStepLength = 1.0f;        // cm
constexpr float kMaxStepRotation = 0.08726647f;  // rad, about 5 degrees

WorldElement wallSegment(float x1, float y1, float x2, float y2) {
  return WorldElement{ElementType::WALL, x1, y1, x2, y2, 0.0f};
}

}  // namespace

std::vector<WorldElement> buildWalls(const World& world) {
  // Sized once and written in place: this runs at every step and every IR reading.
  std::size_t most = 4;
  // Each WALL can yield up to four segments, plus four for the border. Example: two walls give 12
  // slots; one thin and one thick wall with a border use 9, and the vector is trimmed to that
  // below.
  for (const WorldElement& e : world.elements) {
    if (e.type == ElementType::WALL) most += 4;
  }
  std::vector<WorldElement> walls(most);
  WorldElement* out = walls.data();
  for (const WorldElement& e : world.elements) {
    if (e.type != ElementType::WALL) continue;
    const float w = e.width > 0.0f ? e.width : 0.0f;  // NaN counts as 0
    // A wall thinner than 0.01 cm is kept as its centre line.
    if (w < 0.01f) {
      *out++ = wallSegment(e.x1, e.y1, e.x2, e.y2);
      continue;
    }
    const float L = std::hypot(e.x2 - e.x1, e.y2 - e.y1);
    // A zero-length thick wall has no direction to offset along; it stays one degenerate segment,
    // which fullWallContact and castRay both skip.
    if (L <= kEps) {
      *out++ = wallSegment(e.x1, e.y1, e.x2, e.y2);
      continue;
    }
    // (ox, oy) is the wall's left normal scaled to half the thickness. Example: (0, 0) to (10, 0)
    // with width 2 gives (0, 1), so the rectangle spans y from -1 to 1.
    const float ox = -(e.y2 - e.y1) / L * (w / 2.0f);
    const float oy = (e.x2 - e.x1) / L * (w / 2.0f);
    out[0] = wallSegment(e.x1 + ox, e.y1 + oy, e.x2 + ox, e.y2 + oy);
    out[1] = wallSegment(e.x2 + ox, e.y2 + oy, e.x2 - ox, e.y2 - oy);
    out[2] = wallSegment(e.x2 - ox, e.y2 - oy, e.x1 - ox, e.y1 - oy);
    out[3] = wallSegment(e.x1 - ox, e.y1 - oy, e.x1 + ox, e.y1 + oy);
    out += 4;
  }
  // No border when either size is zero, negative or NaN.
  if (world.width > 0.0f && world.height > 0.0f) {
    const float W = world.width;
    const float H = world.height;
    *out++ = wallSegment(0.0f, 0.0f, W, 0.0f);
    *out++ = wallSegment(W, 0.0f, W, H);
    *out++ = wallSegment(W, H, 0.0f, H);
    *out++ = wallSegment(0.0f, H, 0.0f, 0.0f);
  }
  walls.resize(static_cast<std::size_t>(out - walls.data()));
  return walls;
}

FootprintBox footprintBox(const SimPose& pose, const Footprint& footprint) {
  // Example: heading 0 with offset (2, 3) puts the box centre at (x - 2, y + 3).
  const float c = std::cos(pose.heading);
  const float s = std::sin(pose.heading);
  const float cx = footprint.center_offset_x;
  const float cy = footprint.center_offset_y;
  FootprintBox box;
  box.center = {pose.x - cx * c - cy * s, pose.y - cx * s + cy * c};
  box.u = {c, s};
  box.half_length = footprint.length / 2.0f;
  box.v = {-s, c};
  box.half_width = footprint.width / 2.0f;
  return box;
}

namespace sim_detail {

// Conservative: true only when the float test of fullWallContact cannot report a hit. It works in
// double on the same float inputs, scaled by the wall length instead of normalised (so without
// hypot and divisions), and keeps a margin of 1e-4 of the magnitudes involved, some hundred times
// the rounding error of the float test. NaN or infinite inputs make every comparison fail or the
// margin infinite, so they never pass here.
bool wallClearlyApart(const FootprintBox& box, const WorldElement& wall) {
  const double dx = static_cast<double>(wall.x2 - wall.x1);
  const double dy = static_cast<double>(wall.y2 - wall.y1);
  const double rx = static_cast<double>(box.center.x - wall.x1);
  const double ry = static_cast<double>(box.center.y - wall.y1);
  const double hl = box.half_length;
  const double hw = box.half_width;
  const double ux = box.u.x, uy = box.u.y, vx = box.v.x, vy = box.v.y;
  const double l1 = std::fabs(dx) + std::fabs(dy);  // at least the wall length
  const double margin =
      1e-4 * (std::fabs(rx) + std::fabs(ry) + std::fabs(hl) + std::fabs(hw) + l1 + 1.0) * l1;
  const double along = rx * dx + ry * dy;  // s and r of the float test, times the length
  const double reach = std::fabs(dx * ux + dy * uy) * hl + std::fabs(dx * vx + dy * vy) * hw;
  // Example: wall (0, 0) to (10, 0), box centred at (-20, 0), heading 0, half length 5, half width
  // 7.5: along = -200, reach = 50, margin about 0.04, so the wall is apart.
  if (along + reach < -margin) return true;
  // The far end of the wall sits at the squared length in these scaled units.
  if (along - reach > dx * dx + dy * dy + margin) return true;
  const double across = ry * dx - rx * dy;  // dist and rn, times the length
  const double extent = std::fabs(dx * uy - dy * ux) * hl + std::fabs(dx * vy - dy * vx) * hw;
  return std::fabs(across) > extent + margin;
}

WallContact fullWallContact(const FootprintBox& box, const WorldElement& wall) {
  WallContact contact;
  const float dx = wall.x2 - wall.x1;
  const float dy = wall.y2 - wall.y1;
  const float L = std::hypot(dx, dy);
  // A wall of zero length never touches.
  if (L <= kEps) return contact;
  const SimVec2 t{dx / L, dy / L};
  const SimVec2 rel{box.center.x - wall.x1, box.center.y - wall.y1};
  const float s = rel.x * t.x + rel.y * t.y;
  const float r = std::fabs(t.x * box.u.x + t.y * box.u.y) * box.half_length +
                  std::fabs(t.x * box.v.x + t.y * box.v.y) * box.half_width;
  // The box's extent along the wall, s - r to s + r, must overlap 0 to L.
  if (s + r < 0.0f || s - r > L) return contact;
  const SimVec2 a{-t.y, t.x};
  const float dist = rel.x * a.x + rel.y * a.y;
  const float rn = std::fabs(a.x * box.u.x + a.y * box.u.y) * box.half_length +
                   std::fabs(a.x * box.v.x + a.y * box.v.y) * box.half_width;
  // The half extent across the wall must exceed the centre's distance by more than kEps; a NaN
  // comparison fails, so NaN gives no hit.
  if (!(rn - kEps > std::fabs(dist))) return contact;
  contact.wall = wall;
  // A centre exactly on the wall line takes the normal a.
  contact.normal = dist >= 0.0f ? a : SimVec2{-a.x, -a.y};
  contact.tangent = t;
  // Example: wall along +x, box centre at y = 5, heading 0, half width 7.5: dist 5, rn 7.5, depth
  // 2.5, normal (0, 1).
  contact.depth = rn - std::fabs(dist);
  contact.hit = true;
  return contact;
}

WallContact boxWallContact(const FootprintBox& box, const WorldElement& wall) {
  if (wallClearlyApart(box, wall)) return WallContact{};
  return fullWallContact(box, wall);
}

}  // namespace sim_detail

WallContact wallContact(const SimPose& pose, const Footprint& footprint, const WorldElement& wall) {
  return sim_detail::boxWallContact(footprintBox(pose, footprint), wall);
}

std::vector<SimPose> simulateSegment(const SimPose& start, const SimPose& target,
                                     const Footprint& footprint,
                                     const std::vector<WorldElement>& walls) {
  // R is the remaining translation and rho the remaining turn; both shrink as steps are accepted.
  SimVec2 R{target.x - start.x, target.y - start.y};
  float rho = wrapAngle(target.heading - start.heading);
  SimPose P = start;
  int passes = 0;
  std::vector<SimPose> path;
  for (;;) {
    passes += 1;
    const float D = std::hypot(R.x, R.y);
    if (D <= kEps && std::fabs(rho) <= kEps) break;
    // Example: 2.5 cm and 0.2 rad to go give passes of 1, 1 and 0.5 cm with turns of about 0.087,
    // 0.087 and 0.025 rad.
    const float m = D > kEps ? std::fmin(D, kMaxStepLength) : 0.0f;
    const float q = std::fabs(rho) > kEps ? std::copysign(std::fmin(std::fabs(rho), kMaxStepRotation), rho)
                                          : 0.0f;
    const SimVec2 sigma = D <= kEps ? SimVec2{} : SimVec2{R.x / D * m, R.y / D * m};
    const SimPose K{P.x + sigma.x, P.y + sigma.y, wrapAngle(P.heading + q)};

    // A pure rotation step is never tested against walls.
    bool contact = false;
    WallContact found;
    FootprintBox box;
    if (m > kEps) {
      box = footprintBox(K, footprint);
      const bool still = std::hypot(sigma.x, sigma.y) <= kEps;
      for (const WorldElement& wall : walls) {
        const WallContact c = sim_detail::boxWallContact(box, wall);
        if (!c.hit) continue;
        // Only walls the step moves into count, so the box can back away from or slide along a
        // wall it already touches.
        const bool into = sigma.x * c.normal.x + sigma.y * c.normal.y < -kEps || still;
        if (!into) continue;
        // On equal depth the earlier wall wins.
        if (!contact || c.depth > found.depth) {
          found = c;
          contact = true;
        }
      }
    }

    if (!contact) {
      P = K;
      R = {R.x - sigma.x, R.y - sigma.y};
      rho = wrapAngle(rho - q);
      path.push_back(K);
    } else {
      const SimVec2 n = found.normal;
      SimVec2 t = found.tangent;
      // Signed gap between the box's near face and the wall line along the normal; negative means
      // overlap, and Q pushes K out by that much. In the depth example above, pen is -2.5 and Q
      // moves 2.5 cm along n.
      const float pen = (box.center.x - found.wall.x1) * n.x + (box.center.y - found.wall.y1) * n.y -
                        (std::fabs(n.x * box.u.x + n.y * box.u.y) * box.half_length +
                         std::fabs(n.x * box.v.x + n.y * box.v.y) * box.half_width);
      const SimVec2 Q = pen >= 0.0f ? SimVec2{K.x, K.y} : SimVec2{K.x - pen * n.x, K.y - pen * n.y};
      const SimVec2 M{Q.x - P.x, Q.y - P.y};
      R = {R.x - M.x, R.y - M.y};
      // The tangent is turned to point along the remaining movement; lambda is the part that
      // slides along the wall, and the part into it is dropped.
      if (R.x * t.x + R.y * t.y < 0.0f) t = {-t.x, -t.y};
      const float lambda = R.x * t.x + R.y * t.y;
      const bool moved = std::fabs(M.x) > kEps || std::fabs(M.y) > kEps;
      // Nothing left to slide: the pushed-out pose is recorded only if it differs from P, then the
      // loop ends and any remaining turn is not made.
      if (lambda <= kEps) {
        if (moved || std::fabs(wrapAngle(K.heading - P.heading)) > kEps) {
          P = {Q.x, Q.y, K.heading};
          path.push_back(P);
        }
        break;
      }
      // While sliding, the heading turns to face the tangent and rho is cleared, so the target
      // heading is no longer pursued.
      const float h = std::atan2(t.y, t.x);
      const SimPose slid{Q.x, Q.y, h};
      if (moved || std::fabs(wrapAngle(h - P.heading)) > kEps) path.push_back(slid);
      P = slid;
      R = {t.x * lambda, t.y * lambda};
      rho = 0.0f;
    }
    if (passes >= kPassLimit) break;
  }
  // The poses accepted so far are still returned; only a message goes to stderr.
  if (passes >= kPassLimit) {
    std::fprintf(stderr,
                 "[zintra-sim] simulateSegment: hit iteration limit (%d); physics truncated at (%.1f, %.1f)\n",
                 kPassLimit, static_cast<double>(P.x), static_cast<double>(P.y));
  }
  return path;
}

// Solves the ray (x, y) + t(cos, sin) against each segment wall.x1 + u(ex, ey); t is the distance
// along the unit ray, u the place on the segment. Keeping best as the bound for t leaves the
// nearest hit.
float castRay(float x, float y, float angle, float max_range, const std::vector<WorldElement>& walls) {
  float best = max_range;
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  for (const WorldElement& wall : walls) {
    const float ex = wall.x2 - wall.x1;
    const float ey = wall.y2 - wall.y1;
    const float den = ey * c - ex * s;
    if (std::fabs(den) < kEps) continue;  // parallel
    const float wx = wall.x1 - x;
    const float wy = wall.y1 - y;
    const float t = (wx * ey - wy * ex) / den;
    // A NaN t fails this test, so it never replaces best.
    if (!(t >= 0.0f && t <= best)) continue;
    const float u = (wx * s - wy * c) / den;
    if (!(u >= 0.0f && u <= 1.0f)) continue;
    best = t;
  }
  return best;
}

bool isOnLine(const World& world, float x, float y) {
  for (const WorldElement& e : world.elements) {
    if (e.type != ElementType::LINE) continue;
    // Written so that a NaN width gives 0.75, as a NaN wall thickness counts as 0.
    const float half_width = e.width * 0.5f;
    const float threshold = half_width > 0.75f ? half_width : 0.75f;
    const float ex = e.x2 - e.x1;
    const float ey = e.y2 - e.y1;
    const float wx = x - e.x1;
    const float wy = y - e.y1;
    // k / ee is where the point projects on the segment, 0 to 1; beyond either end the nearest end
    // point is measured. A zero-length line gives k = 0 and is measured from its point.
    const float k = wx * ex + wy * ey;
    const float ee = ex * ex + ey * ey;
    float distance;
    if (k <= 0.0f) {
      distance = std::hypot(x - e.x1, y - e.y1);
    } else if (k >= ee) {
      distance = std::hypot(x - e.x2, y - e.y2);
    } else {
      distance = std::hypot(x - (e.x1 + ex * k / ee), y - (e.y1 + ey * k / ee));
    }
    if (distance <= threshold) return true;
  }
  return false;
}

}  // namespace corvex::platforms::mock
