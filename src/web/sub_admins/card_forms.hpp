#pragma once
// The two forms of a sub-admin's card on the management page: deleting the sub-admin with
// everything it owns, and clearing the traffic counted against its quota (a quota account is
// opened again and its users re-enabled in the background). Both read no fields and answer with
// one flash and a redirect to the management page.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// POST delete_sub_admin/<int:sub_admin_id> (behind main_admin_required): the message of
// delete_sub_admin_and_users as it is, category success or error.
http::Response delete_sub_admin_route(http::Request& request, const UserCreationServices& services);

// POST reset_sub_admin_usage/<int:sub_admin_id> (behind main_admin_required). An unknown id:
// "Sub-admin not found." (error). Otherwise the counter goes to 0; a credit account keeps its
// flags ("Usage statistics reset for '<name>'."); a quota account loses its quota flag, is
// switched on when its expiry is unset or later than now, and while it is on, the users its
// limits disabled are re-enabled in the background ("Quota reset for '<name>'. <n> users are
// being re-activated."). Both write the RESET_TRAFFIC entry with the old usage. A failure is
// rolled back (a commit made stays), logged and flashed "Error: <why>".
http::Response reset_sub_admin_usage(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web
