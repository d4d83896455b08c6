#include <pybind11/pybind11.h>

#include "Bindings.hpp"
#include "OdometryDocstrings.hpp"
#include "corvex/odometry/IOdometry.hpp"

namespace py = pybind11;

namespace corvex::odometry::bindings {

void bindIOdometry(py::module_& m) {
  // No constructor: estimators come from other modules. Member pointers to the pure virtuals
  // dispatch to the object's own implementation, wherever it was compiled.
  py::class_<IOdometry, std::shared_ptr<IOdometry>>(m, "IOdometry")
      .def("update", &IOdometry::update, py::arg("dt"))
      .def("get_pose", &IOdometry::get_pose)
      .def("get_absolute_heading", &IOdometry::get_absolute_heading, kAbsoluteHeadingDoc)
      .def("get_path_length", &IOdometry::get_path_length,
           "Get cumulative path length (odometer) in meters.\n"
           "\n"
           "Monotonically increasing \u2014 NOT affected by reset().\n"
           "Accumulates distance traveled each update cycle regardless of direction.\n"
           "\n"
           "Returns:\n"
           "    Total distance traveled in meters since construction.")
      .def("reset", &IOdometry::reset);
}

}  // namespace corvex::odometry::bindings
