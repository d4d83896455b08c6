/*
 * Fakes the platform hardware probe: each of three components reports ok unless a test forced its
 * failure through setMockProbeFailure, and the overall result fails only when a forced component
 * is also required. The forced flags live in one mutex-guarded array indexed by the component's
 * numeric value, shared by the setters and by every probe.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "corvex/hal/platform/Platform.hpp"

namespace corvex::hal::platform {

namespace {

constexpr std::size_t kComponentCount = 3;

std::mutex forced_probe_failures_mutex;
std::array<bool, kComponentCount> forced_probe_failures{};

bool isForced(Component component) {
  std::lock_guard<std::mutex> lock(forced_probe_failures_mutex);
  return forced_probe_failures[static_cast<std::uint8_t>(component)];
}

void probeComponent(ProbeResult& result, bool& failed, Component component, bool required) {
  const bool forced = isForced(component);
  result.components.push_back(
      ComponentStatus{component, !forced, forced ? "mock: forced failure" : "mock: ok"});
  // A forced but optional component still shows as failed in its own status entry, yet leaves
  // result.ok true.
  if (forced && required) failed = true;
}

}  // namespace

void Platform::setMockProbeFailure(Component component, bool fail) {
  const auto index = static_cast<std::uint8_t>(component);
  // An index of 3 or more is ignored rather than written past the array.
  if (index >= kComponentCount) return;
  std::lock_guard<std::mutex> lock(forced_probe_failures_mutex);
  forced_probe_failures[index] = fail;
}

void Platform::clearMockProbeFailures() {
  std::lock_guard<std::mutex> lock(forced_probe_failures_mutex);
  forced_probe_failures.fill(false);
}

// The mock contacts nothing, so the time-outs are not read.
ProbeResult Platform::probe(const ProbeOptions& options) {
  ProbeResult result;
  result.components.reserve(kComponentCount);
  bool failed = false;
  probeComponent(result, failed, Component::STM32_BRIDGE, options.require_stm32);
  probeComponent(result, failed, Component::IMU, options.require_imu);
  probeComponent(result, failed, Component::MOTORS, options.require_motors);
  result.ok = !failed;
  return result;
}

}  // namespace corvex::hal::platform
