#pragma once
// ApiClient: the app's one gateway to the control plane's REST API and the
// addresses of its WebSocket streams. One method per route; each sends one
// request and resolves its Pending with a record (or a list, a text, nothing)
// for the status it expects, else with an ApiError. Nothing is retried, cached
// or queued, and no time limit is added. Request bodies and stream addresses
// (which carry the token) are never logged.

#include <QByteArray>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/api_pending.h"
#include "app/core/container_records.h"
#include "app/core/database_records.h"
#include "app/core/deployment_records.h"
#include "app/core/git_report.h"
#include "app/core/governance_records.h"
#include "app/core/image_records.h"
#include "app/core/insight_records.h"
#include "app/core/preview_records.h"
#include "app/core/record_types.h"
#include "app/core/server_records.h"
#include "app/core/source_records.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace vl::app {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Form encoding of a query: unreserved characters kept, space as "+", every
// other byte as %XX. (QUrlQuery leaves "+" as is, which the server reads as a
// space.)
std::string encodeQueryValue(std::string_view value);
std::string encodeQuery(const QueryParams& params);
// One path component: unreserved characters kept, every other byte as %XX.
std::string encodePathSegment(std::string_view value);

// A time sent to the server: UTC, milliseconds, the microseconds only when
// not zero, and "Z" ("2025-03-01T08:05:09.120Z", "2025-03-01T08:05:09.120450Z").
std::string utcText(Instant t);

// The fleet container list's filters; empty ones are not sent.
struct ContainerFilter {
  std::string name, image, serverId, status, ownerId, environment;
  std::vector<std::string> tags;
};

// The answer of a Git-linked Compose file's sync.
struct ComposeSyncResult {
  bool changed = false;
  std::string commit;
  ComposeFile file;
};

// A Compose file as it stands in a Git repository.
struct GitFilePreview {
  std::string commit;
  std::string content;
  ComposeParseResult parse;
};

// A registered repository with its webhook (whose secret is shown once).
struct GitRepositoryCreated {
  GitRepository repository;
  GitWebhookInfo webhook;
};

// One answer as received.
struct HttpReply {
  int status = 0;
  std::string body;
};

// The error forms of the REST calls.
using ErrorForm = ApiError (*)(const HttpReply&);
ApiError serverErrorText(const HttpReply& reply);  // the server's error text
ApiError rawBody(const HttpReply& reply);          // the body exactly as received
ApiError errorMemberOrBody(const HttpReply& reply);
// The body as JSON; a parse failure is a Decode error.
ApiResult<Json> replyJson(const HttpReply& reply);

// The operation-result rule: whatever the status, a JSON object with the key
// "success" is the operation's result; anything else is errorMemberOrBody.
template <class R>
ApiResult<R> decodeOpResult(const HttpReply& reply);

// The maintenance-window flags sent with governed actions.
struct GateOptions {
  bool overrideMaintenanceWindow = false;
  bool scheduleForMaintenanceWindow = false;
  Json toJson() const;
};

struct EnrollmentToken {
  std::string token;
  Instant expiresAt;
  static Result<EnrollmentToken> fromJson(const Json& j);
};

class ApiClient : public QObject {
 public:
  explicit ApiClient(std::string baseUrl, QObject* parent = nullptr);
  ~ApiClient() override;

  const std::string& baseUrl() const { return baseUrl_; }

  // The bearer token of the current session; read when each request's headers
  // (or each stream's address) are built.
  std::optional<std::string> token;
  // Called for each 401 answer to a request that carried the token, except the
  // answers to a typed password's check (change password, the access
  // setting's admin password).
  std::function<void()> onUnauthorized;
  // Called with the new token after a password change renewed it.
  std::function<void(const std::string&)> onTokenRenewed;

