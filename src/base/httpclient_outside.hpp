#pragma once
// Inside the httpclient only: how a transfer carries the outside-download rule to curl.
#include <curl/curl.h>

#include <string>

#include "base/httpclient.hpp"

namespace tarvo::httpclient::outside {

// One transfer's view of the rule: the extra CA file read when it starts, and whether loading
// that file failed during a TLS handshake.
struct State {
  std::string ca_file;
  bool ca_failed = false;
};

// Sets the rule's options on the handle (after the request's own): verification on, https-only
// redirects, the extra CA file. state must outlive the transfer.
void configure(CURL* easy, State& state);

// Puts the rule's reason into a failed transfer's response when the rule caused the failure.
void explain(Response& response, CURLcode code, CURL* easy, const State& state, int sends);

}  // namespace tarvo::httpclient::outside
