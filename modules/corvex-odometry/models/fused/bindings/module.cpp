#include <pybind11/pybind11.h>

#include "Bindings.hpp"
#include "corvex/bindings/Boundary.hpp"
#include "corvex/bindings/LogRecords.hpp"
#include "corvex/bindings/Module.hpp"
#include "logging/Core.hpp"

namespace py = pybind11;
namespace bindings = corvex::odometry::fused::bindings;

CORVEX_MODULE(velquist, m) {
  m.doc() = "Python bindings for corvex-velquist";
  // Imported for their registrations (IOdometry and Pose, IMU, IKinematics); a failure stops
  // the chain before the next import.
  py::module_::import("zintra.odometry");
  py::module_::import("zintra.hal");
  py::module_::import("zintra.kinematics");
  corvex::bindings::joinLogRecordReleases(logging::release_folder_record);
  bindings::bindDistanceFromOrigin(m);
  bindings::bindFusedOdometryConfig(m);
  bindings::bindFusedOdometry(m);
  corvex::bindings::guardModule(m);
}
