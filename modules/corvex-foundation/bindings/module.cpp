/*
 * Defines the foundation Python module and registers its parts.
 */
#include <pybind11/pybind11.h>

#include "Bindings.hpp"
#include "corvex/bindings/Boundary.hpp"
#include "corvex/bindings/LogRecords.hpp"
#include "corvex/bindings/Module.hpp"
#include "logging/Core.hpp"

namespace bindings = corvex::foundation::bindings;

CORVEX_MODULE(foundation, m) {
  m.doc() = "Python bindings for corvex-foundation";
  // Joins the shared log-record release table before any binding is made.
  corvex::bindings::joinLogRecordReleases(logging::release_folder_record);
  bindings::bindPidController(m);
  bindings::bindLogging(m);
  bindings::bindControlTypes(m);
  bindings::bindGeometryTypes(m);
  // Runs last so that it sees every function registered above.
  corvex::bindings::guardModule(m);
}
