#include <cstdint>
#include <stdexcept>

#include "corvex/hal/PortRegistry.hpp"
#include "corvex/hal/analog/AnalogSensor.hpp"
#include "corvex/hal/digital/DigitalSensor.hpp"
#include "corvex/platforms/mock/MockHardware.hpp"

namespace {

using corvex::platforms::mock::MockHardware;

constexpr unsigned kMaxAnalogPort = 5;
constexpr unsigned kMaxDigitalPort = 15;

// Unsigned, so that negative ports fail the same test.
void checkPort(int port, unsigned max_port) {
  if (static_cast<unsigned>(port) > max_port) throw std::out_of_range("Port number out of range");
}

}  // namespace

namespace corvex::hal::analog {

AnalogSensor::AnalogSensor(int port) : port(port) {
  checkPort(port, kMaxAnalogPort);
  ConstructorPortClaim claim(claimAnalogPort, releaseAnalogPort, port);
  MockHardware::instance().ensureInitialized();
  claim.keep();
}

AnalogSensor::~AnalogSensor() { releaseAnalogPort(port); }

int AnalogSensor::read() {
  return MockHardware::instance().readAnalog(static_cast<std::uint8_t>(port));
}

}  // namespace corvex::hal::analog

namespace corvex::hal::digital {

DigitalSensor::DigitalSensor(int port) : port(port) {
  checkPort(port, kMaxDigitalPort);
  ConstructorPortClaim claim(claimDigitalPort, releaseDigitalPort, port);
  MockHardware::instance().ensureInitialized();
  claim.keep();
}

DigitalSensor::~DigitalSensor() { releaseDigitalPort(port); }

bool DigitalSensor::read() {
  return MockHardware::instance().readDigital(static_cast<std::uint8_t>(port));
}

}  // namespace corvex::hal::digital
