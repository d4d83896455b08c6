#pragma once

namespace corvex::odometry {

// Metres, in the frame of the origin set by the last reset.
struct DistanceFromOrigin {
  double forward = 0.0;
  double lateral = 0.0;
  double straight_line = 0.0;
};

}  // namespace corvex::odometry
