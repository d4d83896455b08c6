#pragma once

#include <string>

#include "corvex/foundation/ChassisVelocity.hpp"
#include "corvex/foundation/Feedforward.hpp"
#include "corvex/foundation/MotorCalibration.hpp"
#include "corvex/foundation/PidConfig.hpp"
#include "corvex/foundation/PidGains.hpp"
#include "corvex/foundation/Pose.hpp"

namespace corvex::foundation {

// The text of each record's Python repr; numbers as a default-configured stream writes them.
std::string to_string(const PidGains& value);
std::string to_string(const Feedforward& value);
std::string to_string(const MotorCalibration& value);
std::string to_string(const PidConfig& value);
std::string to_string(const ChassisVelocity& value);
std::string to_string(const Pose& value);

}  // namespace corvex::foundation