  // Session.
  Pending<std::string> localSession();
  Pending<std::string> login(const std::string& email, const std::string& password);
  Pending<AppUser> getMe();
  Pending<Nothing> changePassword(const std::string& currentPassword,
                                  const std::string& newPassword);
  // Access settings: the answer object as it came (`requireLocalLogin`, `localListener`).
  Pending<Json> getAccessSettings();
  Pending<Json> updateAccessSettings(const std::optional<std::string>& adminPassword,
                                     bool requireLocalLogin);
  // Users.
  Pending<std::vector<AppUser>> listUsers();
  Pending<Nothing> createUser(const std::string& email, const std::string& password,
                              const std::string& role);
  Pending<Nothing> updateUserRole(const std::string& userId, const std::string& role);
  Pending<Nothing> resetUserPassword(const std::string& userId, const std::string& password);
  Pending<Nothing> deleteUser(const std::string& userId);
  // Servers and metrics.
  Pending<std::vector<Server>> listServers();
  Pending<ServerDetail> getServerDetail(const std::string& serverId);
  Pending<Nothing> removeServer(const std::string& serverId);
  Pending<EnrollmentToken> createEnrollmentToken();
  Pending<std::vector<MetricSample>> getServerMetrics(const std::string& serverId,
                                                      const std::string& since);
  Pending<std::vector<ContainerResourceUsage>> getContainerMetrics(const std::string& serverId,
                                                                   const std::string& containerId);
  QUrl serverStreamUri(const std::string& serverId) const;

  // Fleet containers and bulk actions. The list is read as it arrives, with
  // no cap on its length: its elements are decoded off the UI thread, and
  // `firstRows`, when given, gets the first of them (up to kFirstRows) on the
  // UI thread as soon as they are decoded, before the rest has come. cancel()
  // of the promise aborts the request and its decoding.
  using Rows = std::function<void(std::vector<FleetContainer>)>;
  Pending<std::vector<FleetContainer>> listContainers(const ContainerFilter& filter = {},
                                                      Rows firstRows = {});
  static constexpr size_t kFirstRows = 1000;
  Pending<std::vector<BulkActionResult>> bulkContainerAction(
      const std::vector<BulkActionTarget>& targets, const std::string& action, bool force);
  // One container.
  Pending<ContainerDetail> inspectContainer(const std::string& serverId,
                                            const std::string& containerId);
  Pending<ContainerOpResult> containerAction(const std::string& serverId,
                                             const std::string& containerId,
                                             const std::string& action, bool force);
  Pending<ContainerOpResult> createContainer(const std::string& serverId,
                                             const ContainerConfig& config);
  Pending<ContainerOpResult> recreateContainer(const std::string& serverId,
                                               const std::string& containerId,
                                               const ContainerConfig& config);
  Pending<ContainerOpResult> cloneContainer(const std::string& serverId,
                                            const std::string& containerId,
                                            const std::string& newName);
  Pending<ContainerOpResult> renameContainer(const std::string& serverId,
                                             const std::string& containerId,
                                             const std::string& newName);
  Pending<ContainerOpResult> updateResourceLimits(const std::string& serverId,
                                                  const std::string& containerId, int64_t nanoCpus,
                                                  int64_t memoryLimitBytes,
                                                  int64_t memoryReservationBytes,
                                                  int64_t pidsLimit);
  Pending<ContainerOpResult> updateRestartPolicy(const std::string& serverId,
                                                 const std::string& containerId,
                                                 const std::string& policyName,
                                                 int64_t maxRetryCount);
  Pending<ContainerOpResult> rollbackContainer(const std::string& serverId,
                                               const std::string& containerId);
  Pending<std::vector<ImageRollbackEntry>> listImageRollbackHistory(const std::string& serverId,
                                                                    const std::string& containerId);
  Pending<std::vector<ContainerEvent>> listContainerEvents(const std::string& serverId,
                                                           const std::string& containerId);
  Pending<ContainerInsights> getContainerInsights(const std::string& serverId,
                                                  const std::string& containerId,
                                                  const std::optional<ResourceLimits>& limits);
  Pending<PortConflictResult> checkPortConflict(const std::string& serverId, int64_t hostPort,
                                                const std::string& protocol);
  // Logs, AI analysis and shells.
  Pending<bool> aiConfigured();
  Pending<LogAnalysis> analyzeContainerLogs(const std::string& serverId,
                                            const std::string& containerId);
  Pending<std::string> downloadContainerLogs(const std::string& serverId,
                                             const std::string& containerId,
                                             std::optional<Instant> since,
                                             std::optional<Instant> until);
  QUrl containerLogsStreamUri(const std::string& serverId, const std::string& containerId,
                              std::optional<Instant> since, std::optional<Instant> until,
                              const std::vector<std::string>& withContainers) const;
  QUrl containerExecUri(const std::string& serverId, const std::string& containerId) const;
  QUrl hostExecUri(const std::string& serverId) const;
  // Schedules.
  Pending<std::vector<Schedule>> listSchedules(const std::string& containerId);
  Pending<std::string> createSchedule(const std::string& action, const std::string& containerId,
                                      const std::string& containerName,
                                      const std::string& scheduleType, const std::string& serverId,
                                      const std::optional<std::string>& cronExpr = std::nullopt,
                                      std::optional<Instant> runOnceAt = std::nullopt);
  Pending<Nothing> updateScheduleEnabled(const std::string& scheduleId, bool enabled);
  Pending<Nothing> deleteSchedule(const std::string& scheduleId);
  // Container alert rules and alerts.
  Pending<std::vector<ContainerAlertRule>> listContainerAlertRules();
  Pending<std::string> createContainerAlertRule(const ContainerAlertRule& rule);
  Pending<Nothing> updateContainerAlertRule(const ContainerAlertRule& rule);
  Pending<Nothing> deleteContainerAlertRule(const std::string& ruleId);
  Pending<std::vector<ContainerAlert>> listContainerAlerts(bool all);
  Pending<Nothing> acknowledgeContainerAlert(const std::string& alertId);

