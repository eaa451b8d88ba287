#pragma once
// The names of deleted users whose background clean-up has not ended. The clean-up finds the
// old user's accounts by name alone, so while it runs the name counts as taken for every
// creation path: a new user of that name would otherwise lose its accounts to it. One lock
// guards the set, held only for one lookup or one change.
#include <string>

namespace tarvo::users {

// Holds one reservation of a name until destroyed (or moved from). The deleting request makes
// it before its row removal commits and hands it to the clean-up, which lets it go at its end;
// a request that fails, or a clean-up that never starts, lets it go on the way out. A name
// reserved twice stays reserved until both holds have gone.
class CleanupNameHold {
 public:
  explicit CleanupNameHold(std::string username);
  ~CleanupNameHold();
  CleanupNameHold(CleanupNameHold&& other) noexcept;
  CleanupNameHold& operator=(CleanupNameHold&& other) noexcept;
  CleanupNameHold(const CleanupNameHold&) = delete;
  CleanupNameHold& operator=(const CleanupNameHold&) = delete;

  // Lets the reservation go now (once; later calls do nothing).
  void release();

 private:
  std::string username_;
  bool held_ = false;
};

// Whether a clean-up of this exact name (letter case counts) is still under way.
bool name_under_cleanup(const std::string& username);

}  // namespace tarvo::users
