#pragma once
// Certificates for every SSL domain in one background run: acme.sh and its tools made ready,
// the local web servers found running stopped and port 80 opened, one domain after the other
// issued, port 80 closed and the web servers started again, then two restarts of the panel so
// its HTTPS server takes the new certificates up. The run tells its progress in one status
// record that the SSL page polls.
#include <string>
#include <utility>

#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::ssl {

// The ACME account's contact address.
inline constexpr const char* DEFAULT_ACME_EMAIL = "admin@tarvocore.net";
inline constexpr const char* SSL_ISSUE_STARTED_MESSAGE =
    "SSL issuance started in background. Check logs or refresh in 1-2 minutes.";
inline constexpr const char* SSL_ISSUE_RUNNING_MESSAGE = "SSL issuance is already in progress.";

// SSL_OP_STATUS as it is now: {status: idle|processing|success|partial|error, message,
// redirect_url, percent (absent until a run starts)}.
pyjson::Json ssl_op_status();
// Whether a run is under way (status "processing").
bool ssl_issuance_running();

// The run, in the calling thread: (true, closing message) when no domain failed, (false, the
// closing message) when some did, (false, why) after the error path (port 80 closed again, the
// web servers found running started again, status "error"). Only success and partial runs
// schedule the double restart.
std::pair<bool, std::string> issue_multi_domain_cert(db::Database& db);

// POST /api/v1/ssl/issue: starts the run on a thread of its own and answers at once with
// SSL_ISSUE_STARTED_MESSAGE; while a run is under way 200 {success: false,
// SSL_ISSUE_RUNNING_MESSAGE} and nothing starts.
http::Response trigger_ssl_issue(http::Request& request, db::Database& db);
// GET /api/v1/ssl/status: the record.
http::Response get_ssl_op_status(http::Request& request);

// The waits of the double restart (4 s, then 15 s after the first restart), which runs detached
// and outlives the panel; tests shorten them.
struct DoubleRestartDelays {
  double first = 4;
  double second = 15;
};
void set_double_restart_delays(DoubleRestartDelays delays);

// Tests: waits until every run started so far has ended; then the record back to "idle".
void wait_for_ssl_issuance();
void reset_ssl_op_status();

}  // namespace tarvo::ssl
