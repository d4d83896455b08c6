/*
 * Exposes the PID types to Python. PidConfig becomes a mutable record whose constructor takes all
 * eight fields by keyword, with the same defaults as the C++ member initialisers. PidController
 * wraps update, reset and set_gains, and shows its integral and derivative as attributes.
 */
#include <pybind11/pybind11.h>

#include "Bindings.hpp"
#include "corvex/foundation/PidConfig.hpp"
#include "corvex/foundation/PidController.hpp"
#include "corvex/foundation/ToString.hpp"

namespace py = pybind11;

namespace corvex::foundation::bindings {

// PidConfig must be registered first: the controller's default argument PidConfig() is converted
// to a Python object when the constructor is bound, which needs the type already known.
void bindPidController(py::module_& m) {
  // __repr__ comes before any function that shows a PidConfig default in its signature.
  py::class_<PidConfig>(m, "PidConfig")
      .def(py::init<double, double, double, double, double, double, double, double>(),
           py::arg("kp") = 1.0, py::arg("ki") = 0.0, py::arg("kd") = 0.0,
           py::arg("integral_max") = 10.0, py::arg("integral_deadband") = 0.01,
           py::arg("derivative_lpf_alpha") = 0.1, py::arg("output_min") = -10.0,
           py::arg("output_max") = 10.0)
      .def_readwrite("kp", &PidConfig::kp)
      .def_readwrite("ki", &PidConfig::ki)
      .def_readwrite("kd", &PidConfig::kd)
      .def_readwrite("integral_max", &PidConfig::integral_max)
      .def_readwrite("integral_deadband", &PidConfig::integral_deadband)
      .def_readwrite("derivative_lpf_alpha", &PidConfig::derivative_lpf_alpha)
      .def_readwrite("output_min", &PidConfig::output_min)
      .def_readwrite("output_max", &PidConfig::output_max)
      .def("__repr__", py::overload_cast<const PidConfig&>(&to_string))
      .def("__str__", py::overload_cast<const PidConfig&>(&to_string));

  // The integral and derivative properties have no setters, so Python can read that state but
  // change it only through the bound methods.
  py::class_<PidController>(m, "PidController")
      .def(py::init<PidConfig>(), py::arg("config") = PidConfig())
      .def("update", &PidController::update, py::arg("error"), py::arg("dt"))
      .def("reset", &PidController::reset)
      .def("set_gains", &PidController::set_gains, py::arg("kp"), py::arg("ki"), py::arg("kd"))
      .def_property_readonly("integral", &PidController::integral)
      .def_property_readonly("derivative", &PidController::derivative);
}

}  // namespace corvex::foundation::bindings
