#include "corvex/hal/motor/Motor.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "DevicePorts.hpp"
#include "corvex/hal/PortRegistry.hpp"
#include "corvex/platforms/mock/FloatToInt.hpp"
#include "corvex/platforms/mock/MockHardware.hpp"
#include "logging/Logging.hpp"
#include "logging/SourcePath.hpp"

namespace corvex::hal::motor {

namespace {

namespace mock = corvex::platforms::mock;
using mock::MockHardware;

using mock::modelPort;

constexpr unsigned kMaxPort = 4;

// Written so that NaN fails both checks.
void validateCalibration(const MotorCalibration& calibration) {
  if (!(calibration.ticks_to_rad > 0.0)) {
    throw std::invalid_argument("MotorCalibration: ticks_to_rad must be > 0");
  }
  if (!(calibration.vel_lpf_alpha >= 0.0 && calibration.vel_lpf_alpha <= 1.0)) {
    throw std::invalid_argument("MotorCalibration: vel_lpf_alpha must be in [0, 1]");
  }
}

// The negation of INT32_MIN does not fit; it saturates.
int invertVelocity(int velocity) {
  if (velocity == std::numeric_limits<int>::min()) return std::numeric_limits<int>::max();
  return -velocity;
}

void stop(int port) { MockHardware::instance().setMotor(modelPort(port), mock::STOP, 0); }

// Also runs on the motor-safety watcher thread and in exit handlers, where an exception
// (a logging start that fails) would terminate the process; the motors are stopped by now.
void logDisabled() {
  try {
    logging::log_formatted(logging::Level::info, CORVEX_SOURCE_PATH, CORVEX_SOURCE_PATH,
                           "Mock Motor disableAll executed");
  } catch (...) {
  }
}

}  // namespace

Motor::Motor(int port, bool inverted, MotorCalibration calibration)
    : port(port), inverted(inverted), calibration(calibration) {
  validateCalibration(this->calibration);
  mock::checkDevicePort(port, kMaxPort);
  // The log line can fail (logging cannot start): then no motor is built and none holds the port.
  ConstructorPortClaim claim(claimMotorPort, releaseMotorPort, port);
  MockHardware::instance().ensureInitialized();
  logging::log_formatted(logging::Level::info, CORVEX_SOURCE_PATH, CORVEX_SOURCE_PATH,
                         "Mock Motor ctor port={} inverted={}", port, inverted);
  claim.keep();
}

void Motor::setSpeed(int percent) {
  if (percent < -100 || percent > 100) throw std::out_of_range("speed -100 - 100");
  std::uint8_t mode = mock::STOP;
  if (percent != 0) {
    const bool forward = inverted ? percent < 0 : percent > 0;
    mode = forward ? mock::FORWARD : mock::REVERSE;
  }
  const auto magnitude = static_cast<std::uint32_t>(percent < 0 ? -percent : percent);
  MockHardware::instance().setMotor(modelPort(port), mode, magnitude * 4u);
}

void Motor::setVelocity(int velocity) {
  MockHardware::instance().setMotorVelocity(modelPort(port),
                                            inverted ? invertVelocity(velocity) : velocity);
}

void Motor::moveToPosition(int, int) {}

void Motor::moveRelative(int, int) {}

int Motor::getPosition() { return MockHardware::instance().getMotorPosition(modelPort(port)); }

int Motor::getBemf() {
  // Saturating: a simulated BEMF near the int32 limits becomes a float just outside them.
  return mock::truncateToInt32(MockHardware::instance().getMotorBemf(modelPort(port)));
}

bool Motor::isDone() { return true; }

void Motor::brake() {
  stop(port);
  logging::log_formatted(logging::Level::info, CORVEX_SOURCE_PATH, CORVEX_SOURCE_PATH,
                         "Mock Motor port={} brake", port);
}

void Motor::off() {
  stop(port);
  logging::log_formatted(logging::Level::info, CORVEX_SOURCE_PATH, CORVEX_SOURCE_PATH,
                         "Mock Motor port={} off", port);
}

void Motor::resetPositionCounter() {}

const MotorCalibration& Motor::getCalibration() const { return calibration; }

void Motor::setCalibration(const MotorCalibration& new_calibration) {
  validateCalibration(new_calibration);
  calibration = new_calibration;
  logging::log_formatted(logging::Level::info, CORVEX_SOURCE_PATH, CORVEX_SOURCE_PATH,
                         "Mock Motor port={} setCalibration ticks_to_rad={}", port,
                         calibration.ticks_to_rad);
}

int Motor::getPort() const { return port; }

bool Motor::isInverted() const { return inverted; }

void Motor::disableAll() {
  MockHardware& hw = MockHardware::instance();
  for (std::size_t p = 0; p < MockHardware::kMotorSlots; ++p) {
    hw.setMotor(modelPort(p), mock::STOP, 0);
  }
  logDisabled();
}

void Motor::disableAllForGood() {
  stopAllForGood();
  logDisabled();
}

void Motor::stopAllForGood() { MockHardware::instance().stopMotorsForGood(); }

// Called from a signal handler: the loads and the store below must be lock-free.
static_assert(std::atomic<bool>::is_always_lock_free &&
              std::atomic<MockHardware*>::is_always_lock_free);

void Motor::refuseMovingCommands() noexcept {
  // A model that does not exist yet holds no command; creating it here would allocate.
  if (MockHardware* hw = MockHardware::createdInstance()) hw->motors_stopped_for_good.store(true);
}

void Motor::clearStopForGoodInForkedChild() {
  // A model that does not exist yet has nothing to clear; creating it here would allocate.
  if (MockHardware* hw = MockHardware::createdInstance()) hw->motors_stopped_for_good.store(false);
}

void Motor::enableAll() {
  if (MockHardware::instance().motorsStoppedForGood()) return;
  logging::log_formatted(logging::Level::info, CORVEX_SOURCE_PATH, CORVEX_SOURCE_PATH,
                         "Mock Motor enableAll executed (no-op on mock)");
}

void Motor::sendHeartbeat() {}

}  // namespace corvex::hal::motor
