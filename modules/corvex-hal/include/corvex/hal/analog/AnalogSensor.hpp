/*
 * An analog input on one port whose read returns an integer.
 */
#pragma once

namespace corvex::hal::analog {

class AnalogSensor {
 public:
  explicit AnalogSensor(int port);
  virtual ~AnalogSensor();
  // Virtual, so a subclass can supply its own reading.
  virtual int read();

  int port;
};

}  // namespace corvex::hal::analog
