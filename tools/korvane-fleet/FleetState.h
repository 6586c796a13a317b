// FleetState: the fleet's identities on disk, so that a second run plays the same agents
// instead of registering new ones. One line per agent: AgentId, name, version, the rule
// set it holds and its session ticket (identifier, expiry, cipher position, secret in
// hex; "-" when it holds none). The file is written whole to a temporary name and then
// renamed over the old one, so a crash leaves the previous fleet intact; it is created
// readable by its owner only, since it holds session secrets.
//
// Thread-safety: called while no worker runs.
#pragma once

#include <string>
#include <vector>

#include "tools/korvane-fleet/FleetAgent.h"

namespace KorvaneFleet {

// The agents of the file; none when it does not exist. A malformed line throws
// std::runtime_error naming the file and line.
std::vector<FleetAgent> LoadFleet(const std::string& path);
// Throws std::runtime_error when the file cannot be written.
void SaveFleet(const std::string& path, const std::vector<FleetAgent>& agents);

}  // namespace KorvaneFleet
