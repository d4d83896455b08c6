#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvex::hal::platform {

enum class Component : std::uint8_t {
  STM32_BRIDGE = 0,
  IMU = 1,
  MOTORS = 2,
};

// Static text; any value outside the three members is "unknown".
const char* componentName(Component c);

struct ComponentStatus {
  Component component;
  bool ok;
  std::string detail;
};

// The Python repr of a status, e.g. "<ComponentStatus imu ok=True detail='mock: ok'>".
std::string statusText(const ComponentStatus& status);

struct ProbeResult {
  // Decided by the probe from the options (only required components count); never recomputed
  // from the entries.
  bool ok = false;
  std::vector<ComponentStatus> components;

  std::string summary() const;
  std::vector<ComponentStatus> failedComponents() const;
};

// Stored as given: a platform decides what a zero or negative time-out means.
struct ProbeOptions {
  std::int32_t stm32_timeout_ms = 1500;
  std::int32_t imu_timeout_ms = 1500;
  std::int32_t motor_timeout_ms = 500;
  bool require_stm32 = true;
  bool require_imu = true;
  bool require_motors = false;
};

}  // namespace corvex::hal::platform
