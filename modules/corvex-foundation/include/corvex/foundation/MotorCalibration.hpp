#pragma once

namespace corvex::foundation {

struct MotorCalibration {
  // 2*pi / 1440, the nearest double.
  double ticks_to_rad = 0.004363323129985824;
  double vel_lpf_alpha = 0.5;
};

}  // namespace corvex::foundation
