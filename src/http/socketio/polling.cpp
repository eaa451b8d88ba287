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
  if (waited) s.polling = false;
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
  answer.keeper = s.keeper;
  if (s.opaque) answer.headers.set("Access-Control-Allow-Origin", "*");
  return answer;
}

Response Core::poll(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(s->mutex);
    if (!s->polling) {
      if (poll_ready(*s)) return end_poll(*s, false);
      // The session's one waiting poll: it holds a connection of the server, no place here.
      s->polling = true;
      const std::uint64_t number = ++s->polls;
      s->poll_deadline = timeutil::monotonic() + seconds(options.ping_interval);
      Response later;
      later.deferred = [core = shared_from_this(), s](Respond respond) {
        core->park(s, std::move(respond));
      };
      later.abandoned = [core = shared_from_this(), s, number] { core->abandon_poll(s, number); };
      return later;
    }
  }
  close(s, "overlapping polls");
  return engine_error(3, "Bad request");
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

void Core::abandon_poll(const std::shared_ptr<Session>& s, std::uint64_t poll) {
  Respond dropped;
  {
    std::lock_guard lock(s->mutex);
    if (!s->polling || s->polls != poll) return;
    s->polling = false;
    dropped = std::move(s->parked);
    s->parked = nullptr;
    s->idle_deadline = timeutil::monotonic() + seconds(options.ping_timeout);
  }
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
