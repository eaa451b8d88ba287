#pragma once
// The gate every write to the database passes. A maintenance step that moves the data elsewhere
// (the move to PostgreSQL, a restore that replaces rows) closes it from its snapshot on, so that
// the panel acknowledges no write that the moved data would not hold: while it is closed, a unit
// of work that begins a write transaction, runs a statement that may write or commits what it
// wrote is refused with WritesRefused. Reads go on. The step's own work passes its own closure
// (WritePass); closures are counted, and the gate is one for the whole process.
//
// A request's answer says so when one of its writes was refused (RefusalWatch), also when the
// code that met the refusal caught it. A request is one write: once its handling has begun
// writing with the gate open, its writes go on passing, and a closure waits for the request to
// end before the step takes its snapshot; a request that had not begun writing when the gate
// shut is refused at its first write, so a refusal always means that nothing of it was stored.
// Both the pass and the watch hold for the work that their thread hands to bounded runs
// (base/carried).
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>

namespace tarvo::db {

// The maintenance steps that close the gate, each with the sentence its refusals give.
enum class Step { migration, restore };

inline constexpr const char* WRITES_REFUSED_MESSAGE =
    "The database is being migrated; try again in a minute.";
inline constexpr const char* WRITES_REFUSED_RESTORE_MESSAGE =
    "The database is being restored; try again in a minute.";

// The sentence of a refusal while `step` holds the gate.
const char* refusal_message(Step step);

class WritesRefused : public std::runtime_error {
 public:
  explicit WritesRefused(Step step = Step::migration)
      : std::runtime_error(refusal_message(step)), step_(step) {}
  Step step() const { return step_; }

 private:
  Step step_;
};

// How long a closure waits for the requests that were writing when it came to end.
inline constexpr double WRITERS_WAIT_SECONDS = 120;

// A closure gave up waiting for the requests that were writing when it came.
class WritersBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Closes the gate for as long as it lives. The constructor returns once no request that began
// writing before it (the calling thread's own excepted) and no commit that passed the gate
// before it is still under way: from then on, nothing is committed but the step's own work.
// When those requests have not ended within `wait` seconds it opens the gate again and throws
// WritersBusy.
class WriteHold {
 public:
  explicit WriteHold(Step step = Step::migration, double wait = WRITERS_WAIT_SECONDS);
  ~WriteHold();
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
};

// The calling thread's work belongs to the step that holds `hold`, for as long as this lives: it
// passes the gate while no other closure holds it shut.
class WritePass {
 public:
  explicit WritePass(const WriteHold& hold);
  ~WritePass();
  WritePass(const WritePass&) = delete;
  WritePass& operator=(const WritePass&) = delete;

 private:
  std::shared_ptr<const void> previous_;
};

// True when a write of the calling thread would be refused now.
bool writes_refused();
// The sentence of the refusal writes_refused() tells of (the step that closed the gate first).
std::string writes_refused_message();
// Throws WritesRefused when writes_refused(), after marking the calling thread's watch.
void check_write();

// Notes, for as long as it lives, whether a write of the calling thread's work was refused: one
// request's handling. Watches nest; the innermost one is marked.
class RefusalWatch {
 public:
  RefusalWatch();
  ~RefusalWatch();
  RefusalWatch(const RefusalWatch&) = delete;
  RefusalWatch& operator=(const RefusalWatch&) = delete;
  // True when a write was refused under the calling thread's innermost watch.
  static bool refused();
  // The sentence of that refusal (the migration's when none was refused).
  static std::string refusal_text();

 private:
  std::shared_ptr<const void> previous_;
};

// The database layer's commit of written work stands inside one of these, from its check of the
// gate to its end, so that a WriteHold being made waits for it. Throws WritesRefused (holding
// nothing) when the gate refuses the calling thread.
class CommitEntry {
 public:
  CommitEntry();
  CommitEntry(const CommitEntry&) = delete;
  CommitEntry& operator=(const CommitEntry&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace tarvo::db
