#pragma once
// The restore's traffic reading on the live panel: the sessions read once more right before the
// VPN services stop, and what that reading counted kept by the counters that the database merge
// writes over with the backup's.
#include "backup/restore/worker.hpp"
#include "base/httpclient.hpp"
#include "db/database.hpp"

namespace tarvo::backup {

// One traffic tick of every protocol (waiting for one under way), and the counters it left on
// each user whose counters it added to.
TrafficReading read_traffic_before_restore(db::Database& db, httpclient::Client& node_session);

// After a merge that replaced rows, with the write gate shut since the snapshot: for each user
// of the reading whose counters are no longer those the reading left (the merge wrote the
// backup's over them), adds what the reading counted; a user the merge left alone already holds
// it. One transaction.
void keep_read_traffic(db::Database& db, const TrafficReading& reading);

}  // namespace tarvo::backup
