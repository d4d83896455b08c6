#pragma once

#include "corvex/platforms/mock/Simulator.hpp"
#include "corvex/platforms/mock/WrapAngle.hpp"

namespace corvex::platforms::mock::sim_detail {

using mock::wrapAngle;

// The contact test of one wall against a box already placed (wallContact without recomputing
// the box for every wall): a cheap rejection of walls that are clearly apart, then the full test.
// The rejection never changes a result; it only skips the float test where that cannot hit.
WallContact boxWallContact(const FootprintBox& box, const WorldElement& wall);
bool wallClearlyApart(const FootprintBox& box, const WorldElement& wall);
WallContact fullWallContact(const FootprintBox& box, const WorldElement& wall);

}  // namespace corvex::platforms::mock::sim_detail
