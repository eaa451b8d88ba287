#pragma once
// The start-up's settling of the creation journal (creation/journal.hpp): what a creation that
// the process did not live to finish or undo left on the main server goes again. Only the names
// in the journal are looked at: certificates, profiles and credential lines that the panel did
// not begin to make (the install's first client, clients made by hand, users held only on
// nodes) are never touched.
#include "db/database.hpp"

namespace tarvo::users {

// Runs once at start, before requests are served. For each name in the journal:
// - a name that is not a safe user name is dropped from the journal (logged);
// - a name with a user row is taken out of the journal: the creation got as far as its row,
//   and the user is there to be edited or deleted;
// - a name without a row is undone as the creation's own undo would have: its certificate
//   revoked by the client script, which makes the revocation list again (a certificate the
//   index holds as valid without its file in issued/, left by a signing cut short, is revoked
//   in the index and the list made again; a key and request that such a signing moved into
//   the PKI are removed; a certificate already revoked or never signed counts as done), the
//   stored and the script's profile and the client's ccd file removed, its wg1 peer taken off
//   and its L2TP and Cisco lines removed. One log line tells what was undone
//   ("Interrupted creation of <name> undone: certificate revoked, profile removed."); the name
//   leaves the journal unless a step failed (then the line is an error and the next start
//   tries again).
// A journal that cannot be read is kept as CREATION_JOURNAL_CORRUPT_COPY and begun afresh.
// A database that cannot be read leaves the journal as it is. Nothing is thrown.
void undo_interrupted_creations(db::Database& db);

}  // namespace tarvo::users
