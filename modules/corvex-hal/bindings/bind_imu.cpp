/*
 * Registers IMU as a Python class held by std::shared_ptr. Getters that fill a float[3] are
 * wrapped so Python receives (x, y, z) tuples. read returns acceleration, gyroscope and
 * magnetometer as three such tuples, while scalar getters, reset and calibrate are bound directly.
 */
#include <memory>

#include "Bindings.hpp"
#include "corvex/bindings/Boundary.hpp"
#include "corvex/hal/imu/IMU.hpp"

namespace py = pybind11;

namespace corvex::hal::bindings {

namespace {

using imu::IMU;

// The one converter of every vector result: x, y, z as Python floats.
py::tuple toTuple(const float (&v)[3]) { return py::make_tuple(v[0], v[1], v[2]); }

// One wrapper per getter, chosen by the member-pointer template argument; each instantiation calls
// that getter on a local buffer.
template <void (IMU::*Operation)(float*)>
py::tuple vectorOf(IMU& self) {
  // Zeroed, so any element the getter leaves unwritten comes back as 0.0.
  float v[3] = {0.0f, 0.0f, 0.0f};
  (self.*Operation)(v);
  return toTuple(v);
}

py::tuple readAll(IMU& self) {
  float accel[3] = {0.0f, 0.0f, 0.0f};
  float gyro[3] = {0.0f, 0.0f, 0.0f};
  float mag[3] = {0.0f, 0.0f, 0.0f};
  // Fills all three buffers in a single call.
  self.read(accel, gyro, mag);
  return py::make_tuple(toTuple(accel), toTuple(gyro), toTuple(mag));
}

}  // namespace

void bindIMU(py::module_& m) {
  // The factory builds the instance with std::make_shared to match the class's shared_ptr holder.
  py::class_<IMU, std::shared_ptr<IMU>>(m, "IMU")
      .def(py::init([] { return std::make_shared<IMU>(); }), "Create an IMU instance")
      .def("read", &readAll, "Read acceleration, gyroscope, and magnetometer data")
      .def("get_angular_velocity", &vectorOf<&IMU::getAngularVelocity>,
           "Get angular velocity (gyroscope) as (x, y, z) in rad/s")
      .def("get_yaw_rate", &IMU::getYawRate,
           "Get angular rate along the configured turn axis in rad/s (default mode: world_z)")
      .def("set_yaw_rate_axis_mode", corvex::bindings::strictText<&IMU::setYawRateAxisMode>,
           py::arg("mode"),
           "Set turn-rate axis mode used by get_yaw_rate(): 'world_z' (default), 'body_x', "
           "'body_y', or 'body_z'")
      .def("get_yaw_rate_axis_mode", &IMU::getYawRateAxisMode,
           "Get current turn-rate axis mode string")
      .def("get_linear_acceleration", &vectorOf<&IMU::getLinearAcceleration>,
           "Get gravity-compensated linear acceleration as (x, y, z) in m/s²")
      .def("get_integrated_velocity", &vectorOf<&IMU::getIntegratedVelocity>,
           "Get firmware-integrated velocity as (x, y, z) in m/s")
      .def("reset_integrated_velocity", &IMU::resetIntegratedVelocity,
           "Reset the firmware-integrated velocity accumulator")
      .def("calibrate", &IMU::calibrate, "Calibrate the IMU sensor")
      .def("get_heading", &IMU::getHeading, "Get firmware-computed heading in radians");
}

}  // namespace corvex::hal::bindings
