#include "nodes/cooldown.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "base/deadline.hpp"
#include "base/httpclient.hpp"
#include "base/timeutil.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/kept_commands.hpp"

namespace tarvo::nodes {
namespace {

using httpclient::ErrorKind;
using httpclient::Request;
using httpclient::Response;
using std::chrono::milliseconds;

// A call waiting for its agent. One that started while another call to the same address was
// waiting gets a deadline of its own, through which a failure of that other call ends it.
struct Waiting {
  milliseconds read_timeout{0};
  std::shared_ptr<deadline::State> stop;
  bool ended_by_other = false;  // under g_lock
};

std::mutex g_lock;
std::multimap<std::string, Waiting*> g_waiting;  // under g_lock

std::atomic<milliseconds::rep> g_ceiling{0};  // 0: none
thread_local int t_probes = 0;

bool carries_change(const Request& request) {
  return request.method != "GET" && request.method != "HEAD";
}

// A change for the address that did not reach its agent: the node is to be caught up, and the
// users whose commands it held are kept for it.
void missed_change(const std::string& address, const Request& request, double now) {
  note_missed_change(address, now);
  keep_missed_commands(address, user_commands_of_batch(request.body));
}

// What the agent's answer to a change says it did not take: the whole batch for an answer other
// than 200 or one cut short, else the commands whose results refuse them (each with the result's
// words).
void keep_untaken(const std::string& address, const Request& request, const Response& response) {
  if (response.status != 200 || !response.answered()) {
    keep_missed_commands(address, user_commands_of_batch(request.body));
    return;
  }
  // Only a result can refuse, and a refusal holds a false "success".
  if (response.body.find("false") == std::string::npos) return;
  std::vector<MissedCommand> refused;
  std::vector<RefusedCommand> found = refused_user_commands(request.body, response.body);
  for (const RefusedCommand& command : found)
    refused.emplace_back(command.username, command.command);
  keep_missed_commands(address, refused);
  for (const RefusedCommand& command : found) {
    note_kept_change_refused(address, command.username,
                             "the agent refused " + command.command + ": " + command.words);
  }
}

// The call, entered among the waiting ones for as long as it lives.
class WaitingEntry {
 public:
  WaitingEntry(const std::string& address, milliseconds read_timeout) : address_(address) {
    me_.read_timeout = read_timeout;
    std::lock_guard guard(g_lock);
    if (g_waiting.contains(address)) {
      me_.stop = std::make_shared<deadline::State>(deadline::Clock::now() + std::chrono::hours(24));
    }
    at_ = g_waiting.emplace(address, &me_);
  }
  ~WaitingEntry() {
    std::lock_guard guard(g_lock);
    g_waiting.erase(at_);
  }
  WaitingEntry(const WaitingEntry&) = delete;
  WaitingEntry& operator=(const WaitingEntry&) = delete;

  const std::shared_ptr<deadline::State>& stop() const { return me_.stop; }
  bool ended_by_other() const {
    std::lock_guard guard(g_lock);
    return me_.ended_by_other;
  }
  // Ends the other calls to the address that would not wait longer for their reply than this one
  // did, as far as they can be ended.
  void end_others() const {
    std::lock_guard guard(g_lock);
    auto [first, last] = g_waiting.equal_range(address_);
    for (auto it = first; it != last; ++it) {
      Waiting& other = *it->second;
      if (&other == &me_ || !other.stop) continue;
      const bool shorter = other.read_timeout.count() > 0 && me_.read_timeout.count() > 0 &&
                           other.read_timeout <= me_.read_timeout;
      if (!shorter) continue;
      other.ended_by_other = true;
      other.stop->stop();
    }
  }

 private:
  std::string address_;
  Waiting me_;
  std::multimap<std::string, Waiting*>::iterator at_;
};

Request within_ceiling(const Request& request) {
  const milliseconds ceiling(g_ceiling.load());
  if (ceiling.count() <= 0) return request;
  Request bounded = request;
  for (milliseconds* limit : {&bounded.connect_timeout, &bounded.read_timeout}) {
    if (limit->count() <= 0 || *limit > ceiling) *limit = ceiling;
  }
  return bounded;
}

Response not_sent(std::string words) {
  Response response;
  response.error = ErrorKind::connect_failed;
  response.error_text = std::move(words);
  return response;
}

Response agent_call(const std::string& address, const Request& original,
                    const httpclient::SendFunction& send) {
  if (const double now = timeutil::now(); t_probes == 0 && in_failure_cooldown(address, now)) {
    if (carries_change(original)) missed_change(address, original, now);
    return not_sent(cooldown_words(address, now));
  }
  const Request request = within_ceiling(original);
  WaitingEntry entry(address, request.read_timeout);
  Response response;
  {
    std::optional<deadline::Scope> scope;
    if (entry.stop()) scope.emplace(entry.stop());
    response = send(request);
  }
  // A reply head is an answer, whatever became of its body.
  if (response.answered() || response.status != 0) {
    clear_node_failure(address);
    if (carries_change(request)) keep_untaken(address, request, response);
    return response;
  }
  const double now = timeutil::now();
  if (carries_change(request)) missed_change(address, request, now);
  if (entry.ended_by_other()) {
    response.error_text =
        "no answer, as another call to its agent had just failed: " + node_failure_reason(address);
    return response;
  }
  // Not the agent's doing: the caller's own time was up before or during the call. A call that
  // got through and was closed or refused on the way (other) cost no wait: only no connection
  // and no reply in time start the cool-down.
  if (response.attempts == 0 || deadline::expired()) return response;
  if (response.error != ErrorKind::connect_failed && response.error != ErrorKind::timed_out) {
    return response;
  }
  record_node_failure(address, now, response.error_text);
  entry.end_others();
  return response;
}

}  // namespace

AgentProbe::AgentProbe() {
  ++t_probes;
}

AgentProbe::~AgentProbe() {
  --t_probes;
}

std::optional<std::string> agent_url_address(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string port = ":" + std::to_string(AGENT_PORT);
  if (!authority.ends_with(port)) return std::nullopt;
  std::string_view host = authority.substr(0, authority.size() - port.size());
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::string cooldown_words(const std::string& address, double now) {
  std::string words = "its agent failed";
  if (std::optional<double> when = node_failure_time(address)) {
    const auto ago = static_cast<long long>(std::max(0.0, std::floor(now - *when)));
    words += " " + std::to_string(ago) + " s ago";
  }
  if (std::string why = node_failure_reason(address); !why.empty()) {
    words += " with \"" + why + "\"";
  }
  const auto cooldown = static_cast<long long>(FAILURE_COOLDOWN);
  return words + " and is not asked again for " + std::to_string(cooldown) + " s after a failure";
}

void set_agent_wait_ceiling(std::optional<milliseconds> ceiling) {
  g_ceiling.store(ceiling ? std::max<milliseconds::rep>(ceiling->count(), 1) : 0);
}

void install_agent_cooldown() {
  httpclient::set_request_wrapper([](const Request& request, const httpclient::SendFunction& send) {
    std::optional<std::string> address = agent_url_address(request.url);
    return address ? agent_call(*address, request, send) : send(request);
  });
}

}  // namespace tarvo::nodes
