#include "users/creation/run.hpp"

#include <atomic>
#include <stdexcept>

#include "base/exec.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "users/data_record.hpp"

namespace tarvo::users {

using pyjson::Json;

std::vector<Json> run_creations(db::Database& db, httpclient::Client& node_session,
                                const NewUserRequest& shared,
                                const std::vector<std::string>& usernames,
                                const CreationProgress& progress, std::size_t pool) {
  const auto total = static_cast<int64_t>(usernames.size());
  std::atomic<int64_t> finished{0};
  std::vector<std::function<Json()>> tasks;
  tasks.reserve(usernames.size());
  for (const std::string& name : usernames) {
    tasks.emplace_back([&, name] {
      NewUserRequest request = shared;
      request.username = name;
      Json record = create_and_provision_user(db, node_session, request);
      int64_t current = ++finished;
      try {
        if (progress) progress(current, total);
      } catch (...) {
      }
      return record;
    });
  }
  auto outcomes = exec::run_bounded_values<Json>(pool, std::move(tasks));
  std::vector<Json> records;
  records.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    if (outcome.outcome != exec::Outcome::ok) throw std::runtime_error(outcome.error);
    records.push_back(std::move(*outcome.value));
  }
  return records;
}

std::vector<std::string> successful_names(const std::vector<Json>& results) {
  std::vector<std::string> out;
  for (const Json& record : results) {
    if (record.value("success", false)) out.push_back(record.value("username", ""));
  }
  return out;
}

std::vector<SyncMeta> sync_meta_list(db::Database& db, const std::vector<std::string>& usernames) {
  std::vector<SyncMeta> out;
  db::UnitOfWork uow(db);
  for (const std::string& name : usernames) {
    if (auto row = core::users().first(uow, "WHERE username = :u", {{"u", name}})) {
      out.push_back(sync_meta_of(*row));
    }
  }
  return out;
}

std::vector<Json> new_user_records(db::Database& db, const std::vector<std::string>& usernames) {
  std::vector<Json> out;
  if (usernames.empty()) return out;
  db::Params params;
  std::string names = db::in_list("n", usernames, params);
  db::UnitOfWork uow(db);
  for (const core::User& row :
       core::users().select(uow, "WHERE username IN (" + names + ")", params)) {
    out.push_back(get_user_data_dict(row));
  }
  return out;
}

}  // namespace tarvo::users
