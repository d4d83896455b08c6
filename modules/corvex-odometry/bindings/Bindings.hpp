/*
 * Declares the function that registers IOdometry on a Python module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace corvex::odometry::bindings {

void bindIOdometry(pybind11::module_& m);

}  // namespace corvex::odometry::bindings
