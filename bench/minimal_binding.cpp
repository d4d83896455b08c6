// The binding library's floor: the same native controllers, bound with nothing else around them.
#include <pybind11/pybind11.h>

#include "corvex/foundation/FeedforwardController.hpp"
#include "corvex/foundation/PidController.hpp"

namespace py = pybind11;
using corvex::foundation::Feedforward;
using corvex::foundation::FeedforwardController;
using corvex::foundation::PidConfig;
using corvex::foundation::PidController;

namespace {

// Own types, so that nothing clashes with the registrations of zintra.foundation.
struct MinimalPid {
  PidController pid{PidConfig{}};
  double update(double error, double dt) { return pid.update(error, dt); }
};

struct MinimalFeedforward {
  FeedforwardController ff{Feedforward{0.5, 2.0, 0.25}};
  double calculate(double velocity, double acceleration) const {
    return ff.calculate(velocity, acceleration);
  }
};

}  // namespace

PYBIND11_MODULE(zintra_bench_minimal, m) {
  py::class_<MinimalPid>(m, "PidController")
      .def(py::init<>())
      .def("update", &MinimalPid::update, py::arg("error"), py::arg("dt"));
  py::class_<MinimalFeedforward>(m, "FeedforwardController")
      .def(py::init<>())
      .def("calculate", &MinimalFeedforward::calculate, py::arg("velocity"),
           py::arg("acceleration") = 0.0);
}
