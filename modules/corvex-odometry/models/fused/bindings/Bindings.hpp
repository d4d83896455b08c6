/*
 * Declares the functions that register the fused odometry's three Python types on a module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace corvex::odometry::fused::bindings {

void bindDistanceFromOrigin(pybind11::module_& m);
void bindFusedOdometryConfig(pybind11::module_& m);
void bindFusedOdometry(pybind11::module_& m);

}  // namespace corvex::odometry::fused::bindings
