/*
 * Mock analog and digital sensors: each constructor checks its port against its own upper limit,
 * claims the port in the shared registry and makes sure the mock model is initialised, keeping the
 * claim only once that step returns. Destructors release the port, and reads go straight to the
 * model.
 */
#include "DevicePorts.hpp"
#include "corvex/hal/PortRegistry.hpp"
#include "corvex/hal/analog/AnalogSensor.hpp"
#include "corvex/hal/digital/DigitalSensor.hpp"
#include "corvex/platforms/mock/MockHardware.hpp"

namespace {

using corvex::platforms::mock::checkDevicePort;
using corvex::platforms::mock::MockHardware;
using corvex::platforms::mock::modelPort;

constexpr unsigned kMaxAnalogPort = 5;
constexpr unsigned kMaxDigitalPort = 15;

}  // namespace

namespace corvex::hal::analog {

AnalogSensor::AnalogSensor(int port) : port(port) {
  checkDevicePort(port, kMaxAnalogPort);
  // If ensureInitialized throws, the claim is not kept, so no sensor holds the port.
  ConstructorPortClaim claim(claimAnalogPort, releaseAnalogPort, port);
  MockHardware::instance().ensureInitialized();
  claim.keep();
}

AnalogSensor::~AnalogSensor() { releaseAnalogPort(port); }

int AnalogSensor::read() {
  return MockHardware::instance().readAnalog(modelPort(port));
}

}  // namespace corvex::hal::analog

namespace corvex::hal::digital {

DigitalSensor::DigitalSensor(int port) : port(port) {
  checkDevicePort(port, kMaxDigitalPort);
  ConstructorPortClaim claim(claimDigitalPort, releaseDigitalPort, port);
  MockHardware::instance().ensureInitialized();
  claim.keep();
}

DigitalSensor::~DigitalSensor() { releaseDigitalPort(port); }

bool DigitalSensor::read() {
  return MockHardware::instance().readDigital(modelPort(port));
}

}  // namespace corvex::hal::digital
