#include <memory>

#include "Bindings.hpp"
#include "corvex/hal/motor/Motor.hpp"

namespace py = pybind11;

namespace corvex::hal::bindings {

namespace {

using motor::IMotor;
using motor::Motor;
using motor::MotorCalibration;

// Docstrings of the entries that the two classes register under the same names; nullptr
// registers no docstring. Filled by field name, so a reordering cannot move a docstring.
struct MotorDocs {
  const char* set_velocity = nullptr;
  const char* move_to_position = nullptr;
  const char* move_relative = nullptr;
  const char* get_bemf = nullptr;
  const char* is_done = nullptr;
  const char* off = nullptr;
  const char* reset_position_counter = nullptr;
  const char* set_calibration = nullptr;
};

constexpr const char* kOffDoc = "Disable motor completely (no power, no brake — free-spinning)";
constexpr const char* kResetDoc = "Reset the position counter to zero";

constexpr MotorDocs kInterfaceDocs{
    .set_velocity = "Set velocity target in BEMF units - firmware handles PID",
    .move_to_position = "Move to absolute position at given velocity",
    .move_relative = "Move relative position at given velocity",
    .get_bemf = "Read current BEMF velocity value from firmware",
    .is_done = "Check if position move is complete",
    .off = kOffDoc,
    .reset_position_counter = kResetDoc,
};

constexpr MotorDocs kMotorDocs{
    .off = kOffDoc,
    .reset_position_counter = kResetDoc,
    .set_calibration = "Update motor calibration (including ticks_to_rad)",
};

// Registered once per class with `self` typed as T; on Motor they hide the IMotor entries.
template <typename T, typename Class>
void defineMotorOperations(Class& cls, const MotorDocs& docs) {
  cls.def("set_speed", &T::setSpeed, py::arg("percent"))
      .def("set_velocity", &T::setVelocity, py::arg("velocity"), docs.set_velocity)
      .def("move_to_position", &T::moveToPosition, py::arg("goal_position"), py::arg("velocity"),
           docs.move_to_position)
      .def("move_relative", &T::moveRelative, py::arg("delta_position"), py::arg("velocity"),
           docs.move_relative)
      .def("get_position", &T::getPosition)
      .def("get_bemf", &T::getBemf, docs.get_bemf)
      .def("is_done", &T::isDone, docs.is_done)
      .def("brake", &T::brake)
      .def("off", &T::off, docs.off)
      .def("reset_position_counter", &T::resetPositionCounter, docs.reset_position_counter)
      .def_property_readonly("port", &T::getPort)
      .def_property_readonly("inverted", &T::isInverted)
      // A copy: changing the returned object does not change the motor.
      .def("get_calibration", &T::getCalibration, py::return_value_policy::copy)
      .def("set_calibration", &T::setCalibration, py::arg("calibration"), docs.set_calibration);
}

}  // namespace

void bindMotor(py::module_& m) {
  py::class_<IMotor, std::unique_ptr<IMotor>> interface(m, "IMotor");
  defineMotorOperations<IMotor>(interface, kInterfaceDocs);

  // The default calibration becomes a zintra.foundation MotorCalibration object here, once.
  py::class_<Motor, IMotor, std::unique_ptr<Motor>> concrete(m, "Motor");
  concrete
      .def(py::init<int, bool, MotorCalibration>(), py::arg("port"), py::arg("inverted") = false,
           py::arg("calibration") = MotorCalibration{})
      .def_static("disable_all", &Motor::disableAll)
      .def_static("enable_all", &Motor::enableAll)
      .def_static("send_heartbeat", &Motor::sendHeartbeat,
                  "Send a heartbeat to quorvel to keep the hardware watchdog alive.");
  defineMotorOperations<Motor>(concrete, kMotorDocs);
}

}  // namespace corvex::hal::bindings
