// A database's credentials: list, reveal, one download per version, rotation,
// temporary logins, shares, and the user directory.
#include <fmt/format.h>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/databases/databases.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/base64.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api {
namespace {

using OJ = nlohmann::ordered_json;
using engine::Actor;
using SysTime = std::chrono::system_clock::time_point;

// Fixed text shown in place of a stored value. It is equally long for a short password and a long
// token, so a listing gives no hint of what is behind it.
constexpr std::string_view kMasked =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Managing covers rotating, revoking and sharing. A credential without an owner can be managed by
// admins only, and an actor with an empty ID is never taken for the owner, even if the stored
// owner ID were empty too.
bool canManageSecret(const Actor& a, const store::Secret& s) {
  return a.IsAdmin || (s.OwnerID && !a.ID.empty() && *s.OwnerID == a.ID);
}

// Access is the wider right: whoever can manage has it without a store query, and others need a
// grant that is active at this moment. A grant opens reveal and download but not rotate, revoke or
// sharing, which test canManageSecret on top. An error means the store could not answer, which is
// not the same as false.
Result<bool> canAccessSecret(const DatabaseAPI& api, const Context& ctx, const Actor& a,
                             const store::Secret& s) {
  if (canManageSecret(a, s)) return true;
  if (a.ID.empty()) return false;
  return api.st->HasActiveSecretGrant(ctx, s.ID, a.ID, std::chrono::system_clock::now());
}

// Takes the credential named by the path's "id" and checks access to it. On nullopt the answer has
// already been written, so callers must return at once without touching the response. Expired and
// revoked credentials are still returned; handlers that hand out the value test Active themselves.
std::optional<store::Secret> loadSecret(const DatabaseAPI& api, Request& r, Response& w,
                                        const Actor& a) {
  auto s = api.st->GetSecret(r.ctx, r.PathValue("id"));
  if (!s) {
    if (s.error().Is(store::ErrNotFound))
      httpserver::Error(w, "credential not found", 404);
    else
      WriteActionError(w, api.log, s.error());
    return std::nullopt;
  }
  auto ok = canAccessSecret(api, r.ctx, a, *s);
  if (!ok) {
    WriteActionError(w, api.log, ok.error());
    return std::nullopt;
  }
  // Same status and text as for an ID that does not exist, so a caller without access cannot learn
  // which IDs are in use.
  if (!*ok) {
    httpserver::Error(w, "credential not found", 404);
    return std::nullopt;
  }
  return std::move(*s);
}

// Builds the JSON for one credential as this actor may see it, without opening the vault. Access
// alone is not enough for canReveal: the owner of an expired credential gets active false,
// canReveal false and canManage true.
Result<OJ> credentialView(const DatabaseAPI& api, const Context& ctx, const Actor& a,
                          const store::Secret& s) {
  auto access = canAccessSecret(api, ctx, a, s);
  if (!access) return Fail(access.error());
  const bool active = s.Active(std::chrono::system_clock::now());
  OJ v = SecretJSON(s);
  v["masked"] = kMasked;
  v["active"] = active;
  v["canReveal"] = *access && active;
  v["canManage"] = canManageSecret(a, s);
  return v;
}

nlohmann::json databaseIDOrNull(const store::Secret& s) {
  return s.DatabaseID ? nlohmann::json(*s.DatabaseID) : nlohmann::json(nullptr);
}

void audit(const DatabaseAPI& api, const Context& ctx, const Actor& a, std::string_view action,
           const store::Secret& s, std::string_view summary, const nlohmann::json& details) {
  api.d->Audit(ctx, a, action, "secret", s.ID, summary, details);
}

// The answer for a failure of the operations service.
void writeRotationError(Response& w, const log::Logger& log, const Error& e) {
  if (e.Is(deploy::ErrAgentNotConnected))
    return httpserver::WriteJSON(w, 409, nlohmann::json{{"error", "server not connected"}});
  if (e.Is(dbcatalog::ErrNotSupported))
    return httpserver::WriteJSON(w, 400, nlohmann::json{{"error", e.Message()}});
  if (const auto* c = dbops::AsCommandError(e))
    return httpserver::WriteJSON(
        w, 502, nlohmann::json{{"error", "the database rejected the change: " + c->Message()}});
  if (engine::AsActionError(e)) return WriteActionError(w, log, e);
  httpserver::WriteJSON(w, 502, nlohmann::json{{"error", e.Message()}});
}

// Lists the credentials of the database to whoever can load the instance, including ones the
// caller cannot reveal; those come with canReveal false. The array is written only once complete,
// so one failed access check turns the whole answer into an error instead of a shortened list.
Handler handleListCredentials(std::shared_ptr<const DatabaseAPI> api) {
  return [api](Request& r, Response& w) {
    auto inst = LoadInstance(*api, r, w);
    if (!inst) return;
    auto list = api->st->ListSecretsForDatabase(r.ctx, inst->ID);
    if (!list) return WriteActionError(w, api->log, list.error());
    const Actor a = ActorFromRequest(r);
    OJ out = OJ::array();
    for (const auto& s : *list) {
      auto v = credentialView(*api, r.ctx, a, s);
      if (!v) return WriteActionError(w, api->log, v.error());
      out.push_back(std::move(*v));
    }
    httpserver::WriteJSON(w, 200, out);
  };
}

// Issues a database login that expires. Body, engine, instance and the caller's right are checked
// before ops touches the database. Afterwards the new record is read back, audited and returned
// masked, so the password takes a separate reveal or download.
Handler handleCreateTemporary(std::shared_ptr<const DatabaseAPI> api) {
  return [api](Request& r, Response& w) {
    auto inst = LoadInstance(*api, r, w);
    if (!inst) return;
    auto j = vl::json::TryParse(r.body);
    int64_t ttl = 0;
    bool ttlTooLarge = false;
    if (j.is_discarded() || !j.is_object())
      return httpserver::Error(w, "invalid request body", 400);
    if (const auto* m = body::member(j, "ttlMinutes")) {
      // Numbers from 9223372036854775808 up fit only an unsigned 64-bit integer. They are valid
      // JSON numbers, so they are marked as too large and get the service's range message instead
      // of "invalid request body".
      if (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(INT64_MAX)) {
        ttlTooLarge = true;
      } else if (!body::Int(j, "ttlMinutes", ttl)) {
        return httpserver::Error(w, "invalid request body", 400);
      }
    }
    const auto* e = dbcatalog::Get(inst->Engine);
    if (!e || !e->TemporaryUsers)
      return httpserver::Error(w, "temporary credentials are not supported for this engine", 400);
    if (!inst->AdminSecretID)
      return httpserver::Error(w, "database has no administrator credential", 400);
    auto admin = api->st->GetSecret(r.ctx, *inst->AdminSecretID);
    if (!admin) return WriteActionError(w, api->log, admin.error());
    const Actor a = ActorFromRequest(r);
    // Issuing builds on the administrator credential, so access to that one is required. A grant
    // on it is enough; owning it is not needed.
    auto access = canAccessSecret(*api, r.ctx, a, *admin);
    if (!access) return WriteActionError(w, api->log, access.error());
    if (!*access)
      return httpserver::Error(
          w, "you need access to this database's administrator credential to issue temporary ones",
          403);
    // Minutes beyond 30 days (or beyond what a duration holds) are refused
    // by the service's own range check.
    constexpr int64_t kMaxMinutes = int64_t(dbops::kMaxTemporaryDays) * 24 * 60;
    // With kMaxTemporaryDays at 30, kMaxMinutes is 30 * 24 * 60 = 43200. A ttl of 43200 passes as
    // 30 days; 43201 becomes 31 days, which is still out of range. Large values have to be
    // replaced because minutes converted to 64-bit nanoseconds overflow at about 292 years.
    std::chrono::nanoseconds lifetime =
        (ttlTooLarge || ttl > kMaxMinutes) ? std::chrono::hours(24 * (dbops::kMaxTemporaryDays + 1))
                                           : std::chrono::minutes(ttl);
    auto id = api->ops->CreateTemporaryUser(r.ctx, *inst, *e, a.ID, lifetime);
    if (!id) {
      // The range error is recognised by the start of its text. Rewording it in the service
      // without changing this line would send it through writeRotationError instead of this 400.
      if (id.error().Message().starts_with("lifetime must be"))
        return httpserver::Error(w, id.error().Message(), 400);
      return writeRotationError(w, api->log, id.error());
    }
    auto cred = api->st->GetSecret(r.ctx, *id);
    if (!cred) return WriteActionError(w, api->log, cred.error());
    audit(*api, r.ctx, a, "secret.issue_temporary", *cred,
          "temporary credential " + cred->Username + " issued for database " + inst->Name,
          {{"databaseId", inst->ID},
           {"expiresAt", cred->ExpiresAt ? nlohmann::json(FormatRFC3339(*cred->ExpiresAt))
                                         : nlohmann::json(nullptr)}});
    auto v = credentialView(*api, r.ctx, a, *cred);
    if (!v) return WriteActionError(w, api->log, v.error());
    httpserver::WriteJSON(w, 201, *v);
  };
}

// Shows the clear value as often as it is asked for, unlike the download, and records each time. A
// share is enough, since loadSecret's access check is the only right tested.
Handler handleReveal(std::shared_ptr<const DatabaseAPI> api) {
  return [api](Request& r, Response& w) {
    const Actor a = ActorFromRequest(r);
    auto s = loadSecret(*api, r, w, a);
    if (!s) return;
    if (!s->Active(std::chrono::system_clock::now()))
      return httpserver::Error(w, "this credential has expired or been revoked", 410);
    auto opened = api->vault->Open(r.ctx, s->ID);
    if (!opened) return WriteActionError(w, api->log, opened.error());
    audit(*api, r.ctx, a, "secret.reveal", *s, "credential " + s->Name + " revealed",
          {{"databaseId", databaseIDOrNull(*s)}, {"version", s->Version}});
    NoStore(w);
    httpserver::WriteJSON(w, 200,
                          OJ{{"username", opened->secret.Username},
                             {"value", opened->value},
                             {"version", opened->secret.Version}});
  };
}

// Replaces the first match only and returns the text unchanged when there is none. The inserted
// text is not searched again.
std::string replaceFirst(std::string s, std::string_view what, std::string_view with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
  return s;
}

// Builds a ".env" text file with the connection settings. Each credential version can be
// downloaded once, by whoever with access comes first; after that reveal still works, or a
// rotation allows a new download.
Handler handleDownload(std::shared_ptr<const DatabaseAPI> api) {
  return [api](Request& r, Response& w) {
    const Actor a = ActorFromRequest(r);
    auto s = loadSecret(*api, r, w, a);
    if (!s) return;
    const auto now = std::chrono::system_clock::now();
    if (!s->Active(now))
      return httpserver::Error(w, "this credential has expired or been revoked", 410);
    if (!s->DatabaseID)
      return httpserver::Error(w, "credential is not attached to a database", 400);
    auto inst = api->st->GetDatabaseInstance(r.ctx, *s->DatabaseID);
    if (!inst) return WriteActionError(w, api->log, inst.error());
    auto opened = api->vault->Open(r.ctx, s->ID);
    if (!opened) return WriteActionError(w, api->log, opened.error());
    // Uses up the version's one download, so the lookups and the vault open come first: if they
    // failed after the claim, the user would have lost the download without getting a file. A
    // false result means it was used before.
    auto claimed = api->st->ClaimSecretDownload(r.ctx, s->ID);
    if (!claimed) return WriteActionError(w, api->log, claimed.error());
    if (!*claimed)
      return httpserver::WriteJSON(
          w, 410,
          nlohmann::json{{"error",
                          "these credentials were already downloaded; reveal them, or rotate to "
                          "download a new copy"}});
    audit(*api, r.ctx, a, "secret.download", *s, "credential " + s->Name + " downloaded",
          {{"databaseId", databaseIDOrNull(*s)}, {"version", s->Version}});

    const auto view = DatabaseView(*inst);
    const auto* e = dbcatalog::Get(inst->Engine);
    const std::string username = s->Username.empty() ? inst->AdminUsername : s->Username;
    std::string f;
    f += fmt::format("# {} credentials for {} ({} {})\n", s->Name, inst->Name,
                     view["engineName"].get<std::string>(), inst->Version);
    f += fmt::format(
        "# Downloaded {}. This file can only be downloaded once per credential version —\n",
        FormatRFC3339Seconds(std::chrono::floor<std::chrono::seconds>(now)));
    f += "# store it in a password manager and delete this copy.\n";
    if (s->ExpiresAt)
      f += fmt::format(
          "# Expires {}.\n",
          FormatRFC3339Seconds(std::chrono::floor<std::chrono::seconds>(*s->ExpiresAt)));
    f += fmt::format("DB_HOST={}\n", view["host"].get<std::string>());
    f += fmt::format("DB_PORT={}\n", inst->Port);
    if (!username.empty()) f += fmt::format("DB_USERNAME={}\n", username);
    if (!inst->DatabaseName.empty()) f += fmt::format("DB_NAME={}\n", inst->DatabaseName);
    // The variable name depends on what the value is: the credential's own kind decides first,
    // then the engine's way of authenticating, and the rest are passwords. Only passwords get a
    // DB_URL. e is null for an engine the catalog does not know, which falls to the password case.
    if (s->Kind == "token") {
      f += fmt::format("DB_TOKEN={}\n", opened->value);
    } else if (e && e->Auth == "token") {
      f += fmt::format("DB_API_KEY={}\n", opened->value);
    } else {
      f += fmt::format("DB_PASSWORD={}\n", opened->value);
      std::string url = view["connectionString"].get<std::string>();
      if (!url.empty()) {
        url = replaceFirst(url, "<password>", opened->value);
        if (s->Kind == "temporary")
          url = replaceFirst(url, inst->AdminUsername + ":", s->Username + ":");
        f += fmt::format("DB_URL={}\n", url);
      }
    }
    // Only the kind is adapted for the file name: "Read Only" on an instance named shop would give
    // "shop-read-only.env".
    std::string kind = s->Kind;
    for (auto& c : kind) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == ' ') c = '-';
    }
    NoStore(w);
    w.status = 200;
    w.headers.Set("Content-Type", "text/plain; charset=utf-8");
    w.headers.Set("Content-Disposition",
                  "attachment; filename=\"" + inst->Name + "-" + kind + ".env\"");
    w.body = std::move(f);
  };
}

