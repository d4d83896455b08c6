#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Shared by zintra.hal and zintra.velquist: velquist calls the virtual operations of an IMU made
// by hal and writes its turn-axis fields, so the slot order and the field layout are a contract.
namespace corvex::hal::imu {

enum class TurnAxisMode : std::int32_t {
  WORLD_Z = 0,
  BODY_X = 1,
  BODY_Y = 2,
  BODY_Z = 3,
};

struct TurnAxis {
  TurnAxisMode mode;
  float sign;
};

// "[-]word": one optional leading '-' for the sign; '-' and ' ' count as '_', ASCII case ignored.
inline TurnAxis parseTurnAxis(const std::string& text) {
  std::string rest = text;
  float sign = 1.0f;
  if (!rest.empty() && rest.front() == '-') {
    rest.erase(0, 1);
    sign = -1.0f;
  }
  for (char& c : rest) {
    if (c == '-' || c == ' ') {
      c = '_';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  TurnAxisMode mode;
  if (rest.empty() || rest == "world_z" || rest == "yaw" || rest == "heading") {
    mode = TurnAxisMode::WORLD_Z;
  } else if (rest == "body_x" || rest == "x") {
    mode = TurnAxisMode::BODY_X;
  } else if (rest == "body_y" || rest == "y") {
    mode = TurnAxisMode::BODY_Y;
  } else if (rest == "body_z" || rest == "z") {
    mode = TurnAxisMode::BODY_Z;
  } else {
    throw std::invalid_argument("Invalid turn axis mode '" + text +
                                "'. Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z");
  }
  return TurnAxis{mode, sign};
}

struct IIMU {
  virtual ~IIMU() = default;
  virtual void read(float* accel, float* gyro, float* mag) = 0;
  virtual void calibrate() = 0;
  virtual float getHeading() = 0;
  virtual void getAngularVelocity(float* out) = 0;
  virtual void getLinearAcceleration(float* out) = 0;
  virtual void getIntegratedVelocity(float* out) = 0;
  virtual void resetIntegratedVelocity() = 0;
  virtual bool waitUntilReady(int timeout_ms) = 0;
};

// Constructor, destructor and the overrides are the platform's. The destructor is the first
// out-of-line virtual, so the type information is emitted with the platform's definitions.
class IMU : public IIMU {
 public:
  IMU();
  ~IMU() override;

  void read(float* accel, float* gyro, float* mag) override;
  void calibrate() override;
  float getHeading() override;
  void getAngularVelocity(float* out) override;
  void getLinearAcceleration(float* out) override;
  void getIntegratedVelocity(float* out) override;
  void resetIntegratedVelocity() override;
  bool waitUntilReady(int timeout_ms) override;

  float getYawRate() {
    float w[3] = {0.0f, 0.0f, 0.0f};
    getAngularVelocity(w);
    float value;
    switch (turn_axis_mode) {
      case TurnAxisMode::BODY_X:
        value = w[0];
        break;
      case TurnAxisMode::BODY_Y:
        value = w[1];
        break;
      default:
        value = w[2];
        break;
    }
    return value * turn_axis_sign;
  }

  void setYawRateAxisMode(const std::string& mode) {
    const TurnAxis axis = parseTurnAxis(mode);
    turn_axis_sign = axis.sign;
    turn_axis_mode = axis.mode;
  }

  std::string getYawRateAxisMode() const {
    switch (turn_axis_mode) {
      case TurnAxisMode::BODY_X:
        return "body_x";
      case TurnAxisMode::BODY_Y:
        return "body_y";
      case TurnAxisMode::BODY_Z:
        return "body_z";
      default:
        return "world_z";
    }
  }

  TurnAxisMode turn_axis_mode = TurnAxisMode::WORLD_Z;
  float turn_axis_sign = 1.0f;
};

}  // namespace corvex::hal::imu
