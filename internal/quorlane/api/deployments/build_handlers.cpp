// The build routes: a deployment's builds, one build with its log, cancel,
// push of a built image, and the live build log stream.
#include "internal/quorlane/api/deployments/build_handlers.h"
#include "internal/quorlane/api/core/engine_answers.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/api/core/agent_calls.h"
#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/deploy/build_bus.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/text/quote.h"

namespace vl::api {

namespace {

namespace v1 = agent::v1;

// The longest handlePushBuild waits for the agent's answer to a push. A wait that ends without a
// reply is answered with 504.
constexpr auto kPushTimeout = std::chrono::minutes(30);
// The gap between two Tick reads of a build's stored state, so a finish that no report announced
// is noticed after about this long.
constexpr auto kStreamPoll = std::chrono::seconds(5);

// Components of lower-case letters and digits with single ".", "_" or "-"
// between them, separated by "/" (matched by hand: no regex engine on
// outside input).
bool imagePath(std::string_view s) {
  // Compared by range rather than with std::isalnum, so upper-case letters fail and the locale
  // plays no part.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty()) return false;
  char prev = '/';  // the start acts as a separator
  for (char c : s) {
    if (alnum(c)) {
      prev = c;
      continue;
    }
    bool sep = c == '.' || c == '_' || c == '-' || c == '/';
    // A separator must directly follow a letter or digit. That refuses a leading one, since prev
    // starts as "/", and a doubled one: in "a__b" the second "_" finds prev already "_".
    if (!sep || !alnum(prev)) return false;
    prev = c;
  }
  // A trailing separator is only visible here: "a-" leaves prev at "-" and fails.
  return alnum(prev);
}

// The form of a URI scheme: a letter, then letters, digits, "+", "-" or ".". The casts matter
// because the <cctype> functions are undefined for negative char values.
bool schemeChars(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return false;
  return true;
}

// The host name of an authority "host[:port]" or "[v6][:port]"; nullopt when
// it cannot be parsed.
std::optional<std::string> hostName(std::string_view authority) {
  // Spaces and control characters are refused anywhere in the authority. Without the cast, bytes
  // above 0x7f could compare as negative and be taken for control characters.
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  std::string_view host = authority, port;
  // Colons inside brackets belong to the IPv6 address, so the port is looked for only after the
  // "]": "[::1]:5000" gives host "::1" and port "5000".
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // Split at the last colon: "reg.local:5000" gives host "reg.local" and port "5000".
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // A colon left in the host means an IPv6 address without brackets or a second port: "::1"
    // splits into ":" and "1" and is refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(host);
}

// Answers a failed build lookup: a plain 404 for an unknown id, and whatever WriteActionError
// makes of any other error. The caller must return afterwards, as the response is then written.
void writeBuildLookupError(Response& w, const log::Logger& log, const Error& e) {
  if (e.Is(store::ErrNotFound)) {
    httpserver::Error(w, "build not found", 404);
    return;
  }
  WriteActionError(w, log, e);
}

// Starts a stream message with the "type" member that tells the kinds apart: "build", "log" and
// "status".
OJson streamFrame(std::string_view type) {
  OJson f = OJson::object();
  f["type"] = type;
  return f;
}

// The whole stored build as one message: the first on every stream, and the last one before the
// close when a build finishes while watched.
std::string buildFrame(const store::ImageBuild& b) {
  auto f = streamFrame("build");
  f["build"] = nlohmann::json(b);
  return httpserver::EncodeJSON(f);
}

void closeBuildStream(httpserver::LiveStream& ws) {
  // 1000 is WebSocket's normal closure code. Apply uses Abort for a failed read instead, so this
  // close is sent only for a finished build.
  ws.Close(1000, "build finished");
}

// Like the other handlers here, it captures the engine by reference, so the engine must outlive
// the registered routes.
Handler handleListDeploymentBuilds(const engine::Deployer& engine) {
  return [&engine](Request& r, Response& w) {
    auto d = LoadDeploymentOr404(engine, r, w);
    if (!d) return;
    // At most 50 builds, so a deployment with a long history still gets a bounded answer.
    auto builds = engine.st().ListDeploymentBuilds(r.ctx, d->ID, 50);
    if (!builds) {
      WriteActionError(w, engine.log(), builds.error());
      return;
    }
    httpserver::WriteJSON(w, 200, nlohmann::json(*builds));
  };
}

Handler handleGetBuild(const engine::Deployer& engine) {
  return [&engine](Request& r, Response& w) {
    auto b = engine.st().GetImageBuild(r.ctx, r.PathValue("id"));
    if (!b) {
      writeBuildLookupError(w, engine.log(), b.error());
      return;
    }
    httpserver::WriteJSON(w, 200, nlohmann::json(*b));
  };
}

// The store decides the cancel. The stored status is changed first, and the agent and the open
// streams are told only once that has succeeded.
Handler handleCancelBuild(const engine::Deployer& engine) {
  return [&engine](Request& r, Response& w) {
    engine::Actor actor = ActorFromRequest(r);
    auto b = engine.st().GetImageBuild(r.ctx, r.PathValue("id"));
    if (!b) {
      writeBuildLookupError(w, engine.log(), b.error());
      return;
    }
    // The result tells whether the build was still open. It can finish between the lookup above
    // and this call, so the 409 rests on this answer and not on the status read earlier.
    auto changed =
        engine.st().FinishImageBuild(r.ctx, b->ID, "cancelled", "cancelled by " + actor.Email);
    if (!changed) {
      WriteActionError(w, engine.log(), changed.error());
      return;
    }
    if (!*changed) {
      WriteActionError(w, engine.log(), engine::NewActionError(409, "the build already finished"));
      return;
    }
    // The build is already stored as cancelled here, so a disconnected agent does not undo the
    // cancel or change the 204.
    deploy::StopStream(engine.dispatcher(), b->ServerID, b->ID);
    // Lets open streams of this build look at the stored state now instead of at their next tick.
    engine.builds().PublishWakeUp(b->ID);
    engine.Audit(r.ctx, actor, "build.cancel", "deployment", b->DeploymentID,
                 fmt::format("cancelled the image build for service {}", Quote(b->Service)),
                 nlohmann::json{{"buildId", b->ID}});
    w.status = 204;
  };
}

// Checks the body, the build, the registry and the target reference in that order, so a refused
// request never reaches the agent. Only a push the agent confirms is audited.
Handler handlePushBuild(const engine::Deployer& engine, link::Link& link) {
  return [&engine, &link](Request& r, Response& w) {
    std::string registry_id, repository;
    auto body = DecodeObject(r);
    bool ok = body && body::String(*body, "registryId", registry_id) &&
              body::String(*body, "repository", repository);
    // A body that is no object, a member of the wrong type and an empty member all get this one
    // answer.
    if (!ok || registry_id.empty() || repository.empty()) {
      httpserver::Error(w, "registryId and repository are required", 400);
      return;
    }
    auto b = engine.st().GetImageBuild(r.ctx, r.PathValue("id"));
    if (!b) {
      writeBuildLookupError(w, engine.log(), b.error());
      return;
    }
    // Covers builds still running as well as failed, cancelled and superseded ones.
    if (b->Status != "succeeded") {
      httpserver::Error(w, "only successful builds can be pushed", 409);
      return;
    }
    auto reg = engine.st().GetRegistry(r.ctx, registry_id);
    if (!reg) {
      if (reg.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "registry not found", 404);
        return;
      }
      WriteActionError(w, engine.log(), reg.error());
      return;
    }
    auto ref = RegistryPushRef(reg->URL, repository, b->ImageTag);
    if (!ref) {
      httpserver::Error(w, ref.error().Message(), 400);
      return;
    }
    // Addressed to the server the build is recorded on, with the build's own tag as the source to
    // push from.
    deploy::Command cmd(b->ServerID);
    auto* p = cmd.Payload(&v1::ControlMessage::mutable_push_image);
    p->set_source_tag(b->ImageTag);
    p->set_target_ref(*ref);
    p->mutable_auth()->set_username(reg->Username);
    p->mutable_auth()->set_password(reg->Password);
    // Waits on deploy::OutlivesRequest() rather than r.ctx, and holds this handler until the agent
    // answers or kPushTimeout passes.
    auto reply = deploy::SendAndAwait(deploy::OutlivesRequest(), link.dispatcher,
                                      link.image_op_waiter, std::move(cmd), kPushTimeout);
    // No answer from the agent gives 504; an answer that reports a failed push gives 502 below,
    // with the agent's own message.
    if (!reply) {
      httpserver::WriteJSON(w, 504, nlohmann::json{{"error", reply.error().Message()}});
      return;
    }
    if (!(*reply)->success()) {
      httpserver::WriteJSON(w, 502, nlohmann::json{{"error", (*reply)->error_message()}});
      return;
    }
    RecordAudit(r, engine.log(), engine.st(), "build.push", "deployment", b->DeploymentID,
                "pushed built image " + *ref,
                nlohmann::json{{"buildId", b->ID}, {"registryId", registry_id}});
    httpserver::WriteJSON(w, 200, nlohmann::json{{"imageRef", *ref}});
  };
}

// One build stream's state, on its strand. Log lines arrive on the bus; the
// build's stored state is read (on the handler pool) on every other report
// and every few seconds, so a finish the bus missed still ends the stream.
struct BuildWatch : std::enable_shared_from_this<BuildWatch> {
  // seq and status come from the build already sent as the stream's first message, so Drain and
  // Apply report only what is newer.
  BuildWatch(const engine::Deployer& e, std::string build, Subscription<deploy::BuildStatusPtr> s,
             int64_t seq, std::string status)
      : engine(e),
        id(std::move(build)),
        sub(std::move(s)),
        last_seq(seq),
        last_status(std::move(status)) {}

