#pragma once
// The beginning of every backup: the record, then the command to the
// deployment's agent with the URL its archive is uploaded to.

#include <string>
#include <string_view>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
struct Deployment;
}  // namespace vl::store
namespace vl::deploy {
class Dispatcher;
}

namespace vl::backup {

// The command could not be queued for the agent; the backup exists, failed.
struct ServerNotConnected {
  std::string BackupID;
};
inline const Error ErrServerNotConnected = Error::Fixed("server not connected");
// The backup id an ErrServerNotConnected carries, or nullptr.
const ServerNotConnected* AsServerNotConnected(const Error& e);

struct StartRequest {
  const store::Deployment* Deployment = nullptr;
  std::string CreatedBy;  // empty: none
  std::string Origin;     // "manual", "scheduled"
  bool Quiesce = false;
  bool PostgresLogical = false;
  std::string PostgresUsername;
  std::string PostgresDatabase;
};

// The new backup's id. A failed first store write is returned alone; a
// failed send gives ErrServerNotConnected ("server not connected: <send
// error>") carrying the id, the record then marked failed.
Result<std::string> Start(const Context& ctx, const log::Logger& log, store::Store& st,
                          deploy::Dispatcher& dispatcher, std::string_view public_url,
                          const StartRequest& req);

}  // namespace vl::backup
