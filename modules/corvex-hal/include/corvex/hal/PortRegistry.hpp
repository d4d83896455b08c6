#pragma once

// Process-wide records of the ports that device objects hold. A second claim of a held port is
// reported as a warning and otherwise allowed: the registries detect double use, not prevent it.
namespace corvex::hal {

void claimAnalogPort(int port);
void releaseAnalogPort(int port);
void claimDigitalPort(int port);
void releaseDigitalPort(int port);
void claimMotorPort(int port);
void releaseMotorPort(int port);
void claimServoPort(int port);
void releaseServoPort(int port);

// Builds the four registries now if they do not exist yet. Exit-time code that releases or
// claims ports calls it before registering itself, so the registries outlive it.
void ensurePortRegistries();

}  // namespace corvex::hal
