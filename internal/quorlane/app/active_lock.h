#pragma once
// One active control plane per database. The active process holds a PostgreSQL
// session advisory lock on a connection of its own; a second process on the same
// database waits for it as a standby and takes over when the lock goes with the
// active one's connection (its process died, or its host did: the server ends a
// silent session after its keepalives fail).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::app {

class ActiveLock {
 public:
  struct Options {
    // Between two tries while another process holds the lock, and between checks
    // of the held lock's connection.
    std::chrono::milliseconds poll{std::chrono::seconds(1)};
    // Each statement on the lock's connection ends after this.
    std::chrono::milliseconds statement_timeout{std::chrono::seconds(5)};
  };

  // Returns once this process holds the lock; logs once that it waits as a standby.
  // Fails only when ctx ends first.
  static Result<std::unique_ptr<ActiveLock>> Acquire(const Context& ctx, const log::Logger& log,
                                                     std::string database_url, Options opts);
  static Result<std::unique_ptr<ActiveLock>> Acquire(const Context& ctx, const log::Logger& log,
                                                     std::string database_url) {
    return Acquire(ctx, log, std::move(database_url), Options{});
  }

  ~ActiveLock();
  ActiveLock(const ActiveLock&) = delete;
  ActiveLock& operator=(const ActiveLock&) = delete;

  // Keeps the lock until ctx ends (nullopt). When its connection breaks (the
  // database restarted), it is taken again on a new one; the error comes back
  // when another process took it meanwhile, and this one must stop serving.
  std::optional<Error> Hold(const Context& ctx);

 private:
  struct Impl;
  explicit ActiveLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::app
