// What the cluster programs' stand-in does for the commands that act on a
// whole node, on the machine's cluster information base and the node states
// that the package writes:
//   crm node standby H           the node's resources leave it
//   crm node online H            the node is online again
//   crm node delete H            the node is gone from the file
//   crm_node --node H --mesg M   the node leaves: it is offline
// The other node commands (fence, clearstate) have no effect.
#pragma once

#include <string>
#include <vector>

namespace hacluster {

// The node states that the package keeps, which the stand-in changes.
inline constexpr const char *kNodeStatusFile = "/tmp/ha/ha_node_status";

// "crm" with the arguments that follow "node" (fence, clearstate, standby,
// online, delete), its exit status.
int CrmNodeCommand(const std::string &cibFile, const std::vector<std::string> &args);
// "crm_node" with "--node H --mesg M".
int CrmNodeMessage(const std::vector<std::string> &args);

}  // namespace hacluster