  // Images.
  Pending<std::vector<ImageSummary>> listImages(const std::optional<std::string>& serverId);
  Pending<ImageDetail> inspectImage(const std::string& serverId, const std::string& imageId);
  // `registryId` names the recorded registry whose credentials reach `imageRef`.
  Pending<ImageUpdateStatus> imageUpdateAvailable(
      const std::string& imageId, const std::string& imageRef, const std::string& serverId,
      const std::optional<std::string>& registryId = std::nullopt);
  Pending<ImageOpResult> pullImage(const std::string& serverId, const std::string& imageRef,
                                   const std::optional<std::string>& registryId);
  Pending<ImageOpResult> removeImage(const std::string& serverId, const std::string& imageId,
                                     bool force);
  Pending<ImageOpResult> pruneImages(const std::string& serverId, bool all);
  Pending<ScanResult> scanImage(const std::string& imageRef);
  // None when no scan is recorded.
  Pending<std::optional<ScanResult>> getImageScan(const std::string& imageRef);
  // Registries.
  Pending<std::vector<Registry>> listRegistries();
  Pending<Nothing> createRegistry(const std::string& name, const std::string& password,
                                  const std::string& url, const std::string& username);
  Pending<Nothing> deleteRegistry(const std::string& registryId);
  Pending<std::vector<RegistrySearchResult>> searchRegistries(
      const std::string& query, const std::optional<std::string>& registryId);
  Pending<std::vector<std::string>> listImageTags(const std::string& image,
                                                  const std::optional<std::string>& registryId);
  // Approved-image policy.
  Pending<std::vector<ApprovedImage>> listApprovedImages();
  Pending<Nothing> createApprovedImage(const std::string& pattern, const std::string& note);
  Pending<Nothing> deleteApprovedImage(const std::string& approvedImageId);
  Pending<bool> getImagePolicyEnabled();
  Pending<Nothing> setImagePolicyEnabled(bool enabled);
  // Networks.
  Pending<std::vector<NetworkSummary>> listNetworks(const std::optional<std::string>& serverId);
  Pending<NetworkOpResult> createNetwork(const std::string& serverId, const std::string& driver,
                                         bool internal, const std::string& name);
  Pending<NetworkOpResult> removeNetwork(const std::string& serverId, const std::string& networkId);
  Pending<NetworkOpResult> connectContainerToNetwork(const std::string& serverId,
                                                     const std::string& networkId,
                                                     const std::string& containerId);
  Pending<NetworkOpResult> disconnectContainerFromNetwork(const std::string& serverId,
                                                          const std::string& networkId,
                                                          const std::string& containerId);
  // Volumes and volume files.
  Pending<std::vector<VolumeSummary>> listVolumes(const std::optional<std::string>& serverId);
  Pending<VolumeOpResult> createVolume(const std::string& serverId, const std::string& driver,
                                       const std::string& name);
  Pending<VolumeSummary> inspectVolume(const std::string& serverId, const std::string& name);
  Pending<VolumeOpResult> removeVolume(const std::string& serverId, const std::string& name,
                                       bool force);
  Pending<Nothing> cloneVolume(const std::string& serverId, const std::string& name,
                               const std::string& target);
  Pending<std::vector<VolumeFileEntry>> listVolumeFiles(const std::string& serverId,
                                                        const std::string& name,
                                                        const std::string& path);
  Pending<QByteArray> readVolumeFile(const std::string& serverId, const std::string& name,
                                     const std::string& path);
  Pending<Nothing> writeVolumeFile(const std::string& serverId, const std::string& name,
                                   const std::string& path, const QByteArray& bytes);

