/*
 * Settles the creation journal by sorting its names into dropped, finished and to be undone, and
 * takes a name out only once it is settled. An Undo object runs its steps in a fixed order,
 * catches each failure separately and gathers what was done and what failed for one log line.
 * Where the PKI is locked here, provision_lock comes first and the PKI file lock second. A step
 * finds nothing to do where an earlier run succeeded, so a name left in the journal can be undone
 * again.
 */
#include "users/interrupted_creations.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "core/safe_names.hpp"
#include "protocols/l2tp_cisco/local_credential_reconcile.hpp"
#include "protocols/openvpn/paths.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "users/cert_batch_revoke.hpp"
#include "users/creation/journal.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

namespace fs = std::filesystem;

std::string pki_file(const std::string& folder, const std::string& name, const char* suffix) {
  return std::string(openvpn::PKI_DIR) + "/" + folder + "/" + name + suffix;
}

bool exists(const std::string& path) {
  std::error_code ec;
  // With the error code given, a path that cannot be examined yields false instead of throwing.
  return fs::exists(paths::real(path), ec);
}

bool remove_file(const std::string& path) {
  std::error_code ec;
  // A missing file is no error here: the result is false and `ec` stays clear, so repeating an
  // undo does not fail on what is already gone.
  bool removed = fs::remove(paths::real(path), ec);
  if (ec) throw std::system_error(ec, path);
  return removed;
}

// Whether the certificate database holds a valid certificate of the name.
bool valid_in_index(const std::string& name) {
  std::optional<std::string> index = files::read(openvpn::PKI_INDEX);
  // The revocation is tried on the text in memory just for its count; nothing is written back to
  // the index here.
  return index && revoke_index_lines(*index, {name}, revocation_stamp()).revoked > 0;
}

// What the PKI holds of a client, seen under the PKI's lock: a signing that a process killed
// with the panel still runs ends before it is looked at.
struct PkiState {
  bool issued = false;
  bool valid_in_index = false;
  bool request_in_pki = false;
};

PkiState pki_state(const std::string& name) {
  PkiState state;
  // Without a PKI directory every flag stays false and revoke() has nothing to do; no lock is
  // taken.
  if (!fs::is_directory(paths::real(openvpn::PKI_DIR))) return state;
  // Both locks end with this function, so the state is a snapshot, and revoke() calls the client
  // script without holding them.
  std::lock_guard provision(provision_lock());
  files::Lock pki = files::Lock::acquire(openvpn::PKI_LOCK);
  state.issued = exists(pki_file("issued", name, ".crt"));
  state.valid_in_index = valid_in_index(name);
  // Either file is enough, as a signing may have been cut short with just one of them in place.
  state.request_in_pki =
      exists(pki_file("private", name, ".key")) || exists(pki_file("reqs", name, ".req"));
  return state;
}

class Undo {
 public:
  Undo(db::Database& db, std::string name) : db_(db), name_(std::move(name)) {}

  // True when every step succeeded.
  bool run() {
    step([&] { revoke(); });
    step([&] { remove_files(); });
    step([&] { remove_wg1_peer(); });
    step([&] { remove_credential_lines(); });
    report();
    return failures_.empty();
  }

 private:
  template <class F>
  void step(F f) {
    // An exception becomes an entry in `failures_`, which makes run() return false and so keeps
    // the name in the journal.
    try {
      f();
    } catch (const std::exception& e) {
      failures_.push_back(e.what());
    }
  }

  void revoke() {
    PkiState state = pki_state(name_);
    if (state.issued) {
      proc::Result run = revoke_openvpn_client(openvpn_client_files(name_));
      if (!run.ok()) {
        throw std::runtime_error("certificate not revoked: " + script_failure_text(run));
      }
      done_.push_back("certificate revoked");
      return;
    }
    if (state.valid_in_index) {
      batch_revoke_main_server({name_});
      // The batch call's outcome is judged by reading the index again. There is no return after
      // success: a name valid in the index with its key still in the PKI goes through this branch
      // and the next.
      if (valid_in_index(name_)) throw std::runtime_error("certificate not revoked in index.txt");
      done_.push_back("certificate revoked");
    }
    if (state.request_in_pki) {
      std::lock_guard provision(provision_lock());
      files::Lock pki = files::Lock::acquire(openvpn::PKI_LOCK);
      remove_file(pki_file("private", name_, ".key"));
      remove_file(pki_file("reqs", name_, ".req"));
      done_.push_back("key and request removed");
    }
  }

