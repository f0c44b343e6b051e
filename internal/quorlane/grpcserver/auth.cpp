/*
 * Enrolls an agent by trading a one-time secret for a server id and a fresh credential, and later
 * checks that credential when a session presents it. Both paths hand the store SHA-256 digests,
 * never the plain secrets, and answer failures with a Refusal carrying a status number. With a
 * guard, enrollment first asks whether the peer's address may try, and afterwards reports a
 * client's failure back to it. The guard keeps its counts per address under one mutex, which also
 * bounds the warnings logged.
 */
#include "internal/quorlane/grpcserver/auth.h"

#include "internal/quorlane/store/store.h"
#include "internal/shared/text/ids.h"

namespace vl::grpcserver {

namespace {

// grpc::StatusCode numbers, kept here so this file needs no gRPC header.
constexpr int kInvalidArgument = 3;
constexpr int kUnauthenticated = 16;
constexpr int kInternal = 13;

// The unexpected value converts to an expected of any success type, so enrollment and
// authentication share this helper.
std::unexpected<Refusal> refuse(int code, std::string message) {
  return std::unexpected<Refusal>(Refusal{code, std::move(message)});
}

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

// Finds or creates the address's record, starting a new window if the old one is over. The caller
// must hold mu_, also while it uses the pointer, which leads into by_peer_. Null means the table
// is full and nothing could be dropped.
EnrollGuard::Entry* EnrollGuard::entry(const std::string& peer, Clock::time_point now) {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) {
    if (by_peer_.size() >= kMaxAddresses) {
      // Dropping a record whose window is over changes no answer of Allowed. One logged recently
      // stays, or its address could log again too early.
      std::erase_if(by_peer_, [&](const auto& e) {
        return now - e.second.window_start >= kWindow && now - e.second.logged >= kLogEvery;
      });
      if (by_peer_.size() >= kMaxAddresses) return nullptr;
    }
    it = by_peer_.emplace(peer, Entry{.window_start = now}).first;
  }
  Entry& e = it->second;
  if (now - e.window_start >= kWindow) {
    // Only the failure count restarts; unlogged carries over, so the next warning still includes
    // failures from earlier windows.
    e.window_start = now;
    e.failures = 0;
  }
  return &e;
}

// Changes nothing: an unknown address passes without getting a record, and an expired window
// passes before entry() has reset it.
bool EnrollGuard::Allowed(const std::string& peer, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return true;
  const Entry& e = it->second;
  return now - e.window_start >= kWindow || e.failures < kMaxFailures;
}

// Counts a failure and returns how many the caller should report in one warning, or 0 for none.
size_t EnrollGuard::Failed(const std::string& peer, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  if (now - second_ >= std::chrono::seconds(1)) {
    second_ = now;
    lines_in_second_ = 0;
  }
  Entry* e = entry(peer, now);
  size_t report = 1;
  if (e) {
    ++e->failures;
    ++e->unlogged;
    // After a warning, three failures within kLogEvery return 0 and raise unlogged to 3; the next
    // one after it reports 4.
    if (e->ever_logged && now - e->logged < kLogEvery) return 0;
    report = e->unlogged;
  }
  // Many addresses at once still make a bounded number of lines.
  if (lines_in_second_ >= kLinesPerSecond) return 0;
  // Reached only when a line is granted. A failure turned away by the per-second limit keeps its
  // unlogged count for a later line.
  ++lines_in_second_;
  if (e) {
    e->ever_logged = true;
    e->logged = now;
    e->unlogged = 0;
  }
  return report;
}

std::string PeerAddress(std::string_view p) {
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (!p.starts_with(scheme)) continue;
    p.remove_prefix(scheme.size());
    // An IPv6 host contains colons itself, so the bracket ends it, not the last colon. From
    // "[HOST]:PORT" this takes the close - 1 characters after the opening bracket.
    if (p.starts_with('[')) {
      auto close = p.find(']');
      return std::string(p.substr(1, close == std::string_view::npos ? p.npos : close - 1));
    }
    return std::string(p.substr(0, p.rfind(':')));
  }
  return std::string(p);
}

namespace {

constexpr int kResourceExhausted = 8;

std::expected<Enrolled, Refusal> enroll(const Context& ctx, store::Store& st,
                                        const log::Logger& log, const EnrollInput& in);

}  // namespace

