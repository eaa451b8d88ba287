#pragma once
// The user data record: the one flat record of a VPN user that JSON replies, the REST API and
// live updates send, 41 keys in a fixed order.
//
// The record carries the user's L2TP and Cisco passwords, sing-box credentials and token salt.
// It may go only to the main admin and to the sub-admin that owns the user, and never to a log:
// whoever sends it checks the viewer first.
#include <map>
#include <string>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "users/status_cache.hpp"

namespace tarvo::users {

// The record of `user`. `status_cache_snapshot` is a copy of the online status taken once by a
// caller that builds many records; without it the current status is copied here. An
// allowed_wg_instances or allowed_singbox_inbounds that is not JSON is given as [] (and named in
// the log once).
pyjson::Json get_user_data_dict(
    const core::User& user,
    const std::map<std::string, UserLiveStatus>* status_cache_snapshot = nullptr);

}  // namespace tarvo::users
