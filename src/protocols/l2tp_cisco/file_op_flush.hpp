#pragma once
// Writing what a collector gathered, and running a per-user operation over many users in
// chunks whose credential-file changes are written once per chunk.
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "protocols/l2tp_cisco/file_op_collector.hpp"

namespace tarvo::l2tp_cisco {

// Applies the collector's L2TP map, then its Cisco map, each with one bulk rewrite; when a bulk
// rewrite fails, the map's changes are written one by one, in the map's order, with the single
// writer. A change overtaken meanwhile by a later change of the same user (another collector's,
// or one written directly) is not written: the later one stands. Returns the users whose change
// could not be written. An empty map leaves its file alone.
std::set<std::string> flush_file_op_collector(const FileOpCollector& collector);

// Runs op_fn for every user, chunk_size users at a time and at most `concurrency` of them at
// once, with one collector attached to every thread of a chunk; after each chunk its collector
// is flushed and the thread yields. An op_fn that reads and changes its user holds the user's
// edit lock from its reading to its last recorded change, so that an edit of the user that
// comes before the flush overtakes the recorded change rather than being written over by it.
// Returns the users whose operation returned false or threw (logged) or whose deferred file change
// failed. chunk_size and concurrency must be at least 1 (std::invalid_argument otherwise).
std::set<std::string> run_user_ops_chunked(const std::vector<std::string>& usernames,
                                           const std::function<bool(const std::string&)>& op_fn,
                                           size_t chunk_size, size_t concurrency);

}  // namespace tarvo::l2tp_cisco
