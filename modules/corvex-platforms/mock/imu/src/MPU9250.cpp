/*
 * Mock IMU for the simulated platform. The raw accelerometer, gyro and magnetometer values come
 * from the shared MockHardware model; heading, linear acceleration and integrated velocity are
 * always zero, and the device always reports ready. The first construction while the flag is clear
 * initializes the shared model, and a later one only logs a warning. Each accessor that writes
 * through an output pointer throws std::runtime_error on null.
 */
#include <stdexcept>

#include "corvex/hal/imu/IMU.hpp"
#include "corvex/platforms/mock/MockHardware.hpp"
#include "logging/Logging.hpp"
#include "logging/SourcePath.hpp"

namespace corvex::hal::imu {

namespace {

using corvex::platforms::mock::MockHardware;

// Plain flag: IMUs are built and destroyed only from calls that hold the interpreter lock.
bool imu_initialized = false;


}  // namespace

// Only the instance that sets the flag initializes the hardware model; a later instance is still
// constructed but only logs a warning.
IMU::IMU() {
  if (!imu_initialized) {
    imu_initialized = true;
    MockHardware::instance().ensureInitialized();
    return;
  }
  logging::log_formatted(logging::Level::warn, CORVEX_SOURCE_PATH, CORVEX_SOURCE_PATH,
                         "IMU is already initialized!");
}

// Any instance clears it, so after a second IMU goes a third one is built without a warning.
IMU::~IMU() { imu_initialized = false; }

// All three pointers are checked before any is written, so a null one leaves the other buffers
// untouched.
void IMU::read(float* accel, float* gyro, float* mag) {
  if (accel == nullptr || gyro == nullptr || mag == nullptr) {
    throw std::runtime_error("IMU read failed! One or more output pointers are null.");
  }
  MockHardware& hw = MockHardware::instance();
  accel[0] = hw.getAccelX();
  accel[1] = hw.getAccelY();
  accel[2] = hw.getAccelZ();
  gyro[0] = hw.getGyroX();
  gyro[1] = hw.getGyroY();
  gyro[2] = hw.getGyroZ();
  mag[0] = hw.getMagX();
  mag[1] = hw.getMagY();
  mag[2] = hw.getMagZ();
}

void IMU::calibrate() {
  logging::log_formatted(logging::Level::info, CORVEX_SOURCE_PATH, CORVEX_SOURCE_PATH,
                         "[IMU Mock] Calibration complete (simulated).");
}

// Always 0, whatever values the gyro reports.
float IMU::getHeading() { return 0.0f; }

void IMU::getAngularVelocity(float* out) {
  if (out == nullptr) {
    throw std::runtime_error("IMU getAngularVelocity failed! Output pointer is null.");
  }
  MockHardware& hw = MockHardware::instance();
  out[0] = hw.getGyroX();
  out[1] = hw.getGyroY();
  out[2] = hw.getGyroZ();
}

void IMU::getLinearAcceleration(float* out) {
  if (out == nullptr) {
    throw std::runtime_error("IMU getLinearAcceleration failed! Output pointer is null.");
  }
  out[0] = 0.0f;
  out[1] = 0.0f;
  out[2] = 0.0f;
}

void IMU::getIntegratedVelocity(float* out) {
  if (out == nullptr) {
    throw std::runtime_error("IMU getIntegratedVelocity failed! Output pointer is null.");
  }
  out[0] = 0.0f;
  out[1] = 0.0f;
  out[2] = 0.0f;
}

void IMU::resetIntegratedVelocity() {}

bool IMU::waitUntilReady(int) { return true; }

}  // namespace corvex::hal::imu
