#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "Bindings.hpp"
#include "corvex/foundation/ChassisVelocity.hpp"
#include "corvex/foundation/Pose.hpp"
#include "corvex/foundation/ToString.hpp"

namespace py = pybind11;

namespace corvex::foundation::bindings {

void bindGeometryTypes(py::module_& m) {
  py::class_<ChassisVelocity>(m, "ChassisVelocity")
      .def(py::init<>())
      .def(py::init<double, double, double>(), py::arg("vx"), py::arg("vy"), py::arg("wz"))
      .def_readwrite("vx", &ChassisVelocity::vx)
      .def_readwrite("vy", &ChassisVelocity::vy)
      .def_readwrite("wz", &ChassisVelocity::wz)
      .def("__repr__", py::overload_cast<const ChassisVelocity&>(&to_string))
      .def("__str__", py::overload_cast<const ChassisVelocity&>(&to_string));

  // The position getter returns a read-only numpy view into the Pose that keeps it alive.
  py::class_<Pose>(m, "Pose")
      .def(py::init<>())
      .def_readwrite("position", &Pose::position)
      .def_readwrite("heading", &Pose::heading)
      .def("__repr__", py::overload_cast<const Pose&>(&to_string))
      .def("__str__", py::overload_cast<const Pose&>(&to_string));
}

}  // namespace corvex::foundation::bindings
