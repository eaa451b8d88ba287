#pragma once
// The users' step of the database merge: what it does to each restored user before the row is
// written.
#include "backup/restore/merge.hpp"

namespace tarvo::backup {

// The last adjustment of a user about to be added or written over a live one: a private key
// left without its public key loses the key and its wg1 address, and `allowed_nodes` names the
// live ids of the nodes (parts that are not numbers, or whose node has no live counterpart, are
// dropped; the order and repeats are kept).
void finalize_restored_user(const MergeContext& ctx, MergeRow& values);

// The abort text of a backup whose users could not be read.
std::string unread_users_message(int64_t staged_user_count, const std::string& reason);

// After the merge's commit: the wg1 peer store follows the rows of the users the merge added or
// replaced (`restored`), the one decision of each user's wg1 address and key being the users'
// step's (which leaves out any held by another live user, switched on or off). A restored user
// whose row holds both and who had a peer in the backup's store (<extract_dir>/etc/wireguard/
// wg1_peers.json) gets that peer with the row's key and address; any other peer of a restored
// user that its row does not hold goes. A peer whose key or address another peer of the store
// holds is not added (logged). The store is saved once, wg1.conf built from it again. Failures
// are logged, never thrown: the rows stand, and the next peer repair works from them.
void merge_restored_wg1_peers(const std::string& extract_dir,
                              const std::vector<MergeContext::RestoredWg1>& restored);

}  // namespace tarvo::backup
