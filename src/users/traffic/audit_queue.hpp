#pragma once
// The audit records of one traffic tick. Each is kept until the tick's next commit, which
// writes them into its transaction right after the row changes they describe: a record is
// stored with its change or not at all, and a tick that disables many users pays one commit for
// them rather than one each. Records that cannot be written are reported and left out, and the
// changes are committed without them, as a single audit write leaves the caller's changes.
#include <optional>
#include <string>
#include <vector>

#include "core/user_log.hpp"
#include "db/database.hpp"

namespace tarvo::traffic {

class AuditQueue {
 public:
  void add(core::UserAction action) { pending_.push_back(std::move(action)); }
  bool empty() const { return pending_.empty(); }

  // Adds the records to the unit's transaction in the order they were kept (core::
  // log_user_actions: a failure leaves them out and the rest of the transaction as it was).
  void write(db::UnitOfWork& uow);
  // The transaction that held the written records committed: their lines are printed.
  void committed();

 private:
  std::vector<core::UserAction> pending_;
  // Written and waiting for their commit: action, user and performer.
  struct Written {
    std::string action_type;
    std::string username;
    std::string performer;
  };
  std::vector<Written> written_;
};

}  // namespace tarvo::traffic
