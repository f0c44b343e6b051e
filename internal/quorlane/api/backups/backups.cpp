// Backups of deployments: the routes users start, list and restore them
// with, and the archive transfer of the agents.
#include <nlohmann/json.hpp>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/auth/passwords.h"
#include "internal/quorlane/backup/blobstore.h"
#include "internal/quorlane/backup/start.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/store/errors.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/fault/fault.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/ids.h"

namespace vl::api {
namespace {

using httpserver::Handler;
using httpserver::Request;
using httpserver::Response;

// What all the backup handlers share. BackupRoutes fills it once and the handlers then hold it as
// const through a shared_ptr, so it can be read from several requests at a time without a lock of
// its own. The pointers are borrowed: what they point to must outlive the router.
struct BackupAPI {
  log::Logger log;
  store::Store* st = nullptr;
  link::Link* link = nullptr;
  vault::Vault* vault = nullptr;
  const backup::BlobStore* blobs = nullptr;
  std::string publicURL;
};
using API = std::shared_ptr<const BackupAPI>;

// Returns void, so a handler can answer and leave in a single "return plain(...)".
void plain(Response& w, std::string_view msg, int status) {
  httpserver::Error(w, msg, status);
}

// The backup of the path value "id", or nullopt after the answer.
std::optional<store::Backup> loadBackup(const BackupAPI& a, Request& r, Response& w) {
  std::string_view id = r.PathValue("id");
  // A malformed id gets the same answer as an unknown one and never reaches the store.
  if (!IsUUID(id)) {
    plain(w, "backup not found", 404);
    return std::nullopt;
  }
  auto b = a.st->GetBackup(r.ctx, id);
  if (!b) {
    // Only a missing row is the caller's mistake; every other store error is logged and answered
    // with a 500 that gives no detail.
    if (b.error().Is(store::ErrNotFound)) {
      plain(w, "backup not found", 404);
    } else {
      a.log.Error("failed to load backup", {{"error", b.error()}});
      plain(w, "internal server error", 500);
    }
    return std::nullopt;
  }
  return std::move(*b);
}

// Whether the request carries the agent credential of `server_id`.
bool authenticateAgent(const BackupAPI& a, const Request& r, std::string_view server_id) {
  constexpr std::string_view kPrefix = "Bearer ";
  std::string_view h = r.headers.Get("Authorization");
  // The scheme is matched exactly, including its case and the one space: "bearer x" fails, and so
  // does "Bearer " with nothing after it.
  if (!h.starts_with(kPrefix) || h.size() == kPrefix.size()) return false;
  if (!IsUUID(server_id)) return false;
  auto want = a.st->GetAgentTokenHash(r.ctx, server_id);
  // A store error and an empty stored hash both count as a refusal, so a server without a recorded
  // credential can never be matched.
  if (!want || want->empty()) return false;
  // The store keeps only a hash, so the presented token is hashed before the two are compared. The
  // comparison takes a time that does not tell where they differ.
  return ConstantTimeEqual(auth::HashToken(h.substr(kPrefix.size())), *want);
}

// The path must stay in step with the two /api/agent/backups patterns in BackupRoutes: the agent
// uploads to it with PUT and downloads from it with GET. The base is joined as it is, so it should
// not end in a slash.
std::string blobURL(const BackupAPI& a, std::string_view id) {
  return a.publicURL + "/api/agent/backups/" + std::string(id) + "/blob";
}

// Stores the event first and publishes the stored form, so listeners never see an event the
// database lacks. A store failure is dropped without a word, and the caller's work goes on.
void event(const BackupAPI& a, const Context& ctx, const std::string& deployment_id,
           std::string_view phase, std::string_view message, std::string_view actor) {
  auto ev = a.st->AddDeploymentEvent(ctx, deployment_id, phase, message, actor);
  if (ev) a.link->deployment_events.Publish(deployment_id, *ev);
}

// Settles whether the backup is to be consistent, then leaves the row and the agent command to
// backup::Start. The 202 means the command was handed over, not that the backup is done; its
// progress shows in the backup's status.
Handler handleCreateBackup(API a) {
  return [a](Request& r, Response& w) {
    auto claims = auth::ClaimsFromContext(r);
    if (!claims) return plain(w, "unauthorized", 401);
    // Has three states: true or false as the body says, or empty when it says nothing, which
    // leaves the choice to the database instance below.
    std::optional<bool> consistent;
    auto declared = r.headers.Find("Content-Length");
    // The body counts only when a length other than "0" is declared, so a plain POST without a
    // body is valid.
    if (declared && *declared != "0") {
      auto j = vl::json::TryParse(r.body);
      if (j.is_discarded() || !j.is_object()) return plain(w, "invalid request body", 400);
      // A missing key and an explicit null mean the same: no choice made. Any other non-boolean,
      // such as "yes", is refused instead of converted.
      if (auto it = j.find("consistent"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return plain(w, "invalid request body", 400);
        consistent = it->get<bool>();
      }
    }
    std::string_view id = r.PathValue("id");
    // A malformed id is turned into the store's own not-found error, so both cases share the 404
    // below.
    auto d = IsUUID(id) ? a->st->GetDeployment(r.ctx, id)
                        : Result<store::Deployment>(Fail(store::ErrNotFound));
    if (!d) {
      if (d.error().Is(store::ErrNotFound)) return plain(w, "deployment not found", 404);
      a->log.Error("failed to load deployment", {{"error", d.error()}});
      return plain(w, "internal server error", 500);
    }
    if (!consistent) {
      auto inst = a->st->GetDatabaseInstanceByDeployment(r.ctx, d->ID);
      // A deployment that has no database instance ends up with false here, so its backup runs
      // without quiescing.
      consistent = inst && inst->BackupConsistent;
    }
    // The request points at d, which lives until the handler returns and so outlasts the call to
    // Start.
    backup::StartRequest req{
        .Deployment = &*d, .CreatedBy = claims->UserID, .Origin = "manual", .Quiesce = *consistent};
    auto started = backup::Start(r.ctx, a->log, *a->st, a->link->dispatcher, a->publicURL, req);
    if (!started) {
      // Here the backup row already exists, so its id goes back with the 409 and the client can
      // look the failed backup up.
      if (const auto* nc = backup::AsServerNotConnected(started.error()))
        return httpserver::WriteJSON(
            w, 409, nlohmann::json{{"error", "server not connected"}, {"backupId", nc->BackupID}});
      a->log.Error("failed to create backup", {{"error", started.error()}});
      return plain(w, "internal server error", 500);
    }
    httpserver::WriteJSON(w, 202, nlohmann::json{{"backupId", *started}});
  };
}

Handler handleListBackups(API a) {
  return [a](Request& r, Response& w) {
    std::string_view id = r.PathValue("id");
    nlohmann::json out = nlohmann::json::array();
    // A malformed id, like an unknown deployment, gives an empty list with status 200, not a 404.
    if (IsUUID(id)) {
      auto list = a->st->ListBackupsForDeployment(r.ctx, id);
      if (!list) {
        a->log.Error("failed to list backups", {{"error", list.error()}});
        return plain(w, "internal server error", 500);
      }
      for (const auto& b : *list) out.push_back(b);
    }
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler handleGetBackup(API a) {
  return [a](Request& r, Response& w) {
    auto b = loadBackup(*a, r, w);
    if (!b) return;
    httpserver::WriteJSON(w, 200, nlohmann::json(*b));
  };
}

// Why the stored archive of `b` cannot be restored, if it cannot.
std::optional<std::string> damagedArchive(const BackupAPI& a, const Request& r,
                                          const store::Backup& b) {
  // An empty result means the archive may be restored. Otherwise the text goes to the user as it
  // stands, while the underlying store or digest error goes to the log.
  auto path = a.st->GetBackupStoragePath(r.ctx, b.ID);
  if (!path) {
    if (path.error().Is(store::ErrNotFound)) return "backup has no stored archive";
    a.log.Error("failed to look up backup storage path", {{"error", path.error()}});
    return "backup archive could not be found";
  }
  // Relies on the checksum recorded when the archive was stored, so it notices a file that changed
  // on disk since then.
  auto checked = a.blobs->Verify(*path);
  if (checked) return std::nullopt;
  a.log.Warn("backup archive refused for a restore",
             {{"backup_id", b.ID}, {"error", checked.error()}});
  // A wrong checksum and a missing one get texts of their own; whatever else went wrong falls
  // through to the last line with its own message.
  if (checked.error().Is(backup::ErrDigestMismatch))
    return "backup archive is damaged: its SHA-256 does not match the checksum recorded when it "
           "was stored";
  if (checked.error().Is(backup::ErrDigestMissing))
    return "backup archive is damaged: the checksum recorded when it was stored is missing or "
           "unreadable";
  return "backup archive could not be read: " + checked.error().Message();
}

// Everything that can refuse the restore comes first: state, format, archive, source and secrets.
// Only then is an event recorded and the command sent, so a refused request leaves the deployment
// and its history untouched.
Handler handleRestoreBackup(API a) {
  return [a](Request& r, Response& w) {
    auto claims = auth::ClaimsFromContext(r);
    std::string actor = claims ? claims->UserID : "";
    auto b = loadBackup(*a, r, w);
    if (!b) return;
    // State is tested before format, so an unfinished logical backup gets the 409, not the 400.
    if (b->Status != "completed") return plain(w, "backup is not in a restorable state", 409);
    if (b->Format != "volumes")
      return plain(w, "logical PostgreSQL backups must be migrated into a target database", 400);
    // The archive is checked whole before an agent is sent for it: a damaged one
    // is refused here, saying what is wrong, instead of being cut off before its
    // last bytes in the middle of the agent's download.
    if (auto bad = damagedArchive(*a, r, *b)) return plain(w, *bad, 409);
    auto d = a->st->GetDeployment(r.ctx, b->DeploymentID);
    // The id comes from the backup row and not from the user, so even a missing deployment is
    // answered as an internal error here.
    if (!d) {
      a->log.Error("failed to load deployment", {{"error", d.error()}});
      return plain(w, "internal server error", 500);
    }
    auto src = a->st->ResolveDeploymentSource(r.ctx, *d);
    if (!src) {
      a->log.Error("failed to resolve deployment source", {{"error", src.error()}});
      return plain(w, "internal server error", 500);
    }
    // Turns references to vault secrets in the environment into their values, which the agent
    // needs to start the stack. A secret that is gone stops the restore before any event is
    // written.
    auto env = a->vault->ResolveEnv(r.ctx, d->Env);
    if (!env) {
      a->log.Error("failed to resolve restore credentials",
                   {{"backup_id", b->ID}, {"error", env.error()}});
      return plain(w, "could not resolve deployment credentials", 409);
    }
    // Written before the send, so that a failure event, if one follows, comes second in the
    // deployment's history.
    event(*a, r.ctx, d->ID, "pending", "restore requested from backup " + b->ID, actor);
    agent::v1::ControlMessage msg;
    auto* cmd = msg.mutable_restore();
    cmd->set_backup_id(b->ID);
    cmd->set_deployment_id(d->ID);
    cmd->set_download_url(blobURL(*a, b->ID));
    cmd->set_stack_name(src->Name);
    cmd->set_compose_yaml(src->Compose);
    // The values are moved out, so env must not be read after this loop.
    for (auto& [k, v] : *env) (*cmd->mutable_env())[k] = std::move(v);
    if (auto s = a->link->dispatcher.Send(d->ServerID, std::move(msg)); !s) {
      a->log.Warn("failed to dispatch restore command",
                  {{"backup_id", b->ID}, {"error", s.error()}});
      // The actor is left empty because this event comes from the system and not from the user who
      // asked.
      event(*a, r.ctx, d->ID, "failed", "server not connected: " + s.error().Message(), "");
      return httpserver::WriteJSON(w, 409, nlohmann::json{{"error", "server not connected"}});
    }
    // What runs is being replaced from now on: the deployment says so at once.
    if (auto s = a->st->StartVolumeRestore(r.ctx, b->ID, d->ID); !s)
      a->log.Warn("failed to record restore start", {{"backup_id", b->ID}, {"error", s.error()}});
    httpserver::WriteJSON(w, 202, nlohmann::json{{"deploymentId", d->ID}});
  };
}

// Reads the length strictly: digits only, so "+5", "-1" and "5 " give nullopt, as does a missing
// header. The result is passed to Save as a hint of what to expect, and nullopt stands for an
// unknown size.
std::optional<uint64_t> declaredLength(const Request& r) {
  auto v = r.headers.Find("Content-Length");
  // Nineteen digits at most is what keeps the loop from overflowing: 9999999999999999999 still
  // fits in 64 bits, whose largest value, 18446744073709551615, has twenty.
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Streams the agent's archive into the blob store and then marks the backup completed. A failed
// Save marks the backup failed, but only "completed" is refused above, so the agent may upload
// again after a failure.
Handler handleUploadBackupBlob(API a) {
  return [a](Request& r, Response& w) {
    auto b = loadBackup(*a, r, w);
    if (!b) return;
    // The backup has to be loaded first, because its row says which server's credential is the
    // right one. An unknown id therefore answers 404 even without a credential.
    if (!authenticateAgent(*a, r, b->ServerID)) return plain(w, "unauthorized", 401);
    // An archive that arrived stays as it is: a second upload, broken or not,
    // must not replace what a restore may already rely on.
    if (b->Status == "completed") return plain(w, "backup already completed", 409);
    fault::Point("backup-upload-received");
    const uint64_t cap = a->blobs->Limits().max_bytes;
    // Save pulls the body through this callback piece by piece. The callback holds the request by
    // reference, so it may be used only until Save returns.
    auto saved = a->blobs->Save(b->ID, declaredLength(r), [&r, cap](char* out, size_t n) {
      return r.ReadBodySome(out, n, cap);
    });
    if (!saved) {
      a->log.Error("failed to save backup blob", {{"backup_id", b->ID}, {"error", saved.error()}});
      (void)a->st->UpdateBackupStatus(r.ctx, b->ID, "failed",
                                      "failed to store blob: " + saved.error().Message());
      // The limit can be hit in two places, in the blob store or while reading the request body;
      // the agent gets 413 for both.
      if (saved.error().Is(backup::ErrArchiveTooLarge) ||
          saved.error().Is(httpserver::ErrBodyTooLarge))
        return plain(w, "backup archive too large", 413);
      if (saved.error().Is(backup::ErrNoSpace))
        return plain(w, "not enough free space for the backup archive", 507);
      return plain(w, "failed to store blob", 500);
    }
    // Only now does the row get the path and size. Doing this after Save means a completed backup
    // has its whole archive on disk.
    if (auto s = a->st->CompleteBackupUpload(r.ctx, b->ID, saved->path, saved->size); !s) {
      a->log.Error("failed to record backup completion",
                   {{"backup_id", b->ID}, {"error", s.error()}});
      return plain(w, "internal server error", 500);
    }
    a->log.Info("backup archive stored",
                {{"backup_id", b->ID},
                 {"bytes", saved->size},
                 {"writes", backup::BlobWritesName(saved->writes)},
                 {"flushed_early", saved->flushed_early},
                 {"final_flush",
                  std::chrono::duration_cast<std::chrono::microseconds>(saved->final_flush)}});
    w.status = 204;
  };
}

// Lets in two kinds of agent: the one of the backup's own server, and one of another server that
// names itself in serverId, proves it with its own credential and holds a grant for this backup.
Handler handleDownloadBackupBlob(API a) {
  return [a](Request& r, Response& w) {
    auto b = loadBackup(*a, r, w);
    if (!b) return;
    if (!authenticateAgent(*a, r, b->ServerID)) {
      std::string other = r.QueryValue("serverId");
      // The serverId is only a claim, so the credential is checked against that very server.
      // Naming the backup's own server cannot help, since that check has just failed.
      if (other.empty() || other == b->ServerID || !authenticateAgent(*a, r, other))
        return plain(w, "unauthorized", 401);
      auto granted = a->st->HasBackupRestoreGrant(r.ctx, b->ID, other);
      if (!granted) {
        a->log.Error("failed to check backup restore grant", {{"error", granted.error()}});
        return plain(w, "internal server error", 500);
      }
      if (!*granted) return plain(w, "unauthorized", 401);
    }
    auto path = a->st->GetBackupStoragePath(r.ctx, b->ID);
    if (!path) {
      // Comes after the credential check, so only an agent that is let in learns that nothing is
      // stored yet.
      if (path.error().Is(store::ErrNotFound)) return plain(w, "backup has no stored blob", 404);
      a->log.Error("failed to look up backup storage path", {{"error", path.error()}});
      return plain(w, "internal server error", 500);
    }
    auto blob = a->blobs->Open(*path);
    if (!blob) {
      a->log.Error("failed to open backup blob", {{"backup_id", b->ID}, {"error", blob.error()}});
      return plain(w, "failed to open blob", 500);
    }
    w.status = 200;
    w.headers.Set("Content-Type", "application/x-tar");
    // The full length is announced before the body is read, so an answer that is cut off is
    // recognisably short even though its status was already 200.
    w.stream_length = (*blob)->Size();
    // The body is read after this handler has returned, so the reader is shared with the callback,
    // which keeps it open until the answer is done.
    std::shared_ptr<backup::BlobReader> reader = std::move(*blob);
    // A mismatch cuts the answer before its last bytes: the agent never
    // restores an archive that changed on disk.
    w.body_stream = [reader, log = a->log, id = b->ID](char* out, size_t n) -> Result<size_t> {
      auto k = reader->Read(out, n);
      // The handler's own error answers are out of reach by now, so the failure is logged here and
      // handed on to end the stream.
      if (!k) log.Error("backup blob read failed", {{"backup_id", id}, {"error", k.error()}});
      return k;
    };
  };
}

}  // namespace

// Gives the routes as factories keyed by method and pattern; the handlers they make all share one
// BackupAPI. Without a store, link, vault and blob store the map stays empty, so these paths do
// not exist at all, rather than failing on a null pointer later.
PatternHandlers BackupRoutes(const Deps& d) {
  PatternHandlers out;
  if (!d.st || !d.link || !d.vault || !d.blobs) return out;
  auto a = std::make_shared<BackupAPI>();
  a->log = d.log;
  a->st = d.st;
  a->link = d.link;
  a->vault = d.vault;
  a->blobs = d.blobs;
  a->publicURL = d.public_url;
  API api = a;
  out["POST /api/deployments/{id}/backups"] = [api] { return handleCreateBackup(api); };
  out["GET /api/deployments/{id}/backups"] = [api] { return handleListBackups(api); };
  out["GET /api/backups/{id}"] = [api] { return handleGetBackup(api); };
  out["POST /api/backups/{id}/restore"] = [api] { return handleRestoreBackup(api); };
  // The agent routes carry the agent's credential and no user session, so their handlers check it
  // themselves through authenticateAgent.
  out["PUT /api/agent/backups/{id}/blob"] = [api] { return handleUploadBackupBlob(api); };
  out["GET /api/agent/backups/{id}/blob"] = [api] { return handleDownloadBackupBlob(api); };
  return out;
}

}  // namespace vl::api
