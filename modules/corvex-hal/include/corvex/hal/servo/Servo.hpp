/*
 * A servo on one port, set at once or eased to a target at a given speed, with a static disable
 * for all.
 */
#pragma once

namespace corvex::hal::servo {

class Servo {
 public:
  explicit Servo(int port);
  ~Servo();

  void setPosition(float position);
  float getPosition();
  void enable();
  void disable();
  void setSmoothPosition(float target_deg, float speed_deg_per_sec, int easing);
  static void fullyDisableAll();

  float position;
  int port;
};

}  // namespace corvex::hal::servo
