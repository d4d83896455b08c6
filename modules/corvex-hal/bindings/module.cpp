#include <pybind11/pybind11.h>

#include "Bindings.hpp"
#include "MotorSafety.hpp"
#include "corvex/bindings/Boundary.hpp"
#include "corvex/bindings/LogRecords.hpp"
#include "corvex/bindings/Module.hpp"
#include "logging/Core.hpp"

namespace py = pybind11;
namespace bindings = corvex::hal::bindings;

CORVEX_MODULE(hal, m) {
  // Destroyed as this body ends, also by an error.
  const corvex::hal::motor_safety::KeptErrorHandOver hand_over;
  corvex::hal::motor_safety::registerWithPython();
  m.doc() = "Python bindings for corvex-hal";
  // Imported for its effect: MotorCalibration must be registered before bindMotor runs.
  py::module_::import("zintra.foundation");
  corvex::bindings::joinLogRecordReleases(logging::release_folder_record);
  bindings::bindIMU(m);
  bindings::bindAnalogSensor(m);
  bindings::bindDigitalSensor(m);
  bindings::bindMotor(m);
  bindings::bindServo(m);
  bindings::bindOdometryBridge(m);
  bindings::bindPlatform(m);
  corvex::bindings::guardModule(m);
}
