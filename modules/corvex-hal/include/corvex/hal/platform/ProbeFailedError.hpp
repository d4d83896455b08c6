#pragma once

#include <stdexcept>
#include <utility>

#include "corvex/hal/platform/Probe.hpp"

namespace corvex::hal::platform {

// what() is the report's summary; the full report stays available to native callers.
class ProbeFailedError : public std::runtime_error {
 public:
  explicit ProbeFailedError(ProbeResult failed)
      : std::runtime_error(failed.summary()), result(std::move(failed)) {}

  ProbeResult result;
};

}  // namespace corvex::hal::platform