// The engine decides between two ways: "exec" changes the password inside the running database,
// "redeploy" stores a new value and lets a redeployment apply it. Both end in the shared tail that
// audits, rereads the credential and answers.
Handler handleRotate(std::shared_ptr<const DatabaseAPI> api) {
  return [api](Request& r, Response& w) {
    const Actor a = ActorFromRequest(r);
    auto s = loadSecret(*api, r, w, a);
    if (!s) return;
    // Someone with only a share has passed loadSecret and learns here that the right is missing; a
    // caller with no access at all got 404 before.
    if (!canManageSecret(a, *s))
      return httpserver::Error(w, "only the credential's owner or an admin can rotate it", 403);
    if (s->Kind != "admin" || !s->DatabaseID)
      return httpserver::Error(w,
                               "only a database's administrator credential can be rotated; issue "
                               "a new temporary credential instead",
                               400);
    // Both switches are read before anything changes. They act only on the redeploy path; an
    // in-place change does not use them.
    engine::GateOptions gate;
    auto j = DecodeOptionalBody(r);
    if (!j || !body::Bool(*j, "overrideMaintenanceWindow", gate.OverrideMaintenanceWindow) ||
        !body::Bool(*j, "scheduleForMaintenanceWindow", gate.ScheduleForMaintenanceWindow))
      return httpserver::Error(w, "invalid request body", 400);
    auto inst = api->st->GetDatabaseInstance(r.ctx, *s->DatabaseID);
    if (!inst) return WriteActionError(w, api->log, inst.error());
    const auto* e = dbcatalog::Get(inst->Engine);
    if (!e) return httpserver::Error(w, "unknown engine", 500);

    OJ out;
    if (e->Rotation == "exec") {
      auto rot = api->ops->RotateInPlace(r.ctx, *inst, *e);
      // Must be tested before rot.status, which holds an error in this case as well: the general
      // error answer would drop the password, and the database would be left with one nobody
      // knows.
      if (!rot.unstored_password.empty()) {
        // The one copy of what the database now requires goes to the user;
        // the failed store is on the audit trail (without the value).
        audit(*api, r.ctx, a, "secret.rotate_unstored", *s,
              "credential " + s->Name + " of database " + inst->Name +
                  " rotated, but the vault could not store the new value",
              {{"databaseId", inst->ID}, {"method", "exec"}});
        NoStore(w);
        return httpserver::WriteJSON(
            w, 500,
            OJ{{"error", rot.status.error().Message()}, {"newPassword", rot.unstored_password}});
      }
      if (!rot.status) return writeRotationError(w, api->log, rot.status.error());
      out["message"] =
          "Password changed in the running database. Existing connections stay open; new "
          "connections need the new password.";
    } else if (e->Rotation == "redeploy") {
      // The old value has to be read before Replace overwrites it; both restore and the sealed
      // copy need it.
      auto current = api->vault->Open(r.ctx, s->ID);
      if (!current) return WriteActionError(w, api->log, current.error());
      auto pw = vault::GeneratePassword(dbops::kPasswordLength);
      if (!pw) return WriteActionError(w, api->log, pw.error());
      // Stored ahead of the submit, because a redeploy may start at once and is meant to apply the
      // new value. Once it is stored, each error exit up to and including the submit has to call
      // restore().
      if (auto st = api->vault->Replace(r.ctx, s->ID, *pw); !st)
        return WriteActionError(w, api->log, st.error());
      engine::ActionScope scope;
      // Whatever stops the redeploy from applying the new value puts the
      // previous one back: the vault must hold what the database accepts.
      auto restore = [&] {
        // Runs on its own context, so a closed request cannot stop it, with 10 seconds as the
        // limit. A failure is only logged, since the caller goes on to answer with the error that
        // led here.
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
        if (auto st = api->vault->Replace(ctx, s->ID, current->value); !st)
          api->log.Error("failed to restore credential after a failed rotation",
                         {{"secret_id", s->ID}, {"error", st.error()}});
        cancel();
      };
      auto d = api->st->GetDeployment(scope.ctx(), inst->DeploymentID);
      if (!d) {
        restore();
        return WriteActionError(w, api->log, d.error());
      }
      // A held redeploy carries the previous value, sealed, so that the
      // engine can put it back when the request is closed or fails.
      auto sealed = api->vault->Seal(current->value);
      if (!sealed) {
        restore();
        return WriteActionError(w, api->log, sealed.error());
      }
      engine::ActionParams params;
      params.CredentialRestore =
          nlohmann::json{{"secretId", s->ID}, {"sealed", Base64Encode(*sealed)}};
      auto outcome = api->d->Submit(scope.ctx(), *d, "redeploy", gate, false, params, a);
      if (!outcome) {
        restore();
        return WriteActionError(w, api->log, outcome.error());
      }
      out["deployment"] = engine::ToJSON(*outcome);
      // Only these two are reported as a redeploy under way. Any other status goes into the
      // message with its underscores as spaces, so "waiting_approval" would read "waiting
      // approval". restore() is not called for it: the vault keeps the new value, and the sealed
      // copy in params is there to undo it.
      if (outcome->Status == "completed" || outcome->Status == "dispatched") {
        out["message"] =
            "New credential stored; the database is being redeployed to apply it (a brief "
            "restart).";
      } else {
        std::string words = outcome->Status;
        for (auto& c : words)
          if (c == '_') c = ' ';
        out["message"] = "New credential stored. It takes effect when the redeploy runs (" + words +
                         "); until then the database still accepts the previous one.";
      }
    } else {
      return httpserver::Error(w, e->Name + " has no credential to rotate", 400);
    }
    // For a held redeploy this entry is written before the database has taken over the new
    // password.
    audit(*api, r.ctx, a, "secret.rotate", *s,
          "credential " + s->Name + " of database " + inst->Name + " rotated",
          {{"databaseId", inst->ID}, {"method", e->Rotation}});
    // s still describes the credential before the change, so the view is built from a fresh read.
    auto fresh = api->st->GetSecret(r.ctx, s->ID);
    if (!fresh) return WriteActionError(w, api->log, fresh.error());
    auto v = credentialView(*api, r.ctx, a, *fresh);
    if (!v) return WriteActionError(w, api->log, v.error());
    OJ answer = {{"credential", *v}, {"method", e->Rotation}};
    if (out.contains("deployment")) answer["deployment"] = out["deployment"];
    answer["message"] = out["message"];
    httpserver::WriteJSON(w, 200, answer);
  };
}

