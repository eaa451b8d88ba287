#pragma once
// The journal of user creations under way: the names whose creation has begun to change the
// main server (the client script's certificate and profile, the credential files, the wg1 peer)
// and has not ended, with its user row or with its own undo. A process killed in the middle
// leaves them there, and the next start undoes what they left (interrupted_creations.hpp).
//
// The file is /root/instance/creations_under_way.json, a JSON list of user names (a name once
// per creation of it under way), replaced atomically (mode 0600) on every change. One lock
// guards its read-modify-write; the file is the only record, so names left by an earlier
// process stay in it until they are dealt with.
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::users {

inline constexpr const char* CREATION_JOURNAL_PATH = "/root/instance/creations_under_way.json";
// Where a journal that could not be read is kept for the operator before a fresh one is begun.
inline constexpr const char* CREATION_JOURNAL_CORRUPT_COPY =
    "/root/instance/creations_under_way.json.corrupt";

// The journal exists but cannot be read, is not JSON or is not a list of texts; or it cannot be
// written.
class CreationJournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One creation's name in the journal while the object lives. The constructor writes it there
// and throws CreationJournalError when it cannot (the name is then not in the journal). The
// destructor (or release(), once) takes that one occurrence out again; a failure to write is
// logged and leaves the name in the journal, for the next start to settle.
class CreationJournalEntry {
 public:
  explicit CreationJournalEntry(std::string username);
  ~CreationJournalEntry();
  CreationJournalEntry(const CreationJournalEntry&) = delete;
  CreationJournalEntry& operator=(const CreationJournalEntry&) = delete;

  void release();
  // Leaves the name in the journal for the next start to settle (a creation whose end cannot be
  // told now).
  void keep() { held_ = false; }

 private:
  std::string username_;
  bool held_ = false;
};

// The names in the journal, in file order, a name as often as it is there; none when the file
// is missing. Throws CreationJournalError as described above.
std::vector<std::string> creation_journal_names();

// Takes every occurrence of the name out of the journal. Throws CreationJournalError.
void remove_from_creation_journal(const std::string& username);

// A journal that cannot be read: copied to CREATION_JOURNAL_CORRUPT_COPY, then replaced by an
// empty one, so that creations can go on. Throws CreationJournalError when either step fails.
void set_aside_creation_journal();

}  // namespace tarvo::users
