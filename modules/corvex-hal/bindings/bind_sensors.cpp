/*
 * Exposes the analog and digital sensors to Python as classes built from a port number, each with
 * read() and a port that Python can read but not set.
 */
#include <memory>

#include "Bindings.hpp"
#include "corvex/hal/analog/AnalogSensor.hpp"
#include "corvex/hal/digital/DigitalSensor.hpp"

namespace py = pybind11;

namespace corvex::hal::bindings {

void bindAnalogSensor(py::module_& m) {
  using analog::AnalogSensor;
  // The unique_ptr holder gives the Python object sole ownership of the sensor.
  py::class_<AnalogSensor, std::unique_ptr<AnalogSensor>>(m, "AnalogSensor")
      .def(py::init<int>(), py::arg("port"))
      .def("read", &AnalogSensor::read)
      .def_readonly("port", &AnalogSensor::port);
}

void bindDigitalSensor(py::module_& m) {
  using digital::DigitalSensor;
  py::class_<DigitalSensor, std::unique_ptr<DigitalSensor>>(m, "DigitalSensor")
      .def(py::init<int>(), py::arg("port"))
      .def("read", &DigitalSensor::read)
      .def_readonly("port", &DigitalSensor::port);
}

}  // namespace corvex::hal::bindings