// Ends a temporary login before its time. Expired credentials are accepted too, as Active is not
// tested. The work in the database is left to ops; nothing here writes RevokedAt.
Handler handleRevoke(std::shared_ptr<const DatabaseAPI> api) {
  return [api](Request& r, Response& w) {
    const Actor a = ActorFromRequest(r);
    auto s = loadSecret(*api, r, w, a);
    if (!s) return;
    if (!canManageSecret(a, *s))
      return httpserver::Error(w, "only the credential's owner or an admin can revoke it", 403);
    if (s->Kind != "temporary" || !s->DatabaseID)
      return httpserver::Error(w,
                               "only temporary credentials can be revoked; rotate an "
                               "administrator credential instead",
                               400);
    // A second revoke succeeds without touching the database or adding an audit entry.
    if (s->RevokedAt) {
      w.status = 204;
      return;
    }
    auto inst = api->st->GetDatabaseInstance(r.ctx, *s->DatabaseID);
    if (!inst) return WriteActionError(w, api->log, inst.error());
    const auto* e = dbcatalog::Get(inst->Engine);
    if (!e) return httpserver::Error(w, "unknown engine", 500);
    if (auto st = api->ops->DropTemporaryUser(r.ctx, *inst, *e, *s); !st)
      return writeRotationError(w, api->log, st.error());
    audit(*api, r.ctx, a, "secret.revoke", *s, "temporary credential " + s->Username + " revoked",
          {{"databaseId", inst->ID}});
    w.status = 204;
  };
}

