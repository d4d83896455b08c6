#include "corvex/hal/servo/Servo.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>

#include "DevicePorts.hpp"
#include "corvex/hal/PortRegistry.hpp"
#include "corvex/platforms/mock/FloatToInt.hpp"
#include "corvex/platforms/mock/MockHardware.hpp"

namespace corvex::hal::servo {

namespace {

namespace mock = corvex::platforms::mock;
using mock::MockHardware;

using mock::modelPort;

constexpr unsigned kMaxPort = 4;

// The command carries the low 16 bits of the position truncated toward zero; a position whose
// truncation leaves int32 (NaN included) sends the bits of INT32_MIN, not a saturated value.
std::uint16_t commandPosition(float position) {
  const std::int32_t truncated = mock::truncatesIntoInt32(position)
                                     ? mock::truncateToInt32(position)
                                     : std::numeric_limits<std::int32_t>::min();
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(truncated) & 0xFFFFu);
}

void send(int port, std::uint8_t mode, float position) {
  MockHardware::instance().setServo(modelPort(port), mode, commandPosition(position));
}

}  // namespace

Servo::Servo(int port) : position(0.0f), port(port) {
  mock::checkDevicePort(port, kMaxPort);
  ConstructorPortClaim claim(claimServoPort, releaseServoPort, port);
  MockHardware::instance().ensureInitialized();
  claim.keep();
}

Servo::~Servo() { releaseServoPort(port); }

void Servo::setPosition(float new_position) {
  position = new_position;
  send(port, mock::ENABLED, position);
}

float Servo::getPosition() { return position; }

void Servo::enable() { send(port, mock::ENABLED, position); }

void Servo::disable() { send(port, mock::DISABLED, position); }

// The mock moves at once: speed and easing are not modelled.
void Servo::setSmoothPosition(float target_deg, float, int) { setPosition(target_deg); }

void Servo::fullyDisableAll() {
  MockHardware& hw = MockHardware::instance();
  for (std::size_t p = 0; p < MockHardware::kServoSlots; ++p) {
    hw.setServo(modelPort(p), mock::FULLY_DISABLED, 0);
  }
}

}  // namespace corvex::hal::servo
