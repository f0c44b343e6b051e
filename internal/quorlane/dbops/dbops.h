#pragma once
// Commands inside a managed database's primary container, through the
// agent's exec channel: in-place rotation of the administrator password and
// temporary read-only logins, with the vault kept in step with what the
// database accepts. The server never connects to a managed database itself.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/dbcatalog/catalog.h"
#include "internal/quorlane/dbops/postgres_monitor.h"
#include "internal/quorlane/store/database_instances.h"
#include "internal/quorlane/store/secrets.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace agent::v1 {
class ExecOutputChunk;
}
namespace vl::store {
class Store;
}
namespace vl::vault {
class Vault;
}
namespace vl::deploy {
class Dispatcher;
template <class T>
class StreamRelay;
}  // namespace vl::deploy

namespace vl::dbops {

inline constexpr std::chrono::seconds kCommandTimeout{60};
inline constexpr int64_t kOutputLimit = 64 << 10;
inline constexpr int kMaxTemporaryDays = 30;
inline constexpr int kPasswordLength = 32;
inline constexpr std::string_view kTemporaryName = "Temporary read-only login";

// A command that ran and ended with a non-zero status; carried as the detail
// of the Error that reports it.
struct CommandError {
  int64_t ExitCode = 0;
  std::string Output;  // masked
  std::string Message() const;
};
Error NewCommandError(int64_t exit_code, std::string masked_output);
const CommandError* AsCommandError(const Error& e);

// What RotateInPlace did: an empty password with an error means the database
// was left as it was; a password with an error means the database now uses
// it and the vault could not store it (the caller must hand it to the user).
struct RotationResult {
  Status status;
  std::string unstored_password;
};

class Ops {
 public:
  // All must outlive the service. `vault_timeout` bounds each vault write
  // after a database change, which the caller's end does not cancel.
  Ops(log::Logger log, store::Store& st, vault::Vault& vault, deploy::Dispatcher& dispatcher,
      deploy::StreamRelay<agent::v1::ExecOutputChunk>& relay,
      std::chrono::milliseconds retry_step = std::chrono::milliseconds(200));

  // The values the engine's commands may use.
  Result<dbcatalog::CommandContext> Context(const vl::Context& ctx,
                                            const store::DatabaseInstance& inst) const;
  // Rotations of one database run one at a time.
  RotationResult RotateInPlace(const vl::Context& ctx, const store::DatabaseInstance& inst,
                               const dbcatalog::Engine& engine) const;
  Result<std::string> CreateTemporaryUser(const vl::Context& ctx,
                                          const store::DatabaseInstance& inst,
                                          const dbcatalog::Engine& engine,
                                          std::string_view owner_id,
                                          std::chrono::nanoseconds lifetime) const;
  Status DropTemporaryUser(const vl::Context& ctx, const store::DatabaseInstance& inst,
                           const dbcatalog::Engine& engine, const store::Secret& cred) const;

  // A live statistics reading of a PostgreSQL database ("postgresql" only).
  // The run's own failures come back as they are; psql's refusal, an output
  // past 1 MiB and a malformed answer with their own texts.
  Result<dbops::PostgresOverview> PostgresOverview(const vl::Context& ctx,
                                                   const store::DatabaseInstance& inst) const;

  // One command in the instance's primary container; its failures masked.
  Result<std::string> Run(const vl::Context& ctx, const store::DatabaseInstance& inst,
                          const dbcatalog::Command& cmd,
                          const std::vector<std::string>& secrets) const;

 private:
  std::shared_ptr<std::mutex> rotationLock(const std::string& id) const;
  void releaseRotationLock(const std::string& id) const;

  log::Logger log_;
  store::Store* st_;
  vault::Vault* vault_;
  deploy::Dispatcher* dispatcher_;
  deploy::StreamRelay<agent::v1::ExecOutputChunk>* relay_;
  std::chrono::milliseconds retry_step_;
  mutable std::mutex mu_;
  // Held by running rotations; an entry goes with its last holder.
  mutable std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> rotating_;
};

// "tmp_" and 10 characters of "abcdefghijkmnopqrstuvwxyz23456789".
Result<std::string> TemporaryUsername();

}  // namespace vl::dbops
