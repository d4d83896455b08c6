/*
 * Holds the servo registry, a static built on first use, and routes claims (which warn on repeats)
 * and releases to it.
 */
#include "PortSet.hpp"
#include "corvex/hal/PortRegistry.hpp"
#include "logging/SourcePath.hpp"

namespace corvex::hal {

namespace detail {

PortSet& servoPorts() {
  static PortSet ports;
  return ports;
}

}  // namespace detail

bool claimServoPort(int port) {
  return detail::claimPort(detail::servoPorts(), port, CORVEX_SOURCE_PATH,
                    "Servo port {} is already in use!");
}

void releaseServoPort(int port) { detail::servoPorts().erase(port); }

}  // namespace corvex::hal
