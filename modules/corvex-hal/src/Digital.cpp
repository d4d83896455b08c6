/*
 * The process-wide registry of digital ports: claims and releases share one set.
 */
#include "PortSet.hpp"
#include "corvex/hal/PortRegistry.hpp"
#include "logging/SourcePath.hpp"

namespace corvex::hal {

namespace detail {

PortSet& digitalPorts() {
  // Built on first call, so ensurePortRegistries can create it ahead of exit handlers.
  static PortSet ports;
  return ports;
}

}  // namespace detail

bool claimDigitalPort(int port) {
  return detail::claimPort(detail::digitalPorts(), port, CORVEX_SOURCE_PATH,
                    "Digital port {} is already in use!");
}

void releaseDigitalPort(int port) { detail::digitalPorts().erase(port); }

}  // namespace corvex::hal
