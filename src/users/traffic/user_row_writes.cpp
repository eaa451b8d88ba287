#include "users/traffic/user_row_writes.hpp"

#include <limits>
#include <memory>

#include "db/schema.hpp"

namespace tarvo::traffic {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

void UserRowWrites::add_traffic(const core::User& user, int64_t download_delta,
                                int64_t upload_delta) {
  Pending& p = pending_[user.id];
  p.counters = true;
  p.download_delta = saturating_add(p.download_delta, download_delta);
  p.upload_delta = saturating_add(p.upload_delta, upload_delta);
}

void UserRowWrites::set(const core::User& user, const std::string& column, db::Value value) {
  Pending& p = pending_[user.id];
  for (auto& [name, stored] : p.columns) {
    if (name == column) {
      stored = std::move(value);
      return;
    }
  }
  p.columns.emplace_back(column, std::move(value));
}

void UserRowWrites::write(db::UnitOfWork& uow) {
  if (pending_.empty()) return;
  uow.begin_write();
  // Most users change the same columns: each statement text is prepared once.
  std::map<std::string, std::unique_ptr<db::RepeatedStatement>> statements;
  while (!pending_.empty()) {
    auto it = pending_.begin();
    const Pending& p = it->second;
    std::string sets;
    db::Params params{{"id", it->first}};
    if (p.counters) {
      sets =
          "download_bytes = COALESCE(download_bytes, 0) + :dd, "
          "upload_bytes = COALESCE(upload_bytes, 0) + :du";
      params.emplace_back("dd", p.download_delta);
      params.emplace_back("du", p.upload_delta);
    }
    for (size_t i = 0; i < p.columns.size(); ++i) {
      std::string name = "c" + std::to_string(i);
      sets += (sets.empty() ? "" : ", ") + db::quote_identifier(p.columns[i].first) + " = :" + name;
      params.emplace_back(name, p.columns[i].second);
    }
    if (!sets.empty()) {
      std::unique_ptr<db::RepeatedStatement>& statement = statements[sets];
      if (!statement) {
        statement = std::make_unique<db::RepeatedStatement>(
            uow, "UPDATE " + db::quote_identifier("user") + " SET " + sets + " WHERE id = :id");
      }
      statement->run(params);
    }
    pending_.erase(it);
  }
}

}  // namespace tarvo::traffic
