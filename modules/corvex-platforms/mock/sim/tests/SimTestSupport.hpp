#pragma once

#include <initializer_list>
#include <limits>
#include <ostream>
#include <vector>

#include "corvex/platforms/mock/Simulator.hpp"

namespace corvex::platforms::mock {

inline bool operator==(const SimPose& a, const SimPose& b) {
  return a.x == b.x && a.y == b.y && a.heading == b.heading;
}
inline std::ostream& operator<<(std::ostream& os, const SimPose& p) {
  return os << "(" << p.x << ", " << p.y << ", " << p.heading << ")";
}
inline bool operator==(const WorldElement& a, const WorldElement& b) {
  return a.type == b.type && a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2 &&
         a.width == b.width;
}
inline std::ostream& operator<<(std::ostream& os, const WorldElement& e) {
  return os << "{type " << static_cast<int>(e.type) << ", (" << e.x1 << ", " << e.y1 << ")-(" << e.x2
            << ", " << e.y2 << "), width " << e.width << "}";
}

}  // namespace corvex::platforms::mock

namespace sim_test {

using namespace corvex::platforms::mock;

// pi and 2 pi rounded to float, the values the simulator wraps headings with.
inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

inline WorldElement wall(float x1, float y1, float x2, float y2, float width = 0.0f) {
  return WorldElement{ElementType::WALL, x1, y1, x2, y2, width};
}

inline WorldElement line(float x1, float y1, float x2, float y2, float width = 0.0f) {
  return WorldElement{ElementType::LINE, x1, y1, x2, y2, width};
}

inline Footprint box(float width, float length, float offset_x = 0.0f, float offset_y = 0.0f) {
  return Footprint{width, length, offset_x, offset_y};
}

// The small world of the simulator tests: a 200 x 100 cm table with a thick wall across its
// right half and a floor line along y = 50.
inline World smallWorld() {
  World w;
  w.width = 200.0f;
  w.height = 100.0f;
  w.elements = {wall(150.0f, 20.0f, 150.0f, 80.0f, 4.0f), line(0.0f, 50.0f, 120.0f, 50.0f, 1.0f)};
  return w;
}

// A differential robot without friction or noise, so that motor values are easy to predict.
inline Simulator frictionlessRobot() {
  Simulator sim;
  sim.config.viscous_friction = 0.0f;
  sim.config.coulomb_friction = 0.0f;
  sim.config.bemf_noise_gain = 0.0f;
  return sim;
}

}  // namespace sim_test

// Failure messages name the table row instead of dumping its bytes. The case tables live in each
// test file's unnamed namespace, which is this one, so the printer is found beside them.
namespace {

template <class Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
  return os << c.name;
}

}  // namespace
