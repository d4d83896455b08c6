#include <pybind11/pybind11.h>

#include "Bindings.hpp"
#include "corvex/bindings/Boundary.hpp"

namespace bindings = corvex::foundation::bindings;

PYBIND11_MODULE(foundation, m) {
  m.doc() = "Python bindings for corvex-foundation";
  bindings::bindPidController(m);
  bindings::bindLogging(m);
  bindings::bindControlTypes(m);
  bindings::bindGeometryTypes(m);
  corvex::bindings::guardModule(m);
}
