#pragma once
// The answer to an upload that its disk could not hold: 507 Insufficient Storage, saying so and
// how much free space the upload takes, in JSON for the API and the page scripts (also the size
// as `needed_bytes`), else as the error page.
#include <cstdint>
#include <string>

#include "base/pyjson.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::http {

inline constexpr int INSUFFICIENT_STORAGE = 507;

// "The disk is full: the upload needs at least 3.0 MiB of free space. ..."
std::string disk_full_message(std::uint64_t needed);
// {"success": false, "message": disk_full_message(needed), "needed_bytes": needed}
pyjson::Json disk_full_reply(std::uint64_t needed);
Response disk_full_answer(const Request& request, std::uint64_t needed);

}  // namespace tarvo::http