  // Compose files.
  Pending<std::vector<ComposeFile>> listComposeFiles();
  Pending<ComposeFile> createComposeFile(const std::string& content, const std::string& name);
  Pending<ComposeFile> updateComposeFile(const std::string& fileId, const std::string& content,
                                         const std::string& name);
  Pending<Nothing> deleteComposeFile(const std::string& fileId);
  Pending<std::vector<ComposeFileVersionSummary>> listComposeFileVersions(
      const std::string& fileId);
  Pending<ComposeFileVersion> getComposeFileVersion(const std::string& fileId,
                                                    const std::string& versionId);
  Pending<ComposeFile> restoreComposeFileVersion(const std::string& fileId,
                                                 const std::string& versionId);
  Pending<ComposeParseResult> parseComposeYaml(const std::string& yaml);
  Pending<std::string> renderComposeYaml(const std::vector<ComposeServiceDraft>& services);
  Pending<ComposeSyncResult> syncComposeFile(const std::string& fileId);
  Pending<std::vector<GitCommit>> listComposeFileCommits(const std::string& fileId,
                                                         const std::string& ref);
  // Environment-variable groups.
  Pending<std::vector<EnvVarGroup>> listEnvVarGroups();
  Pending<EnvVarGroup> createEnvVarGroup(const std::string& environment, const std::string& name,
                                         const std::vector<EnvVariable>& variables);
  Pending<EnvVarGroup> updateEnvVarGroup(const std::string& groupId, const std::string& environment,
                                         const std::string& name,
                                         const std::vector<EnvVariable>& variables);
  Pending<Nothing> deleteEnvVarGroup(const std::string& groupId);
  // Git repositories.
  Pending<std::vector<GitRepository>> listGitRepositories();
  Pending<GitRepositoryCreated> createGitRepository(
      const std::string& name, const std::string& provider, const std::string& url,
      const std::string& username, const std::string& token, const std::string& defaultBranch);
  // A token of none keeps the stored one; an empty one clears it.
  Pending<GitRepository> updateGitRepository(const std::string& repositoryId,
                                             const std::string& name, const std::string& provider,
                                             const std::string& url, const std::string& username,
                                             const std::optional<std::string>& token,
                                             const std::string& defaultBranch);
  Pending<Nothing> deleteGitRepository(const std::string& repositoryId);
  Pending<GitWebhookInfo> getGitWebhook(const std::string& repositoryId);
  Pending<GitWebhookInfo> rotateGitWebhookSecret(const std::string& repositoryId);
  Pending<GitRefs> listGitRefs(const std::string& repositoryId);
  Pending<GitFilePreview> previewGitFile(const std::string& repositoryId, const std::string& path,
                                         const std::string& ref);
  Pending<ComposeFile> importGitComposeFile(const std::string& repositoryId,
                                            const std::string& name, const std::string& path,
                                            const std::string& ref);
  Pending<ComposeFile> generateGitComposeFile(const std::string& repositoryId,
                                              const std::string& name, const std::string& ref,
                                              const std::string& contextPath,
                                              const std::string& dockerfile, int64_t port,
                                              const std::vector<std::string>& envKeys);

