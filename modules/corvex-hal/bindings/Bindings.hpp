/*
 * Declares the registration functions that each add one group of HAL types to a given pybind11
 * module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace corvex::hal::bindings {

void bindIMU(pybind11::module_& m);
void bindAnalogSensor(pybind11::module_& m);
void bindDigitalSensor(pybind11::module_& m);
void bindMotor(pybind11::module_& m);
void bindServo(pybind11::module_& m);
void bindOdometryBridge(pybind11::module_& m);
void bindPlatform(pybind11::module_& m);

}  // namespace corvex::hal::bindings
