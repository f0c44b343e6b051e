#pragma once
// What long engine work tells before each change it makes, so that a process
// that dies half-way can put the engine back on its next start. Each call
// comes before the change it names; a failed call stops the work before the
// change is made (nothing unrecorded is ever left behind).

#include <string>

#include "internal/shared/errors/error.h"

namespace vl::agent::docker {

class ChangeLog {
 public:
  virtual ~ChangeLog() = default;
  // A running container is about to be stopped (started again afterwards).
  virtual Status Stopping(const std::string& containerID) = 0;
  // A short-lived helper container is about to be made under this name.
  virtual Status HelperCreating(const std::string& name) = 0;
  // Replicas of a recreate are about to be made under names ending in `suffix`.
  virtual Status Staging(const std::string& suffix) = 0;
  // A replica is about to be renamed away from `name` (a rolling update).
  virtual Status SettingAside(const std::string& containerID, const std::string& name) = 0;
  // A container is about to be made under `name` (a rolling update's replica).
  virtual Status Creating(const std::string& name) = 0;
  // From here the set-aside containers are going: the new ones stay.
  virtual Status Committing() = 0;
  // A recreate's previous containers are about to be removed: from here the
  // containers it made are the stack.
  virtual Status Replacing() { return Ok(); }
  // The stack is in place: what follows (its verification) changes nothing.
  virtual Status Finished() { return Ok(); }
};

}  // namespace vl::agent::docker
