#pragma once

#include "corvex/hal/platform/Probe.hpp"
#include "corvex/hal/platform/ProbeFailedError.hpp"

namespace corvex::hal::platform {

// probe and the two mock controls are supplied by the platform linked into the module.
class Platform {
 public:
  Platform() = delete;

  static ProbeResult probe(const ProbeOptions& options);
  // Logs the outcome and throws ProbeFailedError when a required component failed.
  static void requireHealthy(const ProbeOptions& options);

  static void setMockProbeFailure(Component component, bool fail);
  static void clearMockProbeFailures();
};

}  // namespace corvex::hal::platform
