#pragma once
// The agent's record of engine work in progress, kept in its state folder: a
// backup that stopped containers, a restore that removed them, a rollout that
// made, set aside or renamed some. Every change is written down (and flushed)
// before it is made; the record goes when the work ends. A record found at
// start-up belongs to work the agent did not live to finish: Recover puts the
// engine back and names the work, so it can be reported as failed. Work cut
// off by the end of its session is put back the same way at once
// (Operation::Interrupt). A record whose put-back failed is kept and tried
// again (RetryKept) before a new record of the same name may begin.
//
// The command handlers use their Operation on their own thread; the Journal's
// operations may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/docker/changelog.h"
#include "internal/agent/docker/client.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::agent::journal {

enum class Kind { kBackup, kRestore, kRollout };

// What an operation's record holds.
struct Record {
  Kind kind = Kind::kBackup;
  std::string id;                    // backup id (backup, restore) or deployment id (rollout)
  std::string deploymentID;          // the deployment worked on
  int64_t revision = 0;              // rollout: the revision being applied
  std::vector<std::string> stopped;  // container ids, in the order stopped
  std::vector<std::string> helpers;  // helper container names
  std::vector<std::string> staging;  // suffixes of containers made beside the running ones
  struct SetAside {
    std::string id, name;
  };
  std::vector<SetAside> setAside;    // containers renamed away from their replica name
  std::vector<std::string> created;  // replica names given to new containers
  bool committed = false;            // the set-aside containers were going
  bool replacing = false;            // a recreate's previous containers were going
  bool finished = false;             // the stack was in place (only verification left)
};

// What Recover or Interrupt found and put back: one interrupted operation.
struct Interrupted {
  Kind kind;
  std::string id, deploymentID;
  int64_t revision = 0;
  // The operation's record, removed once the control plane has the report;
  // empty when the engine could not be put back (the record is kept).
  std::string path;
  std::string text;       // why it was cut off, as the report says it
  bool restored = false;  // a rollout's previous containers are back as they were
  bool stopped = false;   // what a rollout started after removing them is stopped
};

class Journal;

// One operation's record; a ChangeLog for the engine work. Removed (the
// folder synced) when the object goes: the work ended, one way or another,
// while the agent ran.
class Operation final : public docker::ChangeLog {
 public:
  ~Operation() override;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  Status Stopping(const std::string& containerID) override;
  Status HelperCreating(const std::string& name) override;
  Status Staging(const std::string& suffix) override;
  Status SettingAside(const std::string& containerID, const std::string& name) override;
  Status Creating(const std::string& name) override;
  Status Committing() override;
  Status Replacing() override;
  Status Finished() override;

  bool finished() const;
  // The work was cut off before its end (its session ended): the engine is
  // put back now, under a deadline of its own, as Recover would at the next
  // start, and the record is handed over in the answer, to be reported.
  Interrupted Interrupt(docker::Client* engine, vl::log::Logger& log, std::string text);
  // The agent is stopping before the work ended: the record stays for the
  // next start to put back and report.
  void Keep();

 private:
  friend class Journal;
  Operation(Journal* j, std::string path, Record rec)
      : journal_(j), path_(std::move(path)), rec_(std::move(rec)) {}
  Status write();  // under mu_

  Journal* journal_;
  const std::string path_;
  mutable std::mutex mu_;
  Record rec_;
  bool handedOver_ = false;  // Interrupt took the record
};

class Journal {
 public:
  // Records live in `folder` (made 0700 when missing).
  explicit Journal(std::string folder) : folder_(std::move(folder)) {}

  // Starts a record for an operation; the first write happens here, so a
  // failure means the operation must not start. A record of the same name
  // left over (kept because it could not be put back) refuses it: what it
  // recorded must not be overwritten (RetryKept first).
  Result<std::unique_ptr<Operation>> Begin(Kind kind, const std::string& id,
                                           const std::string& deploymentID, int64_t revision = 0);
  // Puts back again the kept records (all, or the one of `kind` and `id`),
  // removing those that now succeed. False when one of them is still kept.
  bool RetryKept(const Context& ctx, docker::Client* engine, vl::log::Logger& log);
  bool RetryKept(const Context& ctx, docker::Client* engine, vl::log::Logger& log, Kind kind,
                 const std::string& id);

  // Reads the records left by an earlier run and puts the engine back: starts
  // again what a backup stopped, removes helpers, containers a recreate made
  // beside the running ones and a rolling update's new replicas, and gives the
  // set-aside replicas their names back (started). Engine calls that fail are
  // logged; the operation is reported all the same and its record kept, to be
  // put back again at the next start. Unreadable records are logged and
  // removed.
  std::vector<Interrupted> Recover(const Context& ctx, docker::Client* engine,
                                   vl::log::Logger& log);

  // Removes a reported record.
  static void Forget(const Interrupted& op);

  const std::string& Folder() const { return folder_; }

 private:
  friend class Operation;
  std::string pathOf(Kind kind, const std::string& id) const;
  void keep(const std::string& path);
  // Puts back one kept record; true when it is gone (put back, or unreadable).
  bool retryOne(const Context& ctx, docker::Client* engine, vl::log::Logger& log,
                const std::string& path);
  std::string folder_;
  std::mutex mu_;
  std::set<std::string> kept_;  // records whose put-back failed
};

// "the agent restarted before the backup finished" and its kin.
std::string interruptedText(Kind kind);

// Record <-> the file's JSON text (exposed for tests).
std::string encode(const Record& r);
Result<Record> decode(std::string_view text);

}  // namespace vl::agent::journal
