#pragma once
// The panel's revocation of one user's subscription link and OpenVPN certificate: the link is
// renewed at once (a new token salt), the action audited and the new link announced to the
// owner's admins (event "subscription_link_updated" {username, new_url} to the main admin's room
// and the owning sub-admin's room); the certificate's revocation and reissue follow on a thread
// of their own (users/cert_reissue).
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// POST revoke_user_cert/<username> (behind login_required and the CSRF hook): 404 "User not
// found.", then 403 "Permission denied." for a sub-admin and a user it does not own; 200 once the
// salt is stored and the task started; 500 "Server Error: <error>" when that fails (the salt
// change rolled back when it was not stored yet).
http::Response revoke_user_cert(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web
