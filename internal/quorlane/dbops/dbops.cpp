/*
 * Changes passwords and temporary logins inside running database containers and keeps the vault in
 * step with them. Each operation first collects the administrator's credentials through Context,
 * asks the engine for a command, and lets Run execute it through the agent with the secrets masked
 * in what comes back. The database and the vault cannot change in one transaction, so the order of
 * the two steps matters, and a failed vault write is followed by an attempt to reverse the
 * database change. Rotations of one instance are serialised by a counted lock for each instance.
 */
#include "internal/quorlane/dbops/dbops.h"

#include <thread>

#include <fmt/format.h>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/agent_call.h"
#include "internal/quorlane/deploy/command_runner.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/fault/fault.h"
#include "internal/shared/pg/pg.h"
#include "internal/shared/text/ids.h"

namespace vl::dbops {
namespace {

// 33 characters: the lower-case letters and digits without "l", "0" and "1", which are easily
// mistaken for others.
constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyz23456789";
// Each vault write after the database changed gets this long.
constexpr std::chrono::seconds kVaultWriteTimeout{10};
// Giving the database its previous password back: the command's own time limit and a margin.
constexpr std::chrono::seconds kUndoTimeout{75};

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string CommandError::Message() const {
  auto out = trim(Output);
  if (out.empty()) return fmt::format("command exited with status {}", ExitCode);
  // Keeps the end of the output: of 620 bytes the first 120 are dropped.
  if (out.size() > 500) out = out.substr(out.size() - 500);
  return fmt::format("command exited with status {}: {}", ExitCode, out);
}

// The output ends up both in the message and in the attached detail, so it must be masked before
// it gets here. The message is built before ce is moved away.
Error NewCommandError(int64_t exit_code, std::string masked_output) {
  CommandError ce{exit_code, std::move(masked_output)};
  Error e(ce.Message());
  e.WithDetail(std::move(ce));
  return e;
}

const CommandError* AsCommandError(const Error& e) {
  return e.Detail<CommandError>();
}

Result<std::string> TemporaryUsername() {
  auto bytes = TryRandomBytes(64);
  if (!bytes) return Fail(bytes.error());
  std::string out = "tmp_";
  // Uniform: bytes at or above the largest multiple of 33 are skipped.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  // The limit is 256 - 25 = 231. Byte 230 gives 230 % 33 = 32, the last character, while 231 to
  // 255 are skipped because they would favour the first 25 characters. Ten accepted bytes after
  // "tmp_" make the 14 characters.
  for (unsigned char c : *bytes) {
    if (c >= kLimit) continue;
    out += kAlphabet[c % kAlphabet.size()];
    if (out.size() == 14) return out;
  }
  return TemporaryUsername();  // improbable: too many skipped bytes
}

// Only pointers to the store, vault, dispatcher and relay are kept, so those objects must outlive
// this one.
Ops::Ops(log::Logger log, store::Store& st, vault::Vault& vault, deploy::Dispatcher& dispatcher,
         deploy::StreamRelay<agent::v1::ExecOutputChunk>& relay,
         std::chrono::milliseconds retry_step)
    : log_(std::move(log)),
      st_(&st),
      vault_(&vault),
      dispatcher_(&dispatcher),
      relay_(&relay),
      retry_step_(retry_step) {}

// Callers must list in secrets every value that the command could echo. Exit status 0 returns the
// masked output; any other status becomes a CommandError with the masked output attached.
Result<std::string> Ops::Run(const vl::Context& ctx, const store::DatabaseInstance& inst,
                             const dbcatalog::Command& cmd,
                             const std::vector<std::string>& secrets) const {
  const std::string container = "vl-" + inst.DeploymentID + "-" + inst.PrimaryService;
  auto r = deploy::RunCommandWithInput(ctx, *dispatcher_, *relay_, inst.ServerID, container,
                                       kCommandTimeout, cmd.Argv, cmd.Input, kOutputLimit);
  if (!r) {
    // Passed on unchanged so that callers can still recognise it with Is. Other errors are rebuilt
    // from their masked text and lose their identity.
    if (r.error().Is(deploy::ErrAgentNotConnected)) return Fail(r.error());
    return Fail(Error(vault::Redact(r.error().Message(), secrets)));
  }
  if (r->ExitCode == 0) return vault::Redact(r->Output, secrets);
  std::string output = r->Output;
  // Standard error follows standard output, with a newline added only where one is needed to keep
  // the last and first lines apart.
  if (!r->Stderr.empty()) {
    if (!output.empty() && output.back() != '\n') output += '\n';
    output += r->Stderr;
  }
  return Fail(NewCommandError(r->ExitCode, vault::Redact(output, secrets)));
}

Result<dbcatalog::CommandContext> Ops::Context(const vl::Context& ctx,
                                               const store::DatabaseInstance& inst) const {
  dbcatalog::CommandContext c;
  c.Username = inst.AdminUsername;
  c.Database = inst.DatabaseName;
  // The administrator's password is required, whereas the token below is optional: if it is absent
  // or cannot be opened, Token just stays empty.
  if (!inst.AdminSecretID || inst.AdminSecretID->empty())
    return Failf("instance has no administrator credential");
  auto admin = vault_->Open(ctx, *inst.AdminSecretID);
  if (!admin) return Fail(admin.error());
  c.Password = std::move(admin->value);
  auto list = st_->ListSecretsForDatabase(ctx, inst.ID);
  if (!list) return Fail(list.error());
  for (const auto& s : *list) {
    // Only the first unrevoked token in the list is tried; the loop ends after it even if the
    // vault could not open it.
    if (s.Kind != "token" || s.RevokedAt) continue;
    if (auto t = vault_->Open(ctx, s.ID)) c.Token = std::move(t->value);
    break;
  }
  return c;
}

// Counts holders and waiters alike, so each call needs one matching releaseRotationLock. mu_
// guards the map only and is not held while a rotation runs.
std::shared_ptr<std::mutex> Ops::rotationLock(const std::string& id) const {
  std::lock_guard g(mu_);
  auto& slot = rotating_[id];
  if (!slot.first) slot.first = std::make_shared<std::mutex>();
  ++slot.second;
  return slot.first;
}

void Ops::releaseRotationLock(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = rotating_.find(id);
  // The entry goes only with its last user. Erased earlier, it would let a newcomer create a
  // second mutex and rotate alongside those still using the first.
  if (it != rotating_.end() && --it->second.second == 0) rotating_.erase(it);
}

namespace {

// Why the server's own database could not take a write, in words fit for an
// answer: a connection failure names the database's host and port, which
// stay in the log.
Error storeFailure(const Error& e, std::string_view prefix) {
  // SQLSTATE class 08 covers connection exceptions, and class 57 operator intervention, such as
  // 57P01 when the server is being shut down.
  const std::string state = pg::SqlState(e);
  const bool unreachable = e.Is(pg::ErrConnectFailed) || e.Is(pg::ErrConnectionBroken) ||
                           state.starts_with("08") || state.starts_with("57");
  if (!unreachable) return Wrap(e, prefix);
  Error out(fmt::format("{}: the server's database is not answering", prefix));
  out.Also(e);
  return out;
}

}  // namespace

// The string in the result is empty except in one case: the database took the new password, the
// vault did not, and the undo failed too. The caller then receives the only remaining copy.
RotationResult Ops::RotateInPlace(const vl::Context& ctx, const store::DatabaseInstance& inst,
                                  const dbcatalog::Engine& engine) const {
  // Two rotations at once would each read the password the other replaces.
  auto lock = rotationLock(inst.ID);
  // Declared before held, so it is destroyed after it: the mutex is unlocked first, and only then
  // is its use count lowered.
  struct Release {
    const Ops* ops;
    const std::string& id;
    ~Release() { ops->releaseRotationLock(id); }
  } release{this, inst.ID};
  std::unique_lock held(*lock, std::defer_lock);
  // Polls instead of blocking, since a blocked std::mutex could not notice that the caller's
  // context has ended.
  while (!held.try_lock()) {
    if (ctx.Wait(std::chrono::milliseconds(50))) return {Fail(*ctx.Err()), ""};
  }

  // Read only once the lock is held, so that it sees the password stored by a rotation that has
  // just finished.
  auto c = Context(ctx, inst);
  if (!c) return {Fail(c.error()), ""};
  auto pw = vault::GeneratePassword(kPasswordLength);
  if (!pw) return {Fail(pw.error()), ""};
  c->NewPassword = *pw;
  auto cmd = engine.RotateCommand(*c);
  if (!cmd) return {Fail(cmd.error()), ""};
  if (auto r = Run(ctx, inst, *cmd, {c->Password, c->NewPassword, c->Token}); !r)
    return {Fail(r.error()), ""};

  fault::Point("rotate-before-vault-write");
  // The database has changed: the vault must follow even when the caller is
  // gone, or it keeps a password the database no longer takes.
  Error last("vault write failed");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // A fresh context for each attempt gives each the full ten seconds. The pause grows with the
    // attempt: a step of 200 ms means 200, 400 and 600 ms, the last one before the undo begins.
    auto [wctx, cancel] = vl::Context::WithTimeout(deploy::OutlivesRequest(), kVaultWriteTimeout);
    auto s = vault_->Replace(wctx, *inst.AdminSecretID, *pw);
    cancel();
    if (s) return {Ok(), ""};
    last = s.error();
    std::this_thread::sleep_for(retry_step_ * attempt);
  }
  // The vault cannot take the new value: the database is given the stored one back, so the two
  // agree again and nothing depends on the one answer that would carry the new password.
  dbcatalog::CommandContext back = *c;
  // The roles are swapped: the database now accepts only the new password, so the undo logs in
  // with that and sets the old one.
  back.Password = *pw;
  back.NewPassword = c->Password;
  if (auto undo = engine.RotateCommand(back)) {
    auto [uctx, cancel] = vl::Context::WithTimeout(deploy::OutlivesRequest(), kUndoTimeout);
    auto undone = Run(uctx, inst, *undo, {c->Password, *pw, c->Token});
    cancel();
    if (undone) {
      log_.Warn("database password rotation undone: the new value could not be stored",
                {{"database_id", inst.ID}, {"error", last}});
      return {Fail(storeFailure(last,
                                "the new password could not be stored, so the database was given "
                                "its previous password back; nothing changed, try again")),
              ""};
    }
    log_.Error("failed to undo a database password rotation",
               {{"database_id", inst.ID}, {"error", undone.error()}});
  }
  log_.Error("database password rotated but the new value could not be stored",
             {{"database_id", inst.ID}, {"error", last}});
  return {Fail(storeFailure(last, "the database now uses a new password, but storing it failed")),
          *pw};
}

Result<std::string> Ops::CreateTemporaryUser(const vl::Context& ctx,
                                             const store::DatabaseInstance& inst,
                                             const dbcatalog::Engine& engine,
                                             std::string_view owner_id,
                                             std::chrono::nanoseconds lifetime) const {
  if (lifetime <= std::chrono::nanoseconds::zero() ||
      lifetime > std::chrono::hours(24 * kMaxTemporaryDays))
    return Failf("lifetime must be between 1 minute and {} days", kMaxTemporaryDays);
  auto c = Context(ctx, inst);
  if (!c) return Fail(c.error());
  auto user = TemporaryUsername();
  if (!user) return Fail(user.error());
  auto pw = vault::GeneratePassword(kPasswordLength);
  if (!pw) return Fail(pw.error());
  // Computed once, so the login in the database and its record in the vault carry the same expiry.
  auto expires = std::chrono::system_clock::now() +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime);
  auto cmd = engine.CreateTemporaryUserCommand(*c, *user, *pw, expires);
  if (!cmd) return Fail(cmd.error());
  if (auto r = Run(ctx, inst, *cmd, {c->Password, *pw}); !r) return Fail(r.error());
  auto id =
      vault_->Create(ctx, kTemporaryName, "temporary", *user, *pw, owner_id, inst.ID, expires);
  if (id) return *id;
  // The login exists but nothing records it: take it away again.
  if (auto drop = engine.DropTemporaryUserCommand(*c, *user)) {
    // Has its own time limit because the caller's context may be the very reason the vault write
    // failed. The outcome is ignored, and the caller gets the vault's error either way.
    auto [dctx, cancel] = vl::Context::WithTimeout(deploy::OutlivesRequest(), kCommandTimeout);
    (void)Run(dctx, inst, *drop, {c->Password});
    cancel();
  }
  return Fail(id.error());
}

// The login is dropped first and the secret revoked after. If the command fails, the secret stays
// unrevoked and the call can be repeated. The check on Kind keeps the administrator's credential
// from being dropped this way.
Status Ops::DropTemporaryUser(const vl::Context& ctx, const store::DatabaseInstance& inst,
                              const dbcatalog::Engine& engine, const store::Secret& cred) const {
  if (cred.Kind != "temporary") return Failf("only temporary credentials can be revoked");
  auto c = Context(ctx, inst);
  if (!c) return Fail(c.error());
  auto cmd = engine.DropTemporaryUserCommand(*c, cred.Username);
  if (!cmd) return Fail(cmd.error());
  if (auto r = Run(ctx, inst, *cmd, {c->Password}); !r) return Fail(r.error());
  return st_->RevokeSecret(ctx, cred.ID);
}

}  // namespace vl::dbops
