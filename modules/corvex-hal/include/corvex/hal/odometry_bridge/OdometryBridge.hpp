/*
 * A pose-and-velocity reading and the interface that yields it, with OdometryBridge as the
 * implementation Python can construct.
 */
#pragma once

namespace corvex::hal::odometry_bridge {

struct OdometryReading {
  float x;
  float y;
  float heading;
  float vx;
  float vy;
  float wz;
};

// Besides reading, the interface can reset, report readiness, update and reset its origin.
struct IOdometryBridge {
  virtual ~IOdometryBridge() = default;
  virtual OdometryReading read() = 0;
  virtual void reset() = 0;
  virtual bool isReady() = 0;
  virtual void update() = 0;
  virtual void resetOrigin() = 0;
};

class OdometryBridge : public IOdometryBridge {
 public:
  OdometryBridge();
  ~OdometryBridge() override;

  OdometryReading read() override;
  void reset() override;
  bool isReady() override;
  void update() override;
  void resetOrigin() override;
};

}  // namespace corvex::hal::odometry_bridge
