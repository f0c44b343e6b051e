#pragma once
// The engine side of backups and restores: a deployment's volumes as one tar
// stream read from a helper container, quiescing its containers for a
// consistent copy, and the restore of such a stream into freshly made volumes
// (with the volume names of another deployment mapped on the way). PostgreSQL
// dumps, restores and the password sync run PostgreSQL's own programs in the
// database container.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/v1/agent.pb.h"
#include "internal/agent/docker/client.h"
#include "internal/agent/docker/helpers.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::docker {

// An archive being produced or read: Read until 0; Close exactly once (also
// after a failed read). A producer that fails midway makes Read fail: the
// stream never just ends short.
class ArchiveStream {
 public:
  virtual ~ArchiveStream() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Close() = 0;
};

using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

Result<std::vector<std::string>> listDeploymentVolumes(const Context& ctx, Client& c,
                                                       const std::string& deploymentID);
// With `changes`, the helper's name is recorded before it is made.
Result<std::unique_ptr<ArchiveStream>> BackupVolumes(const Context& ctx, Client& c,
                                                     const std::string& deploymentID,
                                                     ChangeLog* changes = nullptr);

// Starts the containers that QuiesceDeployment stopped, in that order.
using RestartFunc = std::function<Status(const Context&)>;
// Always returns a restart function, also with an error. With `changes`, each
// container is recorded before it is stopped.
std::pair<RestartFunc, Status> QuiesceDeployment(const Context& ctx, Client& c,
                                                 const std::string& deploymentID,
                                                 ChangeLog* changes = nullptr);

// Everything the restore needs (the text loaded, the helper image present)
// is had before a container is removed or a volume emptied: a failure there
// leaves the deployment as it was.
Status RestoreVolumes(const Context& ctx, Client& c, const ::agent::v1::RestoreCommand& cmd,
                      const ReadFunc& archive, std::string_view helper_image = kHelperImage,
                      ChangeLog* changes = nullptr);

Status remapBackupVolumeNames(const ReadFunc& in,
                              const std::function<Status(std::string_view)>& out,
                              const std::string& sourceID, const std::string& targetID);
std::string remapBackupPath(const std::string& name, const std::string& sourceID,
                            const std::string& targetID);

// The Compose project name of a stack: lower case, letters, digits, "-" and
// "_" only ("default" when nothing is left).
std::string stackProjectName(const std::string& stack);

// PostgreSQL in "vl-<deploymentId>-db".
Result<std::unique_ptr<ArchiveStream>> DumpPostgres(const Context& ctx, Client& c,
                                                    const std::string& deploymentID,
                                                    const std::string& role,
                                                    const std::string& database);
Status RestorePostgresLogical(const Context& ctx, Client& c, const std::string& deploymentID,
                              const std::string& role, const std::string& database,
                              const ReadFunc& archive);
Status SyncPostgresPassword(const Context& ctx, Client& c, const std::string& deploymentID,
                            const std::string& role, const std::string& database,
                            const std::string& password);
bool validPostgresIdentifier(const std::string& s);
std::string passwordStatement(const std::string& role, const std::string& password);

}  // namespace vl::agent::docker