  using Stream = std::shared_ptr<httpserver::LiveStream>;

  // Takes every report waiting in the subscription, then returns; ws->Watch in handleBuildStream
  // calls it again for later ones.
  void Drain(const Stream& ws) {
    while (auto st = sub.TryNext()) {
      const auto& s = **st;
      // A report without log text is only a cue. Its own content is not forwarded; Check reads the
      // stored state instead.
      if (s.log().empty()) {
        Check(ws);
        continue;
      }
      // Drops lines the client already has. With last_seq at 3, a report numbered 3 is skipped,
      // while 4 is sent and becomes the new last_seq.
      if (s.log_seq() <= last_seq) continue;
      last_seq = s.log_seq();
      auto f = streamFrame("log");
      if (s.log_seq() != 0) f["seq"] = s.log_seq();
      f["text"] = s.log();
      ws->Send(httpserver::EncodeJSON(f));
    }
  }

  // Each run arms the next. The captured self and ws keep the watch and the stream alive in
  // between.
  void Tick(const Stream& ws) {
    ws->After(std::chrono::duration_cast<std::chrono::milliseconds>(kStreamPoll),
              [self = shared_from_this(), ws] {
                self->Check(ws);
                self->Tick(ws);
              });
  }

  // One read at a time; a report during it asks for one more.
  void Check(const Stream& ws) {
    // However many reports arrive during a read, they collapse into the single flag and cost one
    // further read.
    if (checking) {
      recheck = true;
      return;
    }
    checking = true;
    auto self = shared_from_this();
    // The store read runs off the strand, so this part touches only engine and id, which do not
    // change. The mutable members are left to the Post below.
    bool queued = ws->Offload([self, ws] {
      auto s = self->engine.st().GetImageBuildState(ws->ctx(), self->id);
      std::optional<store::ImageBuild> whole;
      // The full record with its log is loaded only for a finished build. If that second read
      // fails, whole stays empty and the stream closes without a last build message.
      if (s && store::IsFinalBuildStatus(s->Status)) {
        if (auto w = self->engine.st().GetImageBuild(ws->ctx(), self->id); w) whole = std::move(*w);
      }
      ws->Post([self, ws, s = std::move(s), whole = std::move(whole)] {
        self->checking = false;
        self->Apply(ws, s, whole);
        // The finished read may predate the report that set recheck, so the state is read once
        // more, unless Apply has just ended the stream.
        if (self->recheck && !ws->Ended()) {
          self->recheck = false;
          self->Check(ws);
        }
      });
    });
    // checking must be cleared here, or each later Check would return early and the finish would
    // go unseen.
    if (!queued) {
      // No handler to read the state now: the next tick tries again.
      checking = false;
    }
  }

