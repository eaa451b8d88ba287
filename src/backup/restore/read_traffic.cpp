#include "backup/restore/read_traffic.hpp"

#include "base/log.hpp"
#include "db/model.hpp"
#include "users/traffic/stop_reading.hpp"

namespace tarvo::backup {
namespace {

struct Counters {
  int64_t download = 0;
  int64_t upload = 0;
};

std::optional<Counters> counters_of(db::UnitOfWork& uow, const std::string& username) {
  std::vector<db::Row> rows =
      db::query(uow, "SELECT download_bytes, upload_bytes FROM \"user\" WHERE username = :u",
                {{"u", username}});
  if (rows.empty()) return std::nullopt;
  return Counters{rows.front().integer("download_bytes").value_or(0),
                  rows.front().integer("upload_bytes").value_or(0)};
}

}  // namespace

TrafficReading read_traffic_before_restore(db::Database& db, httpclient::Client& node_session) {
  traffic::CountedUsers counted = traffic::read_traffic_before_stop(db, node_session);
  log::info("Restore: traffic read before the services stop, {} users counted", counted.size());
  TrafficReading reading;
  if (counted.empty()) return reading;
  db::UnitOfWork uow(db);
  for (const auto& [username, added] : counted) {
    std::optional<Counters> left = counters_of(uow, username);
    if (!left) continue;
    reading[username] = {added.download, added.upload, left->download, left->upload};
  }
  return reading;
}

void keep_read_traffic(db::Database& db, const TrafficReading& reading) {
  db::UnitOfWork uow(db);
  int kept = 0;
  for (const auto& [username, read] : reading) {
    std::optional<Counters> now = counters_of(uow, username);
    if (!now || (now->download == read.download_total && now->upload == read.upload_total))
      continue;
    db::execute(uow,
                "UPDATE \"user\" SET download_bytes = COALESCE(download_bytes, 0) + :d, "
                "upload_bytes = COALESCE(upload_bytes, 0) + :up WHERE username = :u",
                {{"d", read.download}, {"up", read.upload}, {"u", username}});
    ++kept;
  }
  uow.commit();
  if (kept > 0)
    log::info("Restore: the traffic read before the services stopped was kept for {} users", kept);
}

}  // namespace tarvo::backup
