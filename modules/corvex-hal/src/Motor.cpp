#include "corvex/hal/motor/Motor.hpp"

#include "PortSet.hpp"
#include "corvex/hal/PortRegistry.hpp"
#include "logging/SourcePath.hpp"

namespace corvex::hal {

namespace detail {

PortSet& motorPorts() {
  static PortSet ports;
  return ports;
}

}  // namespace detail

bool claimMotorPort(int port) {
  return detail::claimPort(detail::motorPorts(), port, CORVEX_SOURCE_PATH,
                    "Motor port {} is already in use!");
}

void releaseMotorPort(int port) { detail::motorPorts().erase(port); }

namespace motor {

Motor::~Motor() {
  // Separate guards: a brake whose log line fails must still free the port.
  try {
    Motor::brake();
  } catch (...) {
  }
  try {
    releaseMotorPort(port);
  } catch (...) {
  }
}

}  // namespace motor

}  // namespace corvex::hal
