/*
 * Constructs all four port registries now by touching each accessor once.
 */
#include "PortSet.hpp"
#include "corvex/hal/PortRegistry.hpp"

namespace corvex::hal {

void ensurePortRegistries() {
  detail::analogPorts();
  detail::digitalPorts();
  detail::motorPorts();
  detail::servoPorts();
}

}  // namespace corvex::hal
