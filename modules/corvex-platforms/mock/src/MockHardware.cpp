/*
 * Implements the process-wide mock hardware model, with stored sensor, motor and servo slots.
 * Accelerometer, magnetometer and gyro X/Y reads return stored values plus random noise. Analog,
 * gyro Z, back-EMF and motor position defer to an attached Simulator when one exists, and analog
 * and gyro Z reads first advance it by the clock time since the previous advance. state_mutex
 * guards the slots, sim_mutex the simulator, clock and odometry origin, and noise_mutex the random
 * generator. Once the stop-for-good latch is set, only stop commands reach the slots and the
 * simulator.
 */
#include "corvex/platforms/mock/MockHardware.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "corvex/platforms/mock/FloatToInt.hpp"
#include "corvex/platforms/mock/WrapAngle.hpp"

namespace corvex::platforms::mock {

namespace {

// Set once by instance(), so createdInstance can tell whether the model exists without creating
// it.
std::atomic<MockHardware*> created_model{nullptr};

constexpr std::uint8_t kMaxAnalogPort = 5;
constexpr std::uint8_t kMaxDigitalBit = 15;

// Low 32 bits of the steady clock in nanoseconds, so the noise differs between runs.
std::uint32_t clockSeed() {
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ticks).count());
}

}  // namespace

// The first call fixes the start point and returns about 0; later calls measure from it.
double secondsSinceFirstCall() {
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return static_cast<double>(nanoseconds) / 1e9;
}

MockHardware::MockHardware() : rng(clockSeed()) {}

MockHardware::~MockHardware() = default;

MockHardware& MockHardware::instance() {
  // Intentionally never freed: exit handlers registered before the first use still need it.
  static MockHardware* const model = [] {
    auto* created = new MockHardware();
    // Published before instance() returns, for createdInstance.
    created_model.store(created);
    return created;
  }();
  return *model;
}

MockHardware* MockHardware::createdInstance() { return created_model.load(); }

// Only takes and releases state_mutex; the result is always true.
bool MockHardware::ensureInitialized() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return true;
}

float MockHardware::drawNoise() {
  // The generator and distribution are shared by every reader, so draws are serialised.
  std::lock_guard<std::mutex> lock(noise_mutex);
  return noise(rng);
}

float MockHardware::addNoise(float x) { return x + drawNoise(); }

float MockHardware::getAccelX() { return addNoise(accel[0]); }
float MockHardware::getAccelY() { return addNoise(accel[1]); }
float MockHardware::getAccelZ() { return addNoise(accel[2]); }
float MockHardware::getGyroX() { return addNoise(gyro[0]); }
float MockHardware::getGyroY() { return addNoise(gyro[1]); }
float MockHardware::getMagX() { return addNoise(mag[0]); }
float MockHardware::getMagY() { return addNoise(mag[1]); }
float MockHardware::getMagZ() { return addNoise(mag[2]); }

float MockHardware::getGyroZ() {
  std::lock_guard<std::mutex> lock(sim_mutex);
  // Advances first so the rate belongs to the current time; without a simulator gyro[2] is used.
  advanceSimulationLocked();
  return addNoise(simulator ? simulator->yaw_rate : gyro[2]);
}

std::uint16_t MockHardware::readAnalog(std::uint8_t port) {
  // Ports 0 to 5 only.
  if (port > kMaxAnalogPort) return 0;
  {
    std::lock_guard<std::mutex> lock(sim_mutex);
    advanceSimulationLocked();
    if (simulator) {
      // A sensor on this port in the simulator overrides the stored value; for other ports
      // readSensor gives nullopt and the stored value is used.
      if (const std::optional<std::uint16_t> value = simulator->readSensor(port)) return *value;
    }
  }
  // Fallback: the stored value plus ten times the noise, clamped to 0..1023 and truncated, e.g.
  // 1020 + 10 × 0.5 = 1025 gives 1023.
  float reading;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    reading = static_cast<float>(analog[port]) + 10.0f * drawNoise();
  }
  return static_cast<std::uint16_t>(std::clamp(reading, 0.0f, 1023.0f));
}

bool MockHardware::readDigital(std::uint8_t bit) {
  if (bit > kMaxDigitalBit) return false;
  std::lock_guard<std::mutex> lock(state_mutex);
  return ((digital >> bit) & 1u) != 0;
}

float MockHardware::getMotorBemf(std::uint8_t port) {
  if (port >= kMotorSlots) return 0.0f;
  {
    std::lock_guard<std::mutex> lock(sim_mutex);
    // Unlike readAnalog, this does not advance the simulator first.
    if (simulator) return static_cast<float>(simulator->getMotorBemf(port));
  }
  std::lock_guard<std::mutex> lock(state_mutex);
  return motors[port].bemf;
}

std::int32_t MockHardware::getMotorPosition(std::uint8_t port) {
  if (port >= kMotorSlots) return 0;
  {
    std::lock_guard<std::mutex> lock(sim_mutex);
    if (simulator) return simulator->getMotorPosition(port);
  }
  std::lock_guard<std::mutex> lock(state_mutex);
  return roundToInt32(motors[port].position);
}