  void remove_files() {
    OpenvpnClientFiles client = openvpn_client_files(name_);
    bool profile = remove_file(client.stored_profile);
    // The removal stands left of `||` so that it runs even when the stored profile was already
    // removed; the other way round it would be skipped.
    profile = remove_file(client.script_profile) || profile;
    if (profile) done_.push_back("profile removed");
    if (remove_file(client.ccd_file)) done_.push_back("ccd file removed");
  }

  void remove_wg1_peer() {
    if (!exists(wireguard::WG1_PEERS_DB)) return;
    bool present = false;
    {
      // The lock covers the lookup alone and is released before the peer's removal is called.
      std::lock_guard lock(wireguard::wg1_local_db_lock());
      present = wireguard::wg1_load_peers().contains(name_);
    }
    if (!present) return;
    if (!wireguard::manage_wg1_user_local_single(db_, name_, "", "", "delete")) {
      throw std::runtime_error("wg1 peer not removed");
    }
    done_.push_back("wg1 peer removed");
  }

  void remove_credential_lines() {
    for (const l2tp_cisco::LocalCredentialSource& source : l2tp_cisco::LOCAL_CREDENTIAL_SOURCES) {
      // Each source gets a step of its own inside the outer one, so a file that fails does not
      // keep the next from being cleaned.
      step([&] {
        l2tp_cisco::NameSet dropped = l2tp_cisco::remove_usernames_from_flat_credentials_file(
            source.path, source.style, {name_});
        if (!dropped.empty()) done_.push_back(std::string(source.label) + " line removed");
      });
    }
  }

  static std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
  }

  void report() {
    std::string what = done_.empty() ? "nothing was left" : joined(done_);
    if (failures_.empty()) {
      log::warning("Interrupted creation of {} undone: {}.", log::shown(name_), what);
    } else {
      log::error(
          "Interrupted creation of {} not fully undone ({}), tried again at the next start: {}",
          log::shown(name_), what, joined(failures_));
    }
  }

  db::Database& db_;
  std::string name_;
  std::vector<std::string> done_;
  std::vector<std::string> failures_;
};

bool has_row(db::Database& db, const std::string& name) {
  // The unit of work ends on return, so this one is not left open while the undo runs.
  db::UnitOfWork uow(db);
  return core::users().first(uow, "WHERE username = :u", {{"u", name}}).has_value();
}

// The names in journal order, each once.
std::vector<std::string> distinct(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    // `second` is true only for a first insertion: a, b, a gives a, b, and no name is undone
    // twice.
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

}  // namespace

void undo_interrupted_creations(db::Database& db) {
  std::vector<std::string> names;
  try {
    names = distinct(creation_journal_names());
  } catch (const CreationJournalError& e) {
    log::error("The creation journal is set aside as {}: {}", CREATION_JOURNAL_CORRUPT_COPY,
               e.what());
    try {
      set_aside_creation_journal();
    } catch (const std::exception& again) {
      log::error("The creation journal could not be set aside: {}", again.what());
    }
    // With no readable names there is nothing to undo in this run.
    return;
  }
  for (const std::string& name : names) {
    try {
      // Checked before anything else because the name becomes part of the file paths that the undo
      // deletes.
      if (!core::is_safe_username(name)) {
        log::warning("The creation journal's entry {} is not a user name and was dropped.",
                     pyjson::dumps(pyjson::Json(name)));
        remove_from_creation_journal(name);
        continue;
      }
      // A creation that got as far as its row left a user, not leftovers.
      if (!has_row(db, name)) {
        // Left in the journal when a step failed, for the next start.
        if (!Undo(db, name).run()) continue;
      }
      // Removal comes last: if the process dies during the undo, the name is still there and the
      // undo runs again.
      remove_from_creation_journal(name);
    } catch (const std::exception& e) {
      // The database or the journal itself failed: the rest waits for the next start.
      log::error("Interrupted creations not settled, tried again at the next start: {}", e.what());
      // Unlike a failed undo step, this ends the loop. With a, b, c in the journal, a failed step
      // on a still lets b and c be handled, while a failed row lookup on b leaves c untouched.
      return;
    }
  }
}

}  // namespace tarvo::users
