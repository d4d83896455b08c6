#include <exception>
#include <utility>

#include "Bindings.hpp"
#include "corvex/hal/platform/Platform.hpp"

namespace py = pybind11;

namespace corvex::hal::bindings {

using platform::Component;
using platform::ComponentStatus;
using platform::Platform;
using platform::ProbeFailedError;
using platform::ProbeOptions;
using platform::ProbeResult;

void bindPlatform(py::module_& m) {
  // def_submodule also enters the submodule into sys.modules under "zintra.hal.platform".
  py::module_ sub = m.def_submodule("platform", "Hardware health-check API");

  py::enum_<Component>(sub, "Component")
      .value("STM32_BRIDGE", Component::STM32_BRIDGE)
      .value("IMU", Component::IMU)
      .value("MOTORS", Component::MOTORS)
      .export_values();

  py::class_<ComponentStatus>(sub, "ComponentStatus")
      .def_property_readonly("component", [](const ComponentStatus& s) { return s.component; })
      .def_readonly("ok", &ComponentStatus::ok)
      .def_readonly("detail", &ComponentStatus::detail)
      .def("__repr__", &platform::statusText);

  py::class_<ProbeResult>(sub, "ProbeResult")
      .def_readonly("ok", &ProbeResult::ok)
      .def_property_readonly(
          "components",
          [](ProbeResult& result) {
            // Views of the result's own entries; each keeps the result alive. The receiver is
            // a live wrapper of `result`, so the cast finds that wrapper rather than make one.
            const py::object self = py::cast(&result, py::return_value_policy::reference);
            py::list entries;
            for (ComponentStatus& status : result.components) {
              entries.append(py::cast(&status, py::return_value_policy::reference_internal, self));
            }
            return entries;
          })
      .def("failed_components",
           [](const ProbeResult& result) {
             py::list failed;
             for (ComponentStatus& status : result.failedComponents()) {
               failed.append(py::cast(std::move(status)));
             }
             return failed;
           })
      .def("summary", &ProbeResult::summary)
      .def("__bool__", [](const ProbeResult& result) { return result.ok; })
      .def("__repr__", &ProbeResult::summary);

  py::class_<ProbeOptions>(sub, "ProbeOptions")
      .def(py::init<>())
      .def_readwrite("stm32_timeout_ms", &ProbeOptions::stm32_timeout_ms)
      .def_readwrite("imu_timeout_ms", &ProbeOptions::imu_timeout_ms)
      .def_readwrite("motor_timeout_ms", &ProbeOptions::motor_timeout_ms)
      .def_readwrite("require_stm32", &ProbeOptions::require_stm32)
      .def_readwrite("require_imu", &ProbeOptions::require_imu)
      .def_readwrite("require_motors", &ProbeOptions::require_motors);

  // Made and held here rather than by the binding library's register_exception, which lets go of
  // the interpreter lock to make it: a thread that loads this module cannot take the lock back
  // once Python finalizes (a Ctrl-C that ends the main thread's join()), and the thread's end
  // from there ends the process. Held for good, as the translator may run until the end.
  static const auto* const probe_failed =
      new py::exception<ProbeFailedError>(sub, "ProbeFailedError", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const ProbeFailedError& e) {
      py::set_error(*probe_failed, e.what());
    }
  });

  py::class_<Platform>(sub, "Platform")
      .def_static("probe", &Platform::probe, py::arg("options") = ProbeOptions())
      .def_static("require_healthy", &Platform::requireHealthy,
                  py::arg("options") = ProbeOptions())
      .def_static("set_mock_probe_failure", &Platform::setMockProbeFailure,
                  py::arg("component"), py::arg("fail"))
      .def_static("clear_mock_probe_failures", &Platform::clearMockProbeFailures);
}

}  // namespace corvex::hal::bindings