  // Deployments.
  Pending<std::vector<StackSummary>> listStacks();
  Pending<std::vector<DeploymentSummary>> listDeployments(
      const std::optional<std::string>& environment, bool includeRemoved,
      const std::optional<std::string>& phase, const std::string& search);
  Pending<DeploymentDetail> getDeploymentDetail(const std::string& deploymentId);
  Pending<DeploymentPreview> previewDeployment(const std::string& composeFileId, const TextMap& env,
                                               const std::string& serverId);
  Pending<DeploymentActionOutcome> createComposeDeployment(const std::string& composeFileId,
                                                           const TextMap& env,
                                                           const DeploymentMetadata& metadata,
                                                           const std::string& serverId,
                                                           const GateOptions& gate = {});
  // The new deployment's id.
  Pending<std::string> createDeployment(const TextMap& env, const std::string& serverId,
                                        const std::string& stackId);
  // The answer object as it came ("results", or "success" and "error").
  Pending<Json> deploymentAction(const std::string& deploymentId, const std::string& action);
  Pending<DeploymentActionOutcome> redeployDeployment(const std::string& deploymentId,
                                                      const GateOptions& gate);
  Pending<DeploymentActionOutcome> redeployService(const std::string& deploymentId,
                                                   const std::string& service,
                                                   const GateOptions& gate);
  Pending<DeploymentActionOutcome> scaleService(const std::string& deploymentId,
                                                const std::string& service, int64_t replicas,
                                                const GateOptions& gate);
  Pending<DeploymentActionOutcome> rollbackDeployment(
      const std::string& deploymentId, const GateOptions& gate,
      std::optional<int64_t> revision = std::nullopt,
      const std::optional<std::string>& versionId = std::nullopt,
      const std::optional<std::string>& gitCommit = std::nullopt);
  Pending<DeploymentActionOutcome> promoteDeployment(const std::string& deploymentId,
                                                     const std::string& targetEnvironment,
                                                     const GateOptions& gate,
                                                     const DeploymentMetadata& metadata,
                                                     const std::string& targetServerId);
  Pending<Nothing> updateDeploymentMetadata(const std::string& deploymentId,
                                            const DeploymentMetadata& metadata);
  Pending<std::vector<DeploymentRevision>> listDeploymentRevisions(const std::string& deploymentId);
  Pending<DeploymentRevision> getDeploymentRevision(const std::string& deploymentId,
                                                    int64_t revision);
  Pending<DriftReport> getDeploymentDrift(const std::string& deploymentId);
  Pending<GitReport> getDeploymentGitReport();
  QUrl deploymentStreamUri(const std::string& deploymentId) const;
  // Builds.
  Pending<std::vector<ImageBuild>> listDeploymentBuilds(const std::string& deploymentId);
  Pending<ImageBuild> getBuild(const std::string& buildId);
  Pending<Nothing> cancelBuild(const std::string& buildId);
  // The reference the image was pushed to.
  Pending<std::string> pushBuild(const std::string& buildId, const std::string& registryId,
                                 const std::string& repository);
  QUrl buildStreamUri(const std::string& buildId) const;
  // Deployment requests, environment policies and audit.
  Pending<std::vector<DeploymentRequest>> listDeploymentRequests();
  Pending<DeploymentActionOutcome> approveDeploymentRequest(const std::string& requestId,
                                                            const std::string& comment);
  Pending<Nothing> rejectDeploymentRequest(const std::string& requestId,
                                           const std::string& comment);
  Pending<Nothing> cancelDeploymentRequest(const std::string& requestId,
                                           const std::string& comment);
  Pending<std::vector<EnvironmentPolicy>> listEnvironmentPolicies();
  Pending<Nothing> updateEnvironmentPolicy(const EnvironmentPolicy& policy);
  Pending<std::vector<AuditEvent>> listAuditEvents(std::optional<int64_t> beforeId,
                                                   const std::optional<std::string>& entityType,
                                                   const std::string& search);

