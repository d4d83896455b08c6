/*
 * A digital input on one port whose read returns a bool.
 */
#pragma once

namespace corvex::hal::digital {

class DigitalSensor {
 public:
  explicit DigitalSensor(int port);
  ~DigitalSensor();
  bool read();

  int port;
};

}  // namespace corvex::hal::digital
