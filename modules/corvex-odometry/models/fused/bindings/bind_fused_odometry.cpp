/*
 * Registers FusedOdometry as a Python subclass of IOdometry. Its constructor takes shared IMU and
 * kinematics holders plus a config, and every method forwards directly to the C++ member of the
 * same name. The types it names must be registered first: IOdometry, IMU, IKinematics and
 * FusedOdometryConfig. The module supplies them by importing the other modules and binding the
 * config before this function runs. A std::invalid_argument raised by the constructor reaches
 * Python as ValueError.
 */
#include <pybind11/pybind11.h>

#include <memory>

#include "Bindings.hpp"
#include "OdometryDocstrings.hpp"
#include "corvex/hal/imu/IMU.hpp"
#include "corvex/kinematics/IKinematics.hpp"
#include "corvex/odometry/IOdometry.hpp"
#include "corvex/odometry/fused/FusedOdometry.hpp"
#include "corvex/odometry/fused/FusedOdometryConfig.hpp"

namespace py = pybind11;

namespace corvex::odometry::fused::bindings {

// pybind11 refuses a base type that is not yet registered. arg_v below also converts the default
// FusedOdometryConfig when the constructor is defined, so that type must already be known at this
// point.
void bindFusedOdometry(py::module_& m) {
  // The base is IOdometry as zintra.odometry registered it; IMU and IKinematics arrive as
  // shared holders from the modules that made them, so the odometry keeps them alive.
  py::class_<FusedOdometry, IOdometry, std::shared_ptr<FusedOdometry>>(
      m, "FusedOdometry",
      "Fused odometry combining IMU orientation with kinematics velocity integration.\n"
      "Integrates IMU orientation tracking with auto-calibration.\n"
      "Integrates body velocities from kinematics for position estimation.\n"
      "Tracks distances from origin in forward/lateral directions.\n"
      "Provides all coordinate frame transformations.\n"
      "Position will drift over time - use reset() to establish a fresh local origin.")
      .def(py::init<std::shared_ptr<hal::imu::IMU>, std::shared_ptr<kinematics::IKinematics>,
                    FusedOdometryConfig>(),
           "Create fused odometry with IMU and kinematics model.\n"
           "\n"
           "IMU will be auto-calibrated on first update - the initial orientation\n"
           "is captured and all subsequent readings are relative to it.\n"
           "\n"
           "Args:\n"
           "    imu: IMU sensor instance (shared_ptr)\n"
           "    kinematics: Kinematics model (shared_ptr, provides velocity estimates)\n"
           "    config: Optional configuration (default uses 1000ms IMU timeout)",
           py::arg("imu"), py::arg("kinematics"),
           // The record has no repr of its own; spell the default the way a caller writes it.
           py::arg_v("config", FusedOdometryConfig{}, "FusedOdometryConfig()"))
      .def("update", &FusedOdometry::update,
           "Update odometry estimate with time delta.\n"
           "\n"
           "Args:\n"
           "    dt: Time delta in seconds",
           py::arg("dt"))
      .def("get_pose", &FusedOdometry::get_pose,
           "Get current pose estimate (position + orientation).")
      .def("get_distance_from_origin", &FusedOdometry::get_distance_from_origin,
           "Get distance measurements from origin (set by last reset).\n"
           "\n"
           "Returns:\n"
           "    DistanceFromOrigin with forward, lateral, and straight_line distances")
      .def("get_heading", &FusedOdometry::get_heading,
           "Get current heading (yaw) relative to origin orientation.\n"
           "\n"
           "Returns:\n"
           "    Heading in radians, range [-\u03c0, \u03c0].\n"
           "    0 = facing initial forward direction\n"
           "    positive = rotated CCW, negative = rotated CW")
      .def("get_absolute_heading", &FusedOdometry::get_absolute_heading,
           odometry::bindings::kAbsoluteHeadingDoc)
      .def("get_path_length", &FusedOdometry::get_path_length,
           "Get cumulative path length (odometer) in meters.\n"
           "\n"
           "Monotonically increasing \u2014 NOT affected by reset().\n"
           "\n"
           "Returns:\n"
           "    Total distance traveled in meters since construction.")
      .def("get_heading_error", &FusedOdometry::get_heading_error,
           "Get heading error to reach a target heading.\n"
           "\n"
           "Computes shortest angular path with proper wraparound handling.\n"
           "Perfect for use as PID input.\n"
           "\n"
           "Args:\n"
           "    target_heading_rad: Target heading in radians\n"
           "\n"
           "Returns:\n"
           "    Signed angular error in radians [-\u03c0, \u03c0].\n"
           "    Positive = turn CCW, negative = turn CW",
           py::arg("target_heading_rad"))
      .def("reset", &FusedOdometry::reset,
           "Reset odometry to origin (zero position, identity orientation).\n"
           "\n"
           "IMU will be re-calibrated on next update.");
}

}  // namespace corvex::odometry::fused::bindings