  void Apply(const Stream& ws, const Result<store::BuildState>& s,
             const std::optional<store::ImageBuild>& whole) {
    // A failed read drops the connection without the normal close, which would tell the client
    // that the build had finished.
    if (!s) return ws->Abort();
    if (store::IsFinalBuildStatus(s->Status)) {
      if (whole) ws->Send(buildFrame(*whole));
      closeBuildStream(*ws);
      return;
    }
    // Polls that find the same status send nothing, even if the message differs.
    if (s->Status == last_status) return;
    last_status = s->Status;
    auto f = streamFrame("status");
    f["status"] = s->Status;
    if (!s->Message.empty()) f["message"] = s->Message;
    ws->Send(httpserver::EncodeJSON(f));
  }

  // Borrowed, unlike the members below, so it must outlive the watch.
  const engine::Deployer& engine;
  const std::string id;
  Subscription<deploy::BuildStatusPtr> sub;
  // The highest log number the client has, through the first message or a log message.
  int64_t last_seq;
  std::string last_status;
  // checking is set while a read is queued or running; recheck asks for another one after it. Both
  // are used on the strand only, so they need no lock.
  bool checking = false, recheck = false;
};

Handler handleBuildStream(const engine::Deployer& engine, const auth::Manager& m) {
  return [&engine, &m](Request& r, Response& w) {
    // The token comes in the query string, as a browser's WebSocket API cannot set request
    // headers. It is checked before the build is looked up.
    std::string token = r.QueryValue("token");
    if (token.empty()) {
      auth::WriteAuthError(w, auth::ErrInvalidToken);
      return;
    }
    if (auto c = auth::AuthenticateRequest(m, r, token); !c) {
      auth::WriteAuthError(w, c.error());
      return;
    }
    const std::string id(r.PathValue("id"));
    // Subscribed before the read, so no report falls between the two.
    auto sub = engine.builds().Subscribe(id);
    // Errors can be plain HTTP answers only up to OpenStream, so the build is loaded before the
    // upgrade.
    auto b = engine.st().GetImageBuild(r.ctx, id);
    if (!b) {
      if (b.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "build not found", 404);
        return;
      }
      engine.log().Error("failed to load build", {{"build_id", id}, {"error", b.error()}});
      InternalError(w);
      return;
    }
    auto opened = r.OpenStream();
    if (!opened) {
      engine.log().Warn("failed to upgrade build stream",
                        {{"build_id", id}, {"error", opened.error()}});
      return;
    }
    std::shared_ptr<httpserver::LiveStream> ws = std::move(*opened);
    // After the upgrade only a finished build gets a close frame of ours.
    ws->DropOnShutdown();
    ws->Send(buildFrame(*b));
    // A build that has already finished needs no watch: its record and the close are the whole
    // stream.
    if (store::IsFinalBuildStatus(b->Status)) {
      closeBuildStream(*ws);
      return;
    }
    auto watch = std::make_shared<BuildWatch>(engine, id, std::move(sub), b->LogSeq, b->Status);
    // Watches the subscription inside watch, as the local sub has been moved from. The callback
    // holds both ws and watch, which keeps the subscription alive.
    ws->Watch(watch->sub, [ws, watch] { watch->Drain(ws); });
    watch->Tick(ws);
  };
}

}  // namespace

