// The long-polling transport: a GET takes the client's packets (or waits for them without
// holding a worker), a POST brings the client's packets.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/timeutil.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"
#include "http/socketio_packet.hpp"

namespace tarvo::http::socketio {

namespace {

constexpr char kSeparator = kRecordSeparator;

}  // namespace

bool Core::poll_ready(const Session& s) const {
  return !s.outbox.empty() || s.closed || s.upgrading || s.websocket || stopping;
}

Response Core::end_poll(Session& s, bool waited) {
  if (waited) {
    s.polling = false;
    if (!s.signed_in) --anonymous_polls;
  }
  s.idle_deadline = timeutil::monotonic() + seconds(options.ping_timeout);
  std::string body;
  for (auto& packet : s.outbox) {
    if (!body.empty()) body += kSeparator;
    body += packet;
  }
  s.outbox.clear();
  // The server's close is told; a client that closed knows, and its waiting poll ends empty.
  if (s.closed && !s.closed_by_client)
    body += body.empty() ? "1" : std::string(1, kSeparator) + "1";
  Response answer = plain_text(body.empty() ? "6" : body);
  // A deferred poll's answer never passes handle(): what it adds is added here too.
  mark(answer);
  if (s.opaque) answer.headers.set("Access-Control-Allow-Origin", "*");
  return answer;
}

bool Core::take_anonymous_poll() {
  if (anonymous_polls.fetch_add(1) < options.max_anonymous_polls) return true;
  --anonymous_polls;
  return false;
}

Response Core::poll(const std::shared_ptr<Session>& s) {
  bool overlapping = false;
  {
    std::lock_guard lock(s->mutex);
    if (s->polling) {
      overlapping = true;
    } else if (poll_ready(*s)) {
      return end_poll(*s, false);
    } else if (s->signed_in || take_anonymous_poll()) {
      s->polling = true;
      s->poll_deadline = timeutil::monotonic() + seconds(options.ping_interval);
      Response later;
      later.deferred = [core = shared_from_this(), s](Respond respond) {
        core->park(s, std::move(respond));
      };
      return later;
    }
  }
  if (overlapping) {
    close(s, "overlapping polls");
    return engine_error(3, "Bad request");
  }
  close(s, "too many waiting polls");
  return Response::error(503);
}

void Core::park(const std::shared_ptr<Session>& s, Respond respond) {
  Response answer;
  {
    std::lock_guard lock(s->mutex);
    if (!poll_ready(*s)) {
      s->parked = std::move(respond);
      return;
    }
    answer = end_poll(*s, true);
  }
  respond(std::move(answer));
}

void Core::answer_poll(const std::shared_ptr<Session>& s, std::optional<double> now) {
  Respond respond;
  Response answer;
  {
    std::lock_guard lock(s->mutex);
    if (!s->parked || (now && *now < s->poll_deadline)) return;
    respond = std::move(s->parked);
    s->parked = nullptr;
    answer = end_poll(*s, true);
  }
  respond(std::move(answer));
}

Response Core::post(const std::shared_ptr<Session>& s, const Request& request) {
  std::string_view data = request.data();
  if (data.size() > options.max_payload) return Response::error(413);
  if (!data.empty()) {
    for (std::string_view packet : split_payload(data)) {
      // A packet that is not one of the protocol's ends the session, and the rest with it.
      if (!on_engine_packet(s, packet)) return engine_error(3, "Bad request");
    }
  }
  return Response("ok", 200, "text/html");
}

}  // namespace tarvo::http::socketio