std::expected<Enrolled, Refusal> Enroll(const Context& ctx, store::Store& st,
                                        const log::Logger& log, const EnrollInput& in,
                                        EnrollGuard* guard) {
  if (!guard) return enroll(ctx, st, log, in);
  auto now = EnrollGuard::Clock::now();
  // This refusal stands unless one of the branches below really tries to enroll, so a blocked
  // attempt without a usable token counts as a failure too.
  std::expected<Enrolled, Refusal> r =
      refuse(kResourceExhausted, "too many failed enrollments from this address; try again later");
  if (guard->Allowed(in.peer, now)) {
    r = enroll(ctx, st, log, in);
  } else if (!in.token.empty()) {
    // Only failures are limited: a good token from a flooded address still
    // enrolls, and finding that out is one index lookup.
    auto usable = st.EnrollmentTokenUsable(ctx, Sha256Hex(in.token));
    if (!usable) {
      log.Error("failed to look up enrollment token", {{"error", usable.error()}});
      return refuse(kInternal, "failed to validate enrollment token");
    }
    if (*usable) r = enroll(ctx, st, log, in);
  }
  // The database's own trouble is not the client's failure.
  if (r || r.error().code == kInternal) return r;
  if (size_t n = guard->Failed(in.peer, now)) {
    log.Warn("agent enrollment failed",
             {{"addr", in.peer}, {"error", r.error().message}, {"failures", n}});
  }
  return r;
}

namespace {

std::expected<Enrolled, Refusal> enroll(const Context& ctx, store::Store& st,
                                        const log::Logger& log, const EnrollInput& in) {
  if (in.token.empty()) return refuse(kInvalidArgument, "token is required");
  const std::string token_hash = Sha256Hex(in.token);
  // Made before the store is called, so a failure here leaves the enrollment token untouched.
  auto made = TryRandomHex(32);
  if (!made) return refuse(kInternal, "failed to generate agent credential");
  std::string credential = std::move(*made);

  auto id = st.EnrollServer(ctx, token_hash,
                            {.Hostname = in.hostname,
                             .OS = in.os,
                             .Arch = in.arch,
                             .AgentVersion = in.agent_version,
                             .AgentTokenHash = Sha256Hex(credential)});
  if (!id) {
    if (id.error().Is(store::ErrEnrollmentTokenInvalid))
      return refuse(kUnauthenticated, "enrollment token invalid or expired");
    if (id.error().Is(store::ErrEnrollServerNotPersisted)) {
      log.Error("failed to persist enrolled server", {{"error", id.error()}});
      return refuse(kInternal, "failed to persist server");
    }
    log.Error("failed to consume enrollment token", {{"error", id.error()}});
    return refuse(kInternal, "failed to validate enrollment token");
  }
  log.Info("agent enrolled", {{"server_id", *id},
                              {"hostname", in.hostname},
                              {"os", in.os},
                              {"arch", in.arch},
                              {"agent_version", in.agent_version}});
  // The plain credential leaves only here; the store got its digest and the log line omits it.
  return Enrolled{.server_id = std::move(*id), .credential = std::move(credential)};
}

}  // namespace

std::expected<std::string, Refusal> Authenticate(const Context& ctx, store::Store& st,
                                                 const SessionCredentials& creds) {
  if (!creds.authorization) return refuse(kUnauthenticated, "missing authorization metadata");
  const std::string& auth = *creds.authorization;
  // The "<=" also refuses a bare "Bearer " with nothing after it: the prefix is 7 characters, so
  // at least 8 are needed.
  if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0)
    return refuse(kUnauthenticated, "malformed authorization metadata");
  const std::string_view credential = std::string_view(auth).substr(kBearer.size());
  if (!creds.server_id) return refuse(kUnauthenticated, "missing x-server-id metadata");

  auto stored = st.GetAgentTokenHash(ctx, *creds.server_id);
  if (!stored) {
    if (stored.error().Is(store::ErrNotFound)) return refuse(kUnauthenticated, "unknown server");
    return refuse(kInternal, "failed to validate credential");
  }
  // Digests of equal length: the comparison's time tells nothing about the secret.
  if (!ConstantTimeEqual(Sha256Hex(credential), *stored))
    return refuse(kUnauthenticated, "invalid credential");
  // Until the digests matched, this id was only the client's claim.
  return *creds.server_id;
}

}  // namespace vl::grpcserver
