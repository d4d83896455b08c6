/*
 * Exposes Servo and the odometry bridge to Python: Servo with its per-instance controls and a
 * class-level fully_disable_all, the bridge so Python can build one and hand it to code taking the
 * interface.
 */
#include <memory>

#include "Bindings.hpp"
#include "corvex/hal/odometry_bridge/OdometryBridge.hpp"
#include "corvex/hal/servo/Servo.hpp"

namespace py = pybind11;

namespace corvex::hal::bindings {

void bindServo(py::module_& m) {
  using servo::Servo;
  // set_smooth_position's easing defaults to 3 when Python omits it.
  py::class_<Servo, std::unique_ptr<Servo>>(m, "Servo")
      .def(py::init<int>(), py::arg("port"))
      .def("set_position", &Servo::setPosition, py::arg("position"))
      .def("get_position", &Servo::getPosition)
      .def("enable", &Servo::enable)
      .def("disable", &Servo::disable)
      .def_readonly("port", &Servo::port)
      .def_static("fully_disable_all", &Servo::fullyDisableAll)
      .def("set_smooth_position", &Servo::setSmoothPosition, py::arg("target_deg"),
           py::arg("speed_deg_per_sec"), py::arg("easing") = 3);
}

// The bridge's operations are a platform contract only; Python can build one and pass it on.
void bindOdometryBridge(py::module_& m) {
  using odometry_bridge::IOdometryBridge;
  using odometry_bridge::OdometryBridge;
  // No constructor is bound, so Python cannot create an IOdometryBridge itself.
  py::class_<IOdometryBridge, std::shared_ptr<IOdometryBridge>>(
      m, "IOdometryBridge", "Abstract interface for coprocessor odometry communication.");
  // Naming the base lets an OdometryBridge pass wherever the interface is taken.
  py::class_<OdometryBridge, IOdometryBridge, std::shared_ptr<OdometryBridge>>(
      m, "OdometryBridge", "Platform-provided odometry bridge for coprocessor communication.")
      .def(py::init<>());
}

}  // namespace corvex::hal::bindings
