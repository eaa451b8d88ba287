#pragma once
// The record of the restore under way, kept on disk so that a restore cut by the panel's end (a
// kill, a power cut) is told after the next start: when it began, the step it was at and what
// had become of the live data by then, with the safety snapshot taken before the first change.
//
// The file is /root/instance/restore_under_way.json (mode 0600), replaced atomically at every
// step of the worker and removed once the run has ended (restored or failed), before the panel's
// restart. A record found at a start belongs to a run that did not end: it stays, and is told,
// until the next restore begins. It names the VPN services the run stopped, from before the stop
// until the run started them again, so that the next start starts them.
#include <optional>
#include <string>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::backup {

inline constexpr const char* RESTORE_RUN_RECORD = "/root/instance/restore_under_way.json";

// What the worker's steps had done to the live data, in their order.
enum class LiveDataState {
  unchanged,         // the backup was being checked, or the snapshot taken
  services_stopped,  // the VPN services being stopped, nothing changed yet
  files,             // the backup's files being written over the live ones
  database,          // the backup's rows being merged into the live database (one transaction)
  restored,          // files and rows restored; the steps after them under way
};

// One run's record, written by the worker. A write that fails is logged once; the run goes on.
class RestoreRunRecord {
 public:
  RestoreRunRecord();
  RestoreRunRecord(const RestoreRunRecord&) = delete;
  RestoreRunRecord& operator=(const RestoreRunRecord&) = delete;

  // The step the worker begins (its progress and text, as the status shows them), and the state
  // it brings the live data to when it changes that.
  void step(int progress, const std::string& text,
            std::optional<LiveDataState> state = std::nullopt);
  // From now on the live data are in `state`.
  void live_data(LiveDataState state);
  // The VPN services the run is about to stop (unit names), written with the next step.
  void stopping_services(const std::vector<std::string>& units);
  // The run started them again itself: a later cut leaves none to start.
  void services_started();
  // The safety snapshot was stored at `path` (a system path).
  void snapshot(const std::string& path);
  // The run has ended: the record goes.
  void end();

 private:
  void set_live_data(LiveDataState state);
  void write();

  pyjson::Json record_;
  bool failed_ = false;
};

// The notice of the restore that the record at RESTORE_RUN_RECORD tells was cut, for the status:
// {"started_at", "step", "progress", "live_data" (the state's name), "live_data_text",
// "snapshot" (a path or null), "services", "message"}; nothing when no record stands there. A
// record that cannot be read or parsed is told as a cut restore whose details are lost.
// "services" is null unless the run had stopped VPN services and not started them again:
// {"stopped": [units], "started_at" (when the next start started them, or null), "started":
// [units], "failed": [{"unit", "error"}]}.
std::optional<pyjson::Json> cut_restore_notice();

// At start: the VPN services that a cut restore had stopped and not started again are started
// (each logged; what became of them kept in the record, so a later start does not start them
// again), then the cut restore's notice put into RESTORE_STATUS (its error is the notice's
// message, its step and progress the ones it was cut at, under "interrupted" the notice itself).
void tell_cut_restore();

}  // namespace tarvo::backup
