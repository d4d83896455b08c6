#pragma once

#include <mutex>
#include <set>

#include "logging/Logging.hpp"

namespace corvex::hal::detail {

// One registry kind: the ports that live device objects hold. The set records that a port is
// held, not by whom, so one release frees it for every holder.
class PortSet {
 public:
  // True when the port was not held before.
  bool insert(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.insert(port).second;
  }

  void erase(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.erase(port);
  }

 private:
  std::mutex mutex_;
  std::set<int> ports_;
};

// The warning is written after insert() has released the mutex: no log call under a registry
// lock. `source_path` is the calling kind's own file, for the filter and the source column.
// True when the port was not held before.
inline bool claimPort(PortSet& ports, int port, const char* source_path,
                      fmt::format_string<int> warning) {
  if (ports.insert(port)) return true;
  // A prvalue, so that the deduced argument type is the `int` of the format string.
  logging::log_formatted(logging::Level::warn, source_path, source_path, warning, int{port});
  return false;
}

// Construct-on-use: load-time and exit-time code reaches a registry whatever the order of
// static initialisation across files.
PortSet& analogPorts();
PortSet& digitalPorts();
PortSet& motorPorts();
PortSet& servoPorts();

}  // namespace corvex::hal::detail
