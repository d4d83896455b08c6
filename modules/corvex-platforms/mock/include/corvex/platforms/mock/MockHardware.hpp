#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include "corvex/platforms/mock/Simulator.hpp"

namespace corvex::platforms::mock {

// Unscoped with a byte underlying type: the slots keep the raw mode byte of a command, which
// need not be one of the named values.
enum MotorMode : std::uint8_t {
  STOP = 0,
  REVERSE = 1,
  FORWARD = 2,
};

enum ServoMode : std::uint8_t {
  FULLY_DISABLED = 0,
  DISABLED = 1,
  ENABLED = 2,
};

struct MockMotorState {
  std::uint8_t mode = STOP;
  std::uint32_t value = 0;
  float position = 0.0f;
  float bemf = 0.0f;
};

struct MockServoState {
  std::uint8_t mode = DISABLED;
  std::uint16_t position = 1500;
};

// Steady-clock seconds since the first call of this function in the process.
double secondsSinceFirstCall();

// The process-wide model behind every mock device. Lock rules: state_mutex and sim_mutex are
// never held together; noise_mutex is innermost and is taken alone or under one of the two.
class MockHardware {
 public:
  MockHardware();
  ~MockHardware();
  MockHardware(const MockHardware&) = delete;
  MockHardware& operator=(const MockHardware&) = delete;

  // Created on first use and never destroyed, so that the exit-time Motor::disableAll finds it
  // whatever the order of the exit handlers.
  static MockHardware& instance();
  // The model once instance() has created it, else nullptr; only loads an atomic.
  static MockHardware* createdInstance();

  bool ensureInitialized();

  float addNoise(float x);

  float getAccelX();
  float getAccelY();
  float getAccelZ();
  float getGyroX();
  float getGyroY();
  float getGyroZ();
  float getMagX();
  float getMagY();
  float getMagZ();

  std::uint16_t readAnalog(std::uint8_t port);
  bool readDigital(std::uint8_t bit);
  float getMotorBemf(std::uint8_t port);
  std::int32_t getMotorPosition(std::uint8_t port);

  // Once the motors are stopped for good, both take stop commands only and drop every other one.
  void setMotor(std::uint8_t port, std::uint8_t mode, std::uint32_t value);
  void setMotorVelocity(std::uint8_t port, std::int32_t velocity);
  // Stops every motor slot and keeps them stopped: a command running on another thread either
  // lands before the stop or is dropped.
  void stopMotorsForGood();
  bool motorsStoppedForGood() const;
  void setServo(std::uint8_t port, std::uint8_t mode, std::uint16_t position);

  bool hasSimulator();
  void advanceSimulation();
  void advanceSimulationLocked();
  void resetOdometryOrigin();
  SimPose getOdometryPose();
  float getYawRate();

  // Takes ownership of a configured simulator and turns auto-advance on. A given clock replaces
  // the current one. Either way the advance restarts from the clock's value now, so the first
  // reading steps by the time since attaching, not since the clock's zero. The origin becomes
  // the simulator's current pose. Once attached, the simulator stays until the model is
  // destroyed: an empty simulator or one whose drive names a port outside 0 to 3 is refused
  // with std::invalid_argument, a second attach with std::runtime_error, each changing nothing.
  void attachSimulator(std::unique_ptr<Simulator> sim, std::function<double()> clock = {});

  // Motor and servo slots: ports 0 to 3. Devices accept port 4 too, which has no slot.
  static constexpr std::size_t kMotorSlots = 4;
  static constexpr std::size_t kServoSlots = 4;

  std::mutex state_mutex;
  // Set before the stop commands are written and read under the mutex of each write, so that a
  // command's check and its write are one step with respect to the stop. Never cleared, except
  // in a forked child (a process of its own), inside fork.
  std::atomic<bool> motors_stopped_for_good{false};
  std::array<MockMotorState, kMotorSlots> motors{};
  std::array<MockServoState, kServoSlots> servos{};
  std::array<std::uint16_t, 6> analog{512, 512, 512, 512, 512, 512};
  std::uint16_t digital = 0;

  std::mt19937 rng;
  std::normal_distribution<float> noise{0.0f, 0.01f};
  std::mutex noise_mutex;

  std::array<float, 3> gyro{0.0f, 0.0f, 0.0f};
  std::array<float, 3> accel{0.0f, 0.0f, 9.81f};
  std::array<float, 3> mag{0.0f, 0.0f, 1.0f};

  std::mutex sim_mutex;
  std::unique_ptr<Simulator> simulator;
  SimPose odom_origin{};
  bool auto_advance = false;
  std::function<double()> clock = secondsSinceFirstCall;
  double last_advance_time = 0.0;
  float max_step = 0.05f;

 private:
  float drawNoise();
  void resetOdometryOriginLocked();
};

}  // namespace corvex::platforms::mock