// nlohmann::json sorts keys by name, so InOrder sets the order the API answers with. The list and
// the PUT both use this, so they give the same shape.
Result<OJ> grantsJSON(const DatabaseAPI& api, const Context& ctx, const std::string& id) {
  auto list = api.st->ListSecretGrants(ctx, id);
  if (!list) return Fail(list.error());
  OJ out = OJ::array();
  for (const auto& g : *list)
    out.push_back(InOrder(nlohmann::json(g),
                          {"secretId", "userId", "email", "grantedBy", "expiresAt", "createdAt"}));
  return out;
}

Handler handleListGrants(std::shared_ptr<const DatabaseAPI> api) {
  return [api](Request& r, Response& w) {
    const Actor a = ActorFromRequest(r);
    auto s = loadSecret(*api, r, w, a);
    if (!s) return;
    // Managing is required even to look: someone the credential is shared with can use it but not
    // see the other users.
    if (!canManageSecret(a, *s))
      return httpserver::Error(
          w, "only the credential's owner or an admin can see who it is shared with", 403);
    auto out = grantsJSON(*api, r.ctx, s->ID);
    if (!out) return WriteActionError(w, api->log, out.error());
    httpserver::WriteJSON(w, 200, *out);
  };
}

// Creates the share or replaces the one the user has, then answers with the full new list. Without
// an expiresAt the share is stored with no end.
Handler handlePutGrant(std::shared_ptr<const DatabaseAPI> api) {
  return [api](Request& r, Response& w) {
    const Actor a = ActorFromRequest(r);
    auto s = loadSecret(*api, r, w, a);
    if (!s) return;
    if (!canManageSecret(a, *s))
      return httpserver::Error(w, "only the credential's owner or an admin can share it", 403);
    auto j = DecodeOptionalBody(r);
    std::optional<SysTime> expires;
    if (!j) return httpserver::Error(w, "invalid request body", 400);
    if (const auto* m = body::member(*j, "expiresAt")) {
      if (!m->is_string()) return httpserver::Error(w, "invalid request body", 400);
      auto t = ParseRFC3339(m->get<std::string>());
      if (!t) return httpserver::Error(w, "invalid request body", 400);
      expires = *t;
    }
    if (expires && *expires <= std::chrono::system_clock::now())
      return httpserver::Error(w, "expiresAt must be in the future", 400);
    const std::string userId(r.PathValue("userId"));
    auto user = api->st->GetUserByID(r.ctx, userId);
    if (!user) {
      if (user.error().Is(store::ErrNotFound)) return httpserver::Error(w, "user not found", 404);
      return WriteActionError(w, api->log, user.error());
    }
    // The owner has full rights already, so a grant would add nothing. A credential without an
    // owner skips this test.
    if (s->OwnerID && *s->OwnerID == user->ID)
      return httpserver::Error(w, "that user already owns this credential", 400);
    if (auto st = api->st->UpsertSecretGrant(r.ctx, s->ID, user->ID, a.ID, expires); !st)
      return WriteActionError(w, api->log, st.error());
    audit(*api, r.ctx, a, "secret.share", *s,
          "credential " + s->Name + " shared with " + user->Email,
          {{"userId", user->ID},
           {"expiresAt",
            expires ? nlohmann::json(FormatRFC3339(*expires)) : nlohmann::json(nullptr)}});
    auto out = grantsJSON(*api, r.ctx, s->ID);
    if (!out) return WriteActionError(w, api->log, out.error());
    httpserver::WriteJSON(w, 200, *out);
  };
}

