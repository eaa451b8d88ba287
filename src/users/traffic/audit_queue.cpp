/*
 * Moves audit records from pending_ to written_ within the tick's transaction, and prints their
 * lines once it has committed.
 */
#include "users/traffic/audit_queue.hpp"

#include <utility>

namespace tarvo::traffic {

void AuditQueue::write(db::UnitOfWork& uow) {
  if (pending_.empty()) return;
  std::vector<std::optional<std::string>> performers = core::log_user_actions(uow, pending_);
  for (size_t i = 0; i < pending_.size(); ++i) {
    // A record without a performer gets no printed line, and the clear below drops it too.
    if (!performers[i]) continue;
    written_.push_back(
        {std::move(pending_[i].action_type), std::move(pending_[i].username), *performers[i]});
  }
  pending_.clear();
}

void AuditQueue::committed() {
  for (const Written& record : written_) {
    core::print_user_action_logged(record.action_type, record.username, record.performer);
  }
  written_.clear();
}

}  // namespace tarvo::traffic
