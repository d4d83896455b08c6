/*
 * Registers the foundation's control value types and the feedforward controller on a Python
 * module. PidGains, Feedforward and MotorCalibration each get a default constructor, a constructor
 * taking every field, read-write fields, and repr and str texts from the matching to_string
 * overload. The controller is built from a Feedforward, by default a default-constructed one. It
 * exposes its config for reading and writing, and a calculate call whose acceleration defaults to
 * zero.
 */
#include <pybind11/pybind11.h>

#include "Bindings.hpp"
#include "corvex/foundation/Feedforward.hpp"
#include "corvex/foundation/FeedforwardController.hpp"
#include "corvex/foundation/MotorCalibration.hpp"
#include "corvex/foundation/PidGains.hpp"
#include "corvex/foundation/ToString.hpp"

namespace py = pybind11;

namespace corvex::foundation::bindings {

namespace {

// T picks the to_string overload, which cannot be deduced from the function name alone; __repr__
// and __str__ then give the same text.
template <typename T, typename Class>
void bindRepr(Class& cls) {
  cls.def("__repr__", py::overload_cast<const T&>(&to_string));
  cls.def("__str__", py::overload_cast<const T&>(&to_string));
}

}  // namespace

// Each value class is kept in a named variable, so that after its constructors and fields are
// chained, bindRepr can add the text methods to the same class object.
void bindControlTypes(py::module_& m) {
  py::class_<PidGains> gains(m, "PidGains");
  gains.def(py::init<>())
      .def(py::init<double, double, double>(), py::arg("kp"), py::arg("ki"), py::arg("kd"))
      .def_readwrite("kp", &PidGains::kp)
      .def_readwrite("ki", &PidGains::ki)
      .def_readwrite("kd", &PidGains::kd);
  bindRepr<PidGains>(gains);

  py::class_<Feedforward> feedforward(m, "Feedforward");
  feedforward.def(py::init<>())
      .def(py::init<double, double, double>(), py::arg("kS"), py::arg("kV"), py::arg("kA"))
      .def_readwrite("kS", &Feedforward::kS)
      .def_readwrite("kV", &Feedforward::kV)
      .def_readwrite("kA", &Feedforward::kA);
  bindRepr<Feedforward>(feedforward);

  py::class_<MotorCalibration> calibration(m, "MotorCalibration");
  calibration.def(py::init<>())
      .def(py::init<double, double>(), py::arg("ticks_to_rad"), py::arg("vel_lpf_alpha"))
      .def_readwrite("ticks_to_rad", &MotorCalibration::ticks_to_rad)
      .def_readwrite("vel_lpf_alpha", &MotorCalibration::vel_lpf_alpha);
  bindRepr<MotorCalibration>(calibration);

  // The config getter hands out the controller's own member and keeps the controller alive.
  py::class_<FeedforwardController>(m, "FeedforwardController")
      .def(py::init<Feedforward>(), py::arg("config") = Feedforward())
      .def_readwrite("config", &FeedforwardController::config)
      .def("calculate", &FeedforwardController::calculate, py::arg("velocity"),
           py::arg("acceleration") = 0.0);
}

}  // namespace corvex::foundation::bindings
