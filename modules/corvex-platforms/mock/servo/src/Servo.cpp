#include "corvex/hal/servo/Servo.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "corvex/hal/PortRegistry.hpp"
#include "corvex/platforms/mock/MockHardware.hpp"

namespace corvex::hal::servo {

namespace {

namespace mock = corvex::platforms::mock;
using mock::MockHardware;

constexpr unsigned kMaxPort = 4;

std::uint8_t modelPort(int port) { return static_cast<std::uint8_t>(port); }

// Truncation toward zero; NaN and values outside int32 give INT32_MIN, decided here rather
// than left to an out-of-range conversion.
std::int32_t truncateToInt32(float value) {
  if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

// The command carries the low 16 bits of the truncated position.
std::uint16_t commandPosition(float position) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(truncateToInt32(position)) &
                                    0xFFFFu);
}

void send(int port, std::uint8_t mode, float position) {
  MockHardware::instance().setServo(modelPort(port), mode, commandPosition(position));
}

}  // namespace

Servo::Servo(int port) : position(0.0f), port(port) {
  if (static_cast<unsigned>(port) > kMaxPort) throw std::out_of_range("Port number out of range");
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
  for (std::uint8_t p = 0; p < 4; ++p) hw.setServo(p, mock::FULLY_DISABLED, 0);
}

}  // namespace corvex::hal::servo