void MockHardware::setMotor(std::uint8_t port, std::uint8_t mode, std::uint32_t value) {
  if (port >= kMotorSlots) return;
  // STOP with value 0 is the one command the stop-for-good latch lets through.
  const bool stop = mode == STOP && value == 0;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!stop && motors_stopped_for_good.load()) return;
    motors[port].mode = mode;
    motors[port].value = value;
  }
  // value / 4 becomes a signed power, e.g. 400 gives 100, or -100 in REVERSE; any other mode gives
  // 0.
  std::int32_t power = static_cast<std::int32_t>(value >> 2);
  if (mode == REVERSE) {
    power = -power;
  } else if (mode != FORWARD) {
    power = 0;
  }
  std::lock_guard<std::mutex> lock(sim_mutex);
  // Checked again: the stop may have reached the simulator since the slot was written.
  if (simulator && (stop || !motors_stopped_for_good.load())) simulator->setMotorPower(port, power);
}

void MockHardware::setMotorVelocity(std::uint8_t port, std::int32_t velocity) {
  if (port >= kMotorSlots) return;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (velocity != 0 && motors_stopped_for_good.load()) return;
    motors[port].mode = velocity > 0 ? FORWARD : (velocity < 0 ? REVERSE : STOP);
    // Computed unsigned so that the magnitude of INT32_MIN is representable.
    const auto bits = static_cast<std::uint32_t>(velocity);
    // e.g. -5 gives 0u - 0xFFFFFFFB = 5.
    motors[port].value = velocity < 0 ? 0u - bits : bits;
  }
  std::lock_guard<std::mutex> lock(sim_mutex);
  // The latch is checked again under sim_mutex, for the same reason as in setMotor.
  if (simulator && (velocity == 0 || !motors_stopped_for_good.load())) {
    simulator->setMotorVelocity(port, velocity);
  }
}

void MockHardware::stopMotorsForGood() {
  // Set before the loop, so a non-stop command arriving meanwhile is already refused while the
  // STOP, 0 commands still pass.
  motors_stopped_for_good.store(true);
  for (std::size_t port = 0; port < kMotorSlots; ++port) {
    setMotor(static_cast<std::uint8_t>(port), STOP, 0);
  }
}

bool MockHardware::motorsStoppedForGood() const { return motors_stopped_for_good.load(); }

void MockHardware::setServo(std::uint8_t port, std::uint8_t mode, std::uint16_t position) {
  if (port >= kServoSlots) return;
  std::lock_guard<std::mutex> lock(state_mutex);
  servos[port].mode = mode;
  servos[port].position = position;
}

bool MockHardware::hasSimulator() {
  std::lock_guard<std::mutex> lock(sim_mutex);
  return simulator != nullptr;
}

void MockHardware::advanceSimulation() {
  std::lock_guard<std::mutex> lock(sim_mutex);
  advanceSimulationLocked();
}

void MockHardware::advanceSimulationLocked() {
  // The caller holds sim_mutex; nothing happens unless auto-advance is on and both a simulator and
  // a clock exist.
  if (!auto_advance || !simulator || !clock) return;
  const double now = clock();
  const double dt = now - last_advance_time;
  // Updated even when dt <= 0, so a clock that goes back only moves the baseline.
  last_advance_time = now;
  if (dt > 0.0) {
    // A longer gap is simulated as one maximal step; the rest of it is dropped.
    simulator->step(static_cast<float>(std::min(static_cast<double>(max_step), dt)));
  }
}

void MockHardware::resetOdometryOrigin() {
  std::lock_guard<std::mutex> lock(sim_mutex);
  resetOdometryOriginLocked();
}

// The caller holds sim_mutex.
void MockHardware::resetOdometryOriginLocked() {
  if (simulator) odom_origin = simulator->pose;
}

SimPose MockHardware::getOdometryPose() {
  std::lock_guard<std::mutex> lock(sim_mutex);
  SimPose relative{};
  if (!simulator) return relative;
  const SimPose& p = simulator->pose;
  const float dx = p.x - odom_origin.x;
  const float dy = p.y - odom_origin.y;
  const float c = std::cos(odom_origin.heading);
  const float s = std::sin(odom_origin.heading);
  // Rotates the offset by minus the origin heading into the origin's frame: origin (10, 0, π/2)
  // and pose (10, 5, π/2) give (5, 0, 0), 5 straight ahead.
  relative.x = c * dx + s * dy;
  relative.y = c * dy - s * dx;
  relative.heading = wrapAngle(p.heading - odom_origin.heading);
  return relative;
}

float MockHardware::getYawRate() {
  std::lock_guard<std::mutex> lock(sim_mutex);
  // Does not advance the simulator; 0 without one.
  return simulator ? simulator->yaw_rate : 0.0f;
}

void MockHardware::attachSimulator(std::unique_ptr<Simulator> sim, std::function<double()> clock) {
  if (!sim) throw std::invalid_argument("attachSimulator: no simulator given");
  // Validated before anything is stored or locked.
  validateRobotConfig(sim->config);
  std::lock_guard<std::mutex> lock(sim_mutex);
  // Replacing it would destroy a simulator that callers may still hold by reference.
  if (simulator) throw std::runtime_error("attachSimulator: a simulator is already attached");
  simulator = std::move(sim);
  auto_advance = true;
  // An empty clock keeps any clock set before.
  if (clock) this->clock = std::move(clock);
  // The baseline is the attach time, so the first advance steps only the time since then.
  last_advance_time = this->clock ? this->clock() : 0.0;
  // Odometry is measured from the simulator's pose at attach.
  resetOdometryOriginLocked();
}

}  // namespace corvex::platforms::mock