  // Databases.
  Pending<std::vector<DatabaseEngine>> listDatabaseEngines();
  Pending<std::vector<DatabaseInstance>> listDatabases();
  Pending<DatabaseDetail> getDatabase(const std::string& databaseId);
  Pending<DatabasePreview> previewDatabase(const DatabaseRequest& request);
  Pending<DatabaseCreateResult> createDatabase(const DatabaseRequest& request);
  Pending<DeploymentActionOutcome> reconfigureDatabase(const std::string& databaseId,
                                                       const GateOptions& gate, int64_t memoryMb,
                                                       int64_t storageGb,
                                                       const std::string& version, double cpus);
  Pending<Nothing> removeDatabase(const std::string& databaseId);
  Pending<DatabaseInstance> updateDatabaseBackupPolicy(const std::string& databaseId,
                                                       bool consistent, const std::string& cron,
                                                       int64_t retentionCount,
                                                       int64_t retentionDays);
  // Backups, restores, refreshes and migrations; the started backup's id.
  Pending<std::string> backupDatabase(const std::string& databaseId,
                                      std::optional<bool> consistent);
  Pending<std::string> createPostgresLogicalBackup(const std::string& databaseId);
  Pending<Nothing> refreshDatabaseFromBackup(const std::string& databaseId,
                                             const std::string& backupId);
  Pending<DeploymentActionOutcome> migratePostgresFromBackup(const std::string& databaseId,
                                                             const std::string& backupId,
                                                             const GateOptions& gate);
  Pending<std::vector<Backup>> listBackups(const std::string& deploymentId);
  Pending<std::string> createBackup(const std::string& deploymentId);
  Pending<Nothing> restoreBackup(const std::string& backupId);
  // Credentials and sharing.
  Pending<std::vector<DatabaseCredential>> listDatabaseCredentials(const std::string& databaseId);
  Pending<DatabaseCredential> createTemporaryCredential(const std::string& databaseId,
                                                        std::chrono::microseconds lifetime);
  Pending<RevealedSecret> revealSecret(const std::string& secretId);
  Pending<std::string> downloadSecret(const std::string& secretId);
  // A 500 carrying the generated password fails as UnsavedCredential.
  Pending<RotationResult> rotateSecret(const std::string& secretId);
  Pending<Nothing> revokeSecret(const std::string& secretId);
  Pending<std::vector<SecretGrant>> listSecretGrants(const std::string& secretId);
  Pending<std::vector<SecretGrant>> shareSecret(const std::string& secretId,
                                                const std::string& userId,
                                                std::optional<Instant> expiresAt);
  Pending<Nothing> unshareSecret(const std::string& secretId, const std::string& userId);
  Pending<std::vector<DirectoryUser>> listUserDirectory();
  // PostgreSQL administration; the read calls give the JSON as it came.
  Pending<Json> postgresOverview(const std::string& databaseId);
  Pending<Json> postgresMetrics(const std::string& databaseId);
  Pending<Json> postgresSizes(const std::string& databaseId);
  Pending<std::vector<Json>> postgresAlerts(const std::string& databaseId);
  Pending<std::vector<Json>> postgresSessions(const std::string& databaseId);
  Pending<std::vector<Json>> postgresSlowQueries(const std::string& databaseId);
  Pending<Nothing> enablePostgresInsights(const std::string& databaseId);
  // The result as CSV.
  Pending<std::string> postgresQuery(const std::string& databaseId, const std::string& sql,
                                     const std::string& database);
  Pending<Json> testPostgresConnection(const std::string& databaseId);
  Pending<Nothing> postgresCreateDatabase(const std::string& databaseId, const std::string& name);
  Pending<Nothing> postgresDeleteDatabase(const std::string& databaseId, const std::string& name);
  // The vault credential holding the new user's password.
  Pending<std::string> postgresCreateUser(const std::string& databaseId,
                                          const std::string& username, const std::string& database,
                                          const std::string& permission);
  Pending<Nothing> postgresSetPermission(const std::string& databaseId, const std::string& username,
                                         const std::string& database,
                                         const std::string& permission);
  Pending<Nothing> postgresTerminateSession(const std::string& databaseId, int64_t pid);
  Pending<Nothing> postgresSetConnectionLimit(const std::string& databaseId,
                                              const std::string& database, int64_t limit);

  // Kubernetes clusters: plain JSON in and out, screens read them by key. A
  // dry run asks the server to check a change without making it.
  Pending<std::vector<Json>> listKubernetesClusters();
  Pending<Nothing> addKubernetesCluster(const std::string& name, const std::string& kubeconfig);
  Pending<Nothing> createLocalKubernetesCluster(const std::string& name);
  Pending<Nothing> removeKubernetesCluster(const std::string& clusterId);
  Pending<Nothing> deleteLocalKubernetesCluster(const std::string& clusterId);
  Pending<Json> kubernetesOverview(const std::string& clusterId,
                                   const std::optional<std::string>& ns);
  Pending<std::string> kubernetesPodLogs(const std::string& clusterId, const std::string& ns,
                                         const std::string& pod);
  Pending<Json> deployKubernetesWorkload(const std::string& clusterId, const Json& workload,
                                         bool dryRun = false);
  Pending<Json> updateKubernetesWorkload(const std::string& clusterId, const std::string& ns,
                                         const std::string& name, const Json& workload,
                                         bool dryRun = false);
  Pending<std::vector<Json>> kubernetesRevisions(const std::string& clusterId,
                                                 const std::string& ns, const std::string& name);
  Pending<Nothing> rollbackKubernetesWorkload(const std::string& clusterId, const std::string& ns,
                                              const std::string& name, int64_t revision,
                                              bool dryRun = false);
  Pending<Nothing> deleteKubernetesWorkload(const std::string& clusterId, const std::string& ns,
                                            const std::string& name);
  Pending<Json> deployKubernetesOllama(const std::string& clusterId, const Json& modelServer,
                                       bool dryRun = false);
  // Helm releases.
  Pending<std::vector<Json>> kubernetesHelmReleases(const std::string& clusterId,
                                                    const std::string& ns);
  Pending<Json> applyKubernetesHelmChart(const std::string& clusterId, const Json& chart,
                                         bool dryRun = false);
  Pending<std::vector<Json>> kubernetesHelmHistory(const std::string& clusterId,
                                                   const std::string& ns, const std::string& name);
  Pending<Nothing> rollbackKubernetesHelm(const std::string& clusterId, const std::string& ns,
                                          const std::string& name, int64_t revision);
  Pending<Nothing> uninstallKubernetesHelm(const std::string& clusterId, const std::string& ns,
                                           const std::string& name);

