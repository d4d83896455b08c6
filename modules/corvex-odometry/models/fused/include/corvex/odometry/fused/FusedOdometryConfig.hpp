#pragma once

#include <cstdint>
#include <string>

namespace corvex::odometry::fused {

// Stored as given: bemf_trust is clamped where it is used, turn_axis parsed when applied.
struct FusedOdometryConfig {
  std::int32_t imu_ready_timeout_ms = 1000;
  bool enable_accel_fusion = true;
  float bemf_trust = 0.95f;
  std::string turn_axis = "world_z";
};

}  // namespace corvex::odometry::fused
