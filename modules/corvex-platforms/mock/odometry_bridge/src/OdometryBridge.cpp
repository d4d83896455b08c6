/*
 * Turns the mock model's simulated pose into an odometry reading: each read first advances the
 * simulation, then converts the position from centimetres to metres and passes heading and yaw
 * rate through. Without a simulator every field is zero.
 */
#include "corvex/hal/odometry_bridge/OdometryBridge.hpp"

#include "corvex/platforms/mock/MockHardware.hpp"

namespace corvex::hal::odometry_bridge {

namespace {

using corvex::platforms::mock::MockHardware;
using corvex::platforms::mock::SimPose;

constexpr float kMetresPerCentimetre = 0.01f;

}  // namespace

OdometryBridge::OdometryBridge() = default;

OdometryBridge::~OdometryBridge() = default;

// Each model call locks on its own; the reading is not one snapshot.
OdometryReading OdometryBridge::read() {
  MockHardware& hw = MockHardware::instance();
  if (!hw.hasSimulator()) return OdometryReading{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  hw.advanceSimulation();
  const SimPose pose = hw.getOdometryPose();
  const float yaw_rate = hw.getYawRate();
  // Example: a pose at x = 150 cm reads as 1.5 m; the heading is not scaled and the two middle
  // velocity fields stay 0.
  return OdometryReading{pose.x * kMetresPerCentimetre, pose.y * kMetresPerCentimetre,
                         pose.heading, 0.0f, 0.0f, yaw_rate};
}

// Makes the same model call as resetOrigin.
void OdometryBridge::reset() { MockHardware::instance().resetOdometryOrigin(); }

bool OdometryBridge::isReady() { return true; }

void OdometryBridge::update() {}

void OdometryBridge::resetOrigin() { MockHardware::instance().resetOdometryOrigin(); }

}  // namespace corvex::hal::odometry_bridge
