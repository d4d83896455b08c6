/*
 * Keeps the get_absolute_heading docstring as one inline constant, so both the IOdometry and
 * FusedOdometry bindings show identical text. Being inline constexpr, it has a single definition
 * across every translation unit that includes it.
 */
#pragma once

// Shared with zintra.velquist, whose FusedOdometry repeats this method's docstring.
namespace corvex::odometry::bindings {

inline constexpr const char* kAbsoluteHeadingDoc =
    "Internal: absolute IMU heading unaffected by reset().\n"
    "\n"
    "Phase 4 of the absolute-motion plan retired it as a Python user-facing API \u2014\n"
    "fetch the world heading from ``robot.localization.get_pose().heading`` instead.\n"
    "The native localization service still consumes it internally.\n"
    "\n"
    "Returns:\n"
    "    Heading in radians (CCW-positive). Stable across odometry resets.";

}  // namespace corvex::odometry::bindings
