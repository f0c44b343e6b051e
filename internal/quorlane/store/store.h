#pragma once
// Store: the server's one handle on its PostgreSQL database. Every persistent
// operation is one method: one parameterised statement, or one transaction of
// a few, mapped to records and to the store's errors (errors.h). The schema
// must already be applied; the store keeps nothing but its pool.
//
// Each table group is its own class and file pair; Store is all of them over
// one pool.

#include <memory>
#include <string_view>

#include "internal/quorlane/store/audit.h"
#include "internal/quorlane/store/backups.h"
#include "internal/quorlane/store/base.h"
#include "internal/quorlane/store/compose_files.h"
#include "internal/quorlane/store/container_alerts.h"
#include "internal/quorlane/store/database_clone_jobs.h"
#include "internal/quorlane/store/database_instances.h"
#include "internal/quorlane/store/database_monitoring.h"
#include "internal/quorlane/store/deployment_health.h"
#include "internal/quorlane/store/deployment_requests.h"
#include "internal/quorlane/store/deployment_revisions.h"
#include "internal/quorlane/store/deployments.h"
#include "internal/quorlane/store/env_var_groups.h"
#include "internal/quorlane/store/environment_policies.h"
#include "internal/quorlane/store/errors.h"
#include "internal/quorlane/store/git_repositories.h"
#include "internal/quorlane/store/image_builds.h"
#include "internal/quorlane/store/image_history.h"
#include "internal/quorlane/store/images.h"
#include "internal/quorlane/store/kubernetes_clusters.h"
#include "internal/quorlane/store/metrics.h"
#include "internal/quorlane/store/schedules.h"
#include "internal/quorlane/store/secrets.h"
#include "internal/quorlane/store/servers.h"
#include "internal/quorlane/store/stacks.h"
#include "internal/quorlane/store/users.h"

namespace vl::store {

class ChangeFeed;

class Store final : public UserQueries,
                    public ServerQueries,
                    public MetricQueries,
                    public AuditQueries,
                    public StackQueries,
                    public DeploymentQueries,
                    public DeploymentHealthQueries,
                    public RevisionQueries,
                    public ComposeFileQueries,
                    public DeploymentRequestQueries,
                    public EnvironmentPolicyQueries,
                    public EnvVarGroupQueries,
                    public GitRepositoryQueries,
                    public SecretQueries,
                    public ImageQueries,
                    public ContainerAlertQueries,
                    public ScheduleQueries,
                    public ImageBuildQueries,
                    public DatabaseInstanceQueries,
                    public BackupQueries,
                    public DatabaseCloneJobQueries,
                    public DatabaseMonitoringQueries,
                    public KubernetesClusterQueries,
                    public ImageHistoryQueries {
 public:
  // Creates the pool from a postgres:// URL (its pool_max_conns query parameter
  // bounds the pool) and pings the database; a URL that cannot be used fails
  // before anything is dialled, a failed ping closes the pool again.
  static Result<std::unique_ptr<Store>> Open(const Context& ctx, std::string_view url,
                                             PoolOptions opts = {});

  ~Store() override;

  // Checks that the database answers, on a pooled connection. Concurrent
  // callers share one round trip that began after they called.
  Status Ping(const Context& ctx);
  // A connection of its own, outside the pool, for a caller that waits on its
  // socket itself (the health check's pings on an event loop).
  Result<std::unique_ptr<pg::Conn>> DialOwn(const Context& ctx);
  // Closes the pool; operations fail with ErrPoolClosed afterwards.
  void Close();

  // The cipher for the credential columns; set once at start-up, before the
  // first read or write of such a column (those fail with ErrNoCipher until then).
  void SetCipher(std::shared_ptr<const crypto::Cipher> cipher);

  // Fencing of an active control plane: `epoch` is the term it took the
  // active lock in, and `acting` (cheap, any thread) whether its lease still
  // lets it act. Claims of what must happen once go on only in that term
  // (ErrNotActive otherwise), and while `acting` says no no statement is run
  // at all. Set once at start-up, before the store is shared.
  void SetFencing(int64_t epoch, std::function<bool()> acting);
  // The term of the process that took the active lock last (0 before any did).
  Result<int64_t> CurrentEpoch(const Context& ctx);

  Pool& pool() const { return *pool_; }

  // A counter raised each time a statement or transaction of this handle that
  // may have changed rows has ended. An answer read from the database after
  // the counter showed v is current for as long as it still shows v (writes by
  // other processes are not counted).
  uint64_t WriteVersion() const { return write_version_.load(std::memory_order_acquire); }
  // The same, moved only by the writes that can change the server rows (every
  // write but a heartbeat batch's, and every heartbeat batch: each changes its
  // server's status, last heartbeat and resources) or the container inventories
  // with their renewal times (every write but a heartbeat batch's, and the
  // heartbeat batches that carried a container list). A heartbeat that came
  // without its list leaves the inventory version where it was.
  uint64_t ServerRowsVersion() const {
    return other_writes_.load(kAcq) + heartbeat_writes_.load(kAcq);
  }
  uint64_t InventoryVersion() const {
    return other_writes_.load(kAcq) + inventory_writes_.load(kAcq);
  }
  // The same for the users' rows (role, session version, existence): moved by
  // every write but a heartbeat batch's or the alert evaluator's.
  uint64_t UserRowsVersion() const { return other_writes_.load(kAcq); }
  // Whether writes by other connections are being followed now (the listening
  // connection is up); while not, what is kept by these versions may miss them.
  bool FollowsOutsideWrites() const;
  // Writes by other connections to the tables these versions cover arrive as
  // notifications and move all three versions, within a moment of their
  // commit; this counts them (for tests).
  uint64_t OutsideChanges() const;
  // The heartbeat batches' announcements of the inventories they changed,
  // asked for and sent (Announcer, change_feed.h; for tests).
  uint64_t AnnouncementsRequested() const;
  uint64_t AnnouncementsCovered() const;

 private:
  static constexpr std::memory_order kAcq = std::memory_order_acquire;
  Store();
  struct PingGroup;
  std::unique_ptr<PingGroup> ping_;
  std::unique_ptr<ChangeFeed> feed_;
};

}  // namespace vl::store
