/*
 * Registers FusedOdometryConfig with a keyword constructor whose defaults come from a
 * default-built struct. It also binds the numeric and bool fields read-write, and turn_axis as a
 * property. Both the constructor and the setter receive the axis as a Text and store its value
 * string. The text is not checked here: a bad axis fails later, when FusedOdometry's constructor
 * or reset passes it to setYawRateAxisMode.
 */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

#include "Bindings.hpp"
#include "corvex/bindings/Boundary.hpp"
#include "corvex/odometry/fused/FusedOdometryConfig.hpp"

namespace py = pybind11;

namespace corvex::odometry::fused::bindings {

using corvex::bindings::Text;

void bindFusedOdometryConfig(py::module_& m) {
  // The signature's defaults are the struct's own, so the two cannot drift apart.
  const FusedOdometryConfig defaults;
  // Kept in a named variable because is_method(config) needs the class object when the property's
  // functions are built.
  py::class_<FusedOdometryConfig> config(m, "FusedOdometryConfig",
                                         "Configuration for FusedOdometry.");
  config
      .def(py::init([](std::int32_t imu_ready_timeout_ms, bool enable_accel_fusion,
                       float bemf_trust, Text turn_axis) {
             // Aggregate initialisation follows the struct's member order, so reordering the
             // struct's fields would silently swap these arguments.
             return FusedOdometryConfig{imu_ready_timeout_ms, enable_accel_fusion, bemf_trust,
                                        std::move(turn_axis.value)};
           }),
           py::arg("imu_ready_timeout_ms") = defaults.imu_ready_timeout_ms,
           py::arg("enable_accel_fusion") = defaults.enable_accel_fusion,
           py::arg("bemf_trust") = defaults.bemf_trust,
           py::arg("turn_axis") = defaults.turn_axis)
      .def_readwrite("imu_ready_timeout_ms", &FusedOdometryConfig::imu_ready_timeout_ms,
                     "Timeout waiting for IMU to be ready (milliseconds, default: 1000)")
      .def_readwrite("enable_accel_fusion", &FusedOdometryConfig::enable_accel_fusion,
                     "Enable complementary filter fusing BEMF + IMU accel (default: true)")
      .def_readwrite("bemf_trust", &FusedOdometryConfig::bemf_trust,
                     "Complementary filter alpha: 1.0 = pure BEMF, 0.0 = pure IMU (default: 0.95)");
  // As def_readwrite binds it, with a setter that takes str only.
  config.def_property(
      "turn_axis",
      py::cpp_function(
          [](const FusedOdometryConfig& c) -> const std::string& { return c.turn_axis; },
          py::is_method(config)),
      py::cpp_function([](FusedOdometryConfig& c, const Text& text) { c.turn_axis = text.value; },
                       py::is_method(config)),
      py::return_value_policy::reference_internal,
      "Yaw rate axis: 'world_z' (default), 'body_x', 'body_y', or 'body_z'. Use a body axis when "
      "the robot's up-axis is not body Z.");
}

}  // namespace corvex::odometry::fused::bindings
