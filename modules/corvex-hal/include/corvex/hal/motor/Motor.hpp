#pragma once

#include "corvex/foundation/MotorCalibration.hpp"

namespace corvex::hal::motor {

using corvex::foundation::MotorCalibration;

struct IMotor {
  virtual ~IMotor() = default;
  virtual void setSpeed(int percent) = 0;
  virtual void setVelocity(int velocity) = 0;
  virtual void moveToPosition(int goal_position, int velocity) = 0;
  virtual void moveRelative(int delta_position, int velocity) = 0;
  virtual int getPosition() = 0;
  virtual int getBemf() = 0;
  virtual bool isDone() = 0;
  virtual void brake() = 0;
  virtual void off() = 0;
  virtual void resetPositionCounter() = 0;
  virtual const MotorCalibration& getCalibration() const = 0;
  virtual void setCalibration(const MotorCalibration& calibration) = 0;
  virtual int getPort() const = 0;
  virtual bool isInverted() const = 0;
};

// The destructor belongs to the layer (brake, then release the port); everything else is the
// platform's.
class Motor : public IMotor {
 public:
  Motor(int port, bool inverted, MotorCalibration calibration);
  ~Motor() override;

  void setSpeed(int percent) override;
  void setVelocity(int velocity) override;
  void moveToPosition(int goal_position, int velocity) override;
  void moveRelative(int delta_position, int velocity) override;
  int getPosition() override;
  int getBemf() override;
  bool isDone() override;
  void brake() override;
  void off() override;
  void resetPositionCounter() override;
  const MotorCalibration& getCalibration() const override;
  void setCalibration(const MotorCalibration& calibration) override;
  int getPort() const override;
  bool isInverted() const override;

  static void disableAll();
  static void enableAll();
  static void sendHeartbeat();

  // The process-ending stop: disableAll, and from then on no command of this process moves a
  // motor again (speed, velocity, position moves, enableAll); stopping commands still run.
  static void disableAllForGood();
  // Its first half alone, without the log line: the motors stopped and kept so. Waits for nothing
  // but the platform's own state locks, which no call holds longer than one command. May run any
  // number of times, also beside a disableAllForGood on another thread.
  static void stopAllForGood();
  // For a signal handler, so only lock-free atomic stores: from now on no command moves a motor.
  // The motors keep their last command until stopAllForGood writes the stop.
  static void refuseMovingCommands() noexcept;
  // For a forked child, inside fork (so it only stores): the child is a process of its own.
  static void clearStopForGoodInForkedChild();

  int port;
  bool inverted;
  MotorCalibration calibration;
};

}  // namespace corvex::hal::motor
