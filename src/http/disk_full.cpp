#include "http/disk_full.hpp"

#include <cstdio>

#include "http/json_wanted.hpp"

namespace tarvo::http {

std::string disk_full_message(std::uint64_t needed) {
  char size[32];
  std::snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(needed) / (1024.0 * 1024.0));
  return std::string("The disk is full: the upload needs at least ") + size +
         " of free space. Free some space on the server and try again.";
}

pyjson::Json disk_full_reply(std::uint64_t needed) {
  return {{"success", false}, {"message", disk_full_message(needed)}, {"needed_bytes", needed}};
}

Response disk_full_answer(const Request& request, std::uint64_t needed) {
  if (wants_json(request)) return Response::json(disk_full_reply(needed), INSUFFICIENT_STORAGE);
  return Response::error(INSUFFICIENT_STORAGE, disk_full_message(needed));
}

}  // namespace tarvo::http