Result<std::string> RegistryPushRef(std::string_view registry_url, std::string_view repository,
                                    std::string_view image_tag) {
  if (!imagePath(repository)) return Failf("repository must be a lowercase image path");
  // Split at the first colon, so image_tag must not carry a registry host with a port. A missing
  // colon and an empty tag, as in "app-web:", are both refused.
  auto colon = image_tag.find(':');
  if (colon == std::string_view::npos || colon + 1 == image_tag.size())
    return Failf("built image has no immutable tag");
  std::string_view tag = image_tag.substr(colon + 1);

  std::string url(registry_url);
  // A bare "reg.local" is given a scheme so that both forms parse alike. The scheme is only
  // checked and never becomes part of the reference.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  const Error bad("invalid configured registry URL");
  auto sep = url.find("://");
  std::string scheme = url.substr(0, sep);
  if (!schemeChars(scheme)) return Fail(bad);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "http") return Fail(bad);
  std::string_view rest = std::string_view(url).substr(sep + 3);
  // An image reference has no place for a query or fragment, so the URL is refused rather than
  // cut.
  if (rest.find_first_of("?#") != std::string_view::npos) return Fail(bad);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // Refuses "user:pw@host", as the authority is copied into the reference, which is also returned
  // to the caller and audited.
  if (authority.find('@') != std::string_view::npos) return Fail(bad);
  auto host = hostName(authority);
  if (!host || host->empty()) return Fail(bad);

  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With its outer slashes trimmed, the prefix must meet the same rule as the repository, so
  // "/Team" is refused and "///" counts as no prefix.
  if (!path.empty() && !imagePath(path)) return Failf("invalid registry repository prefix");
  std::string target =
      path.empty() ? std::string(repository) : fmt::format("{}/{}", path, repository);
  // "registry.example.com:5000/team" with repository "web" and tag "0123" gives
  // "registry.example.com:5000/team/web:0123".
  return fmt::format("{}/{}:{}", authority, target, tag);
}

PatternHandlers BuildImageRoutes(const Deps& d) {
  // Binds none of the routes unless the engine, the link and the auth manager are all present, so
  // the handlers can dereference them unchecked.
  if (!d.deployer || !d.link || !d.manager) return {};
  const engine::Deployer* engine = d.deployer;
  link::Link* link = d.link;
  const auth::Manager* manager = d.manager;
  return {
      {"GET /api/deployments/{id}/builds",
       [engine] { return handleListDeploymentBuilds(*engine); }},
      {"GET /api/builds/{id}", [engine] { return handleGetBuild(*engine); }},
      {"POST /api/builds/{id}/cancel", [engine] { return handleCancelBuild(*engine); }},
      {"POST /api/builds/{id}/push", [engine, link] { return handlePushBuild(*engine, *link); }},
      {"GET /api/builds/{id}/stream",
       [engine, manager] { return handleBuildStream(*engine, *manager); }},
  };
}

}  // namespace vl::api