  // The frame every method uses.
  enum class Headers { Standard, JsonOnly, None };
  struct Request {
    QByteArray verb;
    std::string path;  // already encoded
    QueryParams query;
    std::optional<std::string> body;
    Headers headers = Headers::Standard;
    // Instead of "application/json" (with Standard headers).
    std::string contentType = {};
    // The server checks a password the user typed: its 401 means a typo, not
    // an ended session, so it starts no recovery.
    bool checksTypedPassword = false;
    // Read as it arrives (sendStreamed).
    bool streamed = false;
  };
  Pending<HttpReply> send(Request request);
  // A stream's address: ws or wss, the base URL's host and port, `path`
  // instead of the base path, and `token` ahead of `params`.
  QUrl streamUri(const std::string& path, const QueryParams& params = {}) const;

  // The largest answer body read whole; a longer one fails the call with
  // ErrTooLargeText. Lists read as they arrive have no such cap, only one
  // on each element (kMaxElementBytes).
  static constexpr qint64 kMaxBodyBytes = 64 * 1024 * 1024;
  static constexpr size_t kMaxElementBytes = 1 << 20;
  // How long a streamed answer may send nothing before it is given up.
  static constexpr int kStreamStallMs = 60'000;
  static const char* const kTooLargeText;

  // A list answer whose elements are decoded as they arrive. The answer is
  // cut into its elements' texts a piece at a time, and batches of them are
  // decoded by `decode` on the thread pool, several at once (it must touch
  // nothing but its arguments); `take` then gets each batch in the list's
  // order, on this object's thread, as does the rest.
  struct StreamedList {
    using Batch = std::shared_ptr<void>;
    // The elements from `first` on; null with `error` set on a failure.
    std::function<Batch(std::vector<std::string>& texts, size_t first, std::string& error)> decode;
    std::function<void(Batch)> take;
    // After batches were taken.
    std::function<void()> decoded;
    // Once, at the end: the whole array was decoded (an error otherwise, or
    // the answer of another status in `form`).
    std::function<void(ApiResult<Nothing>)> finished;
  };
  // Sends `request` and hands its answer to `list` on `status`, else to
  // `form`. Returns what stops it (the request and the decoding).
  std::function<void()> sendStreamed(Request request, int status, ErrorForm form,
                                     std::shared_ptr<StreamedList> list);

 private:
  // The request as sent; `authorized` tells whether it carries the token.
  QNetworkReply* start(const Request& request, bool& authorized);
  // Runs `decode` on a reply that arrived (transport errors pass through).
  template <class T, class F>
  Pending<T> call(Request request, F decode);
  // The same, but a long answer (a fleet's servers) is decoded on the thread
  // pool: `decode` must read nothing but the reply.
  template <class T, class F>
  Pending<T> callAside(Request request, F decode);
  // A governed action: POST of `body` with the gate's flags added; 200 or 202.
  Pending<Json> postgresObject(const std::string& databaseId, const char* part);
  Pending<std::vector<Json>> postgresList(const std::string& databaseId, const char* part);
  Pending<DeploymentActionOutcome> postAction(const std::string& path, Json body,
                                              const GateOptions& gate);

  std::string baseUrl_;
  QNetworkAccessManager* http_;
};

}  // namespace vl::app
