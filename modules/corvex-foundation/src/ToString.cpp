/*
 * Formats foundation records as "Name(field=value, ...)" text through one chained Writer per call.
 * Every number goes through a fresh default-state string stream. Output therefore uses general
 * notation with six significant digits, whatever the global locale.
 */
#include "corvex/foundation/ToString.hpp"

#include <locale>
#include <sstream>

namespace corvex::foundation {

namespace {

// A stream in its default state: precision 6, general notation, classic locale.
class Writer {
 public:
  // The classic locale keeps '.' as decimal point and adds no digit grouping, whatever the global
  // locale is.
  Writer() { out_.imbue(std::locale::classic()); }

  Writer& text(const char* s) {
    out_ << s;
    return *this;
  }
  Writer& number(double value) {
    // Example: 1234567.0 needs seven digits, so it prints as "1.23457e+06".
    out_ << value;
    return *this;
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace

std::string to_string(const PidGains& v) {
  return Writer()
      .text("PidGains(kp=").number(v.kp)
      .text(", ki=").number(v.ki)
      .text(", kd=").number(v.kd)
      .text(")").str();
}

std::string to_string(const Feedforward& v) {
  return Writer()
      .text("Feedforward(kS=").number(v.kS)
      .text(", kV=").number(v.kV)
      .text(", kA=").number(v.kA)
      .text(")").str();
}

std::string to_string(const MotorCalibration& v) {
  return Writer()
      .text("MotorCalibration(ticks_to_rad=").number(v.ticks_to_rad)
      .text(", vel_lpf_alpha=").number(v.vel_lpf_alpha)
      .text(")").str();
}

std::string to_string(const PidConfig& v) {
  return Writer()
      .text("PidConfig(kp=").number(v.kp)
      .text(", ki=").number(v.ki)
      .text(", kd=").number(v.kd)
      .text(", integral_max=").number(v.integral_max)
      .text(", integral_deadband=").number(v.integral_deadband)
      .text(", derivative_lpf_alpha=").number(v.derivative_lpf_alpha)
      .text(", output_min=").number(v.output_min)
      .text(", output_max=").number(v.output_max)
      .text(")").str();
}

std::string to_string(const ChassisVelocity& v) {
  return Writer()
      .text("ChassisVelocity(vx=").number(v.vx)
      .text(", vy=").number(v.vy)
      .text(", wz=").number(v.wz)
      .text(")").str();
}

// Float fields widen to double in number(); at six digits 0.1f still prints as 0.1.
std::string to_string(const Pose& v) {
  return Writer()
      .text("Pose(position=[").number(v.position.x())
      .text(", ").number(v.position.y())
      .text(", ").number(v.position.z())
      .text("], heading=").number(v.heading)
      .text(")").str();
}

}  // namespace corvex::foundation
