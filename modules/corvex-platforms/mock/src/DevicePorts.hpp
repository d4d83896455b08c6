#pragma once

#include <cstdint>
#include <stdexcept>

namespace corvex::platforms::mock {

// The range check of every mock device constructor. Unsigned, so that negative ports fail the
// same test.
inline void checkDevicePort(int port, unsigned max_port) {
  if (static_cast<unsigned>(port) > max_port) throw std::out_of_range("Port number out of range");
}

// Ports reach the model as their low 8 bits.
inline std::uint8_t modelPort(int port) { return static_cast<std::uint8_t>(port); }

}  // namespace corvex::platforms::mock