// The user is not looked up, so a missing account does not stop the request here; that is also why
// the audit text names the ID and not the email.
Handler handleDeleteGrant(std::shared_ptr<const DatabaseAPI> api) {
  return [api](Request& r, Response& w) {
    const Actor a = ActorFromRequest(r);
    auto s = loadSecret(*api, r, w, a);
    if (!s) return;
    if (!canManageSecret(a, *s))
      return httpserver::Error(w, "only the credential's owner or an admin can stop sharing it",
                               403);
    const std::string userId(r.PathValue("userId"));
    if (auto st = api->st->DeleteSecretGrant(r.ctx, s->ID, userId); !st)
      return WriteActionError(w, api->log, st.error());
    audit(*api, r.ctx, a, "secret.unshare", *s,
          "credential " + s->Name + " no longer shared with user " + userId, {{"userId", userId}});
    w.status = 204;
  };
}

// Gives id and email and nothing else about a user, enough to choose the userId for a share. The
// handler keeps a reference to the store, not shared ownership, so the store must outlive it.
Handler handleUserDirectory(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto users = st.ListUsers(r.ctx);
    if (!users) return WriteActionError(w, log, users.error());
    OJ out = OJ::array();
    for (const auto& u : *users) out.push_back({{"id", u.ID}, {"email", u.Email}});
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace

// Registers factories, not handlers: each one builds its handler when called and holds a share in
// the API object. The names in braces must match the PathValue calls; "id" is the credential under
// /api/secrets and the database under /api/databases.
void AddCredentialRoutes(PatternHandlers& out, const std::shared_ptr<const DatabaseAPI>& a) {
  out["GET /api/databases/{id}/credentials"] = [a] { return handleListCredentials(a); };
  out["POST /api/databases/{id}/temporary-credentials"] = [a] { return handleCreateTemporary(a); };
  out["POST /api/secrets/{id}/reveal"] = [a] { return handleReveal(a); };
  out["POST /api/secrets/{id}/download"] = [a] { return handleDownload(a); };
  out["POST /api/secrets/{id}/rotate"] = [a] { return handleRotate(a); };
  out["POST /api/secrets/{id}/revoke"] = [a] { return handleRevoke(a); };
  out["GET /api/secrets/{id}/grants"] = [a] { return handleListGrants(a); };
  out["PUT /api/secrets/{id}/grants/{userId}"] = [a] { return handlePutGrant(a); };
  out["DELETE /api/secrets/{id}/grants/{userId}"] = [a] { return handleDeleteGrant(a); };
  out["GET /api/users/directory"] = [a] { return handleUserDirectory(*a->st, a->log); };
}

}  // namespace vl::api
