#pragma once
// Revoking one user's OpenVPN client certificate and issuing a new one, in the background after
// the user's subscription link was renewed: the user's sessions cut everywhere, the client
// script's --revokeclient and --addclient under PROVISION_LOCK, the new profile stored, the new
// revocation list pushed to every online node, and the user brought back into service.
//
// A user that was disabled when the task started (disabled_until ahead) stays disabled: the
// enable path, which clears every disable, runs only for a user that was in service. When a step
// fails the user is disabled completely; a missing new profile and failed node pushes are only
// logged.
#include <cstddef>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/socketio.hpp"
#include "users/crl_push.hpp"

namespace tarvo::users {

// The pause between the disconnects and the revocation, in seconds of the process clock.
inline constexpr double CERT_REISSUE_PAUSE = 1.5;
// Under PROVISION_LOCK: the user's certificate revoked with the client script (unless
// `revoke_first` is false), a new one issued and its profile moved into OVPN_FILES_DIR (a
// missing new profile is only logged). Throws when a script run fails or for an unsafe name.
void reissue_openvpn_certificate(const std::string& username, bool revoke_first = true);

// The task itself, on the calling thread. Never throws but when disabling the user after a
// failure throws. `live` carries the enable path's event (null: none).
void revoke_and_reissue_cert_task(db::Database& db, httpclient::Client& node_session,
                                  http::socketio::Server* live, const std::string& username);

// Starts the task on a thread of its own and returns at once (throws when no thread can be
// started). `db`, `node_session` and `live` must outlive the thread.
void start_revoke_and_reissue_cert(db::Database& db, httpclient::Client& node_session,
                                   http::socketio::Server* live, const std::string& username);

// Tasks started and not ended yet.
int cert_reissues_in_flight();

}  // namespace tarvo::users
