#pragma once
// An HTTP error answer raised from anywhere in request handling: the server turns it into the
// standard error page of its status (or the JSON body a later layer sets up).
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvo::http {

class HttpError : public std::runtime_error {
 public:
  explicit HttpError(int status, std::string description = {});
  int status() const { return status_; }
  // The sentence of the error page; the standard one of the status when none was given.
  const std::string& description() const { return description_; }

 private:
  int status_;
  std::string description_;
};

// Throws HttpError(status, description).
[[noreturn]] void abort(int status, std::string description = {});

// "Not Found" for 404 and the other standard reason phrases; "Unknown Error" otherwise.
std::string_view reason_phrase(int status);
// The standard sentence of an error page ("The requested URL was not found on the server...").
std::string_view default_description(int status);

}  // namespace tarvo::http
