#pragma once
// What the tests of the client downloads behind a user's token share: a reply as fetched, and
// the check that replies of requests running at once each carry their own request's text.
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "base/httpclient.hpp"

namespace tarvo::app::testing {

struct Fetched {
  int status = 0;
  httpclient::Headers headers;
  std::string body;
  std::string header(const char* name) const { return headers.get(name).value_or("<none>"); }
};

// Two users' downloads at once, `rounds` each (`download` fetches one user's file by name):
// how many replies were not 200 with the text expected for their user.
inline int wrong_replies_at_once(const std::function<Fetched(const std::string&)>& download,
                                 const std::pair<std::string, std::string>& first,
                                 const std::pair<std::string, std::string>& second, int rounds) {
  auto run = [&](const std::pair<std::string, std::string>& user) {
    int wrong = 0;
    for (int i = 0; i < rounds; ++i) {
      Fetched reply = download(user.first);
      if (reply.status != 200 || reply.body != user.second) ++wrong;
    }
    return wrong;
  };
  auto one = std::async(std::launch::async, run, std::cref(first));
  auto two = std::async(std::launch::async, run, std::cref(second));
  return one.get() + two.get();
}

}  // namespace tarvo::app::testing
