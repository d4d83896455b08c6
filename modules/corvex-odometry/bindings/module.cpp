#include <pybind11/pybind11.h>

#include "Bindings.hpp"
#include "corvex/bindings/Boundary.hpp"
#include "corvex/bindings/Module.hpp"

namespace py = pybind11;
namespace bindings = corvex::odometry::bindings;

CORVEX_MODULE(odometry, m) {
  m.doc() = "Python bindings for corvex-odometry";
  // Imported for its effect: get_pose returns the Pose that zintra.foundation registers.
  py::module_::import("zintra.foundation");
  bindings::bindIOdometry(m);
  corvex::bindings::guardModule(m);
}
