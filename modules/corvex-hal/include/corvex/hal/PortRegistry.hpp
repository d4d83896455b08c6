#pragma once

// Process-wide records of the ports that device objects hold. A second claim of a held port is
// reported as a warning and otherwise allowed: the registries detect double use, not prevent it.
namespace corvex::hal {

// Each claim returns true when the port was not held before.
bool claimAnalogPort(int port);
void releaseAnalogPort(int port);
bool claimDigitalPort(int port);
void releaseDigitalPort(int port);
bool claimMotorPort(int port);
void releaseMotorPort(int port);
bool claimServoPort(int port);
void releaseServoPort(int port);

// Builds the four registries now if they do not exist yet. Exit-time code that releases or
// claims ports calls it before registering itself, so the registries outlive it.
void ensurePortRegistries();

// A device constructor's claim, given back when the constructor fails after it (no device, no
// claim) and kept once the constructor calls keep(). Only a claim that found the port free is
// given back: a port that another live device holds stays held.
class ConstructorPortClaim {
 public:
  ConstructorPortClaim(bool (*claim)(int), void (*release)(int), int port)
      : port_(port), release_(claim(port) ? release : nullptr) {}
  ~ConstructorPortClaim() {
    if (release_ != nullptr) release_(port_);
  }
  ConstructorPortClaim(const ConstructorPortClaim&) = delete;
  ConstructorPortClaim& operator=(const ConstructorPortClaim&) = delete;

  void keep() noexcept { release_ = nullptr; }

 private:
  int port_;
  void (*release_)(int);
};

}  // namespace corvex::hal
