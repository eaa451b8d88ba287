#pragma once
// The REST API's views of one user's subscription link: the link itself, and its revocation,
// which renews the link at once (a new token salt) and queues the reissue of the user's OpenVPN
// certificate (users/cert_reissue) on the panel's job queue as "reissue_cert_<username>", one
// such job per user waiting or running at a time.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// GET /api/v1/users/<username>/sub (behind api_key_required): 200 {success, sub_url}; 404 "User
// not found or permission denied" for a name outside the key's scope.
http::Response api_get_user_sub_url(http::Request& request, const UserCreationServices& services);

// POST /api/v1/users/<username>/revoke (behind api_key_required; a body is ignored): 404 "User not
// found or permission denied." for a name outside the key's scope; 202 {success, message,
// new_subscription_url} once the new salt is committed under the user's edit lock and the job
// handed to the queue (a job of the user already waiting or running: none more); 500 "Failed to
// start the revocation task." when that fails (a salt not committed yet is rolled back).
http::Response api_revoke_user_cert(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web
