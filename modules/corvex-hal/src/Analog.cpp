/*
 * The process-wide registry of analog ports: claims and releases share one set.
 */
#include "PortSet.hpp"
#include "corvex/hal/PortRegistry.hpp"
#include "logging/SourcePath.hpp"

namespace corvex::hal {

namespace detail {

PortSet& analogPorts() {
  // Built on first call, so ensurePortRegistries can create it ahead of exit handlers.
  static PortSet ports;
  return ports;
}

}  // namespace detail

bool claimAnalogPort(int port) {
  return detail::claimPort(detail::analogPorts(), port, CORVEX_SOURCE_PATH,
                    "Analog port {} is already in use!");
}

void releaseAnalogPort(int port) { detail::analogPorts().erase(port); }

}  // namespace corvex::hal
