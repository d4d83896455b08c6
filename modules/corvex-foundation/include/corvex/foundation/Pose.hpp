#pragma once

#include <Eigen/Core>

namespace corvex::foundation {

// Passed by value between modules: every module must see this exact layout.
struct Pose {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();
  float heading = 0.0f;
};

}  // namespace corvex::foundation
