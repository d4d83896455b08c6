/*
 * Registers the kinematics Python module, which exposes IKinematics as a base with no constructor
 * and ConstantKinematics with a keyword constructor whose velocities all default to zero. Both use
 * std::shared_ptr holders. The vx, vy and wz fields can be read and written, and reset_count is
 * read-only.
 */
#include <pybind11/pybind11.h>

#include "corvex/bindings/Boundary.hpp"
#include "corvex/bindings/Module.hpp"
#include "corvex/kinematics/ConstantKinematics.hpp"
#include "corvex/kinematics/IKinematics.hpp"

namespace py = pybind11;
using corvex::kinematics::ConstantKinematics;
using corvex::kinematics::IKinematics;

CORVEX_MODULE(kinematics, m) {
  m.doc() = "Minimal stand-in for the real kinematics module: IKinematics and ConstantKinematics";

  // Shared ownership: zintra.velquist keeps the model alive inside its odometry objects.
  py::class_<IKinematics, std::shared_ptr<IKinematics>>(m, "IKinematics");

  // Naming IKinematics as the base lets a ConstantKinematics be passed wherever a shared
  // IKinematics is expected.
  py::class_<ConstantKinematics, IKinematics, std::shared_ptr<ConstantKinematics>>(
      m, "ConstantKinematics", "Kinematics model that answers a settable constant chassis velocity.")
      .def(py::init<double, double, double>(), py::arg("vx") = 0.0, py::arg("vy") = 0.0,
           py::arg("wz") = 0.0)
      .def_readwrite("vx", &ConstantKinematics::vx, "Forward velocity answered (m/s)")
      .def_readwrite("vy", &ConstantKinematics::vy, "Leftward velocity answered (m/s)")
      .def_readwrite("wz", &ConstantKinematics::wz, "Turn rate answered (rad/s, CCW-positive)")
      .def_readonly("reset_count", &ConstantKinematics::reset_count,
                    "How often reset() ran on this model");
  // Called only after every class is registered on m.
  corvex::bindings::guardModule(m);
}
