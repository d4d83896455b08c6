/*
 * Declares the registration functions, each adding one group of foundation types or calls to a
 * Python module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace corvex::foundation::bindings {

void bindPidController(pybind11::module_& m);
void bindLogging(pybind11::module_& m);
void bindControlTypes(pybind11::module_& m);
void bindGeometryTypes(pybind11::module_& m);

}  // namespace corvex::foundation::bindings
