/*
 * Turns a build command into an image in the engine, with Run driving every step under one
 * deadline. Run first looks for an image it can reuse, by tag before cloning and by content key
 * after it, since that key needs the tree id of the checkout. Otherwise it builds from the scratch
 * checkout, either through the docker program's buildx or by streaming a tar to the engine's build
 * endpoint and reading its JSON messages back. Scope guards undo the work in reverse order, so the
 * tar thread has ended before the scratch tree is deleted.
 */
#include "internal/agent/build/build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <optional>
#include <thread>

#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/helpers.h"
#include "internal/agent/docker/images.h"
#include "internal/shared/json/json.h"
#include "internal/shared/process/process.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::build {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Zero and negative values mean the default of 30 minutes, and anything above 10800 seconds is cut
// to 3 hours. So 0 gives 30 minutes, 90 stays 90 seconds and 20000 becomes 3 hours.
std::chrono::seconds buildDeadline(int32_t t) {
  if (t <= 0) return std::chrono::minutes(30);
  if (t > 10800) return std::chrono::hours(3);
  return std::chrono::seconds(t);
}

// Smaller units are kept even when they are zero: 59 gives "59s", 60 gives "1m0s" and 3661 gives
// "1h1m1s".
std::string durationText(std::chrono::seconds d) {
  auto s = d.count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}

// Judges the paths as text only, before anything is cloned; Run resolves them against the real
// checkout later. The leading slash is tested on the path as given, the ".." on its cleaned form,
// where a name such as "..foo" is still allowed. Empty paths pass, because Run has defaults for
// them.
Status validate(const ::agent::v1::BuildImageCommand& c) {
  if (c.image_tag().empty()) return Fail(Error("no image tag given"));
  if (c.repo_url().empty()) return Fail(Error("no repository given"));
  for (const auto* f : {&c.context_path(), &c.dockerfile()}) {
    std::string r = cleanRel(*f);
    if ((!f->empty() && f->front() == '/') || r == ".." || r.starts_with("../"))
      return Failf("path {} must be relative and inside the repository", Quote(*f));
  }
  return Ok();
}

// SHA-256 over both values with a newline between them, as 64 hex digits. If either value is empty
// the key is empty too, which Run takes to mean no lookup by content and no label.
std::string contentKey(const std::string& settingsKey, const std::string& treeID) {
  if (settingsKey.empty() || treeID.empty()) return "";
  std::string in = settingsKey + "\n" + treeID;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Reads the stream to its end and passes each complete line to `handle`. The engine sends its
// success status before the build has run, so a failing step shows up only as an error message in
// this stream. If several messages carry an image id, the last one is returned.
vl::Result<std::string> readBuildOutput(docker::BodyStream& body, const LogWriter& log) {
  std::string pending, imageID;
  std::vector<char> heapBuf(65536);  // off the small thread stack
  char* const buf = heapBuf.data();
  auto handle = [&](const json& m) -> Status {
    std::string err = m.value("error", "");
    if (!err.empty() || m.contains("errorDetail")) {
      if (err.empty() && m["errorDetail"].is_object()) err = m["errorDetail"].value("message", "");
      log(err + "\n");
      // The log gets the message as it came, the returned error a trimmed copy. A blank message
      // must skip substr, which throws when its start is npos.
      auto b = err.find_first_not_of(" \t\r\n");
      auto e = err.find_last_not_of(" \t\r\n");
      return Failf("build failed: {}", b == std::string::npos ? "" : err.substr(b, e - b + 1));
    }
    std::string stream = m.value("stream", "");
    if (!stream.empty()) {
      log(stream);
      return Ok();
    }
    std::string status = m.value("status", "");
    if (!status.empty()) {
      // Messages that carry a progress bar are dropped, so a layer download doesn't flood the log;
      // the plain status lines around them are kept.
      if (m.value("progress", "").empty()) {
        std::string id = m.value("id", "");
        log(id.empty() ? status + "\n" : id + ": " + status + "\n");
      }
      return Ok();
    }
    if (m.contains("aux") && m["aux"].is_object() && m["aux"].contains("ID") &&
        m["aux"]["ID"].is_string() && !m["aux"]["ID"].get<std::string>().empty())
      imageID = m["aux"]["ID"].get<std::string>();
    return Ok();
  };
  for (;;) {
    auto n = body.Read(buf, heapBuf.size());
    if (!n) return Fail(Wrap(n.error(), "failed to read build output"));
    if (*n == 0) break;
    pending.append(buf, *n);
    // Complete lines are taken out after every read, so `pending` holds one unfinished line plus
    // the newest chunk of at most 64 KiB. The limit of 16 MiB therefore bounds a single message,
    // not the whole output.
    if (pending.size() > (16u << 20))
      return Fail(Error("failed to read build output: message too large"));
    // The engine writes one JSON document per line.
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto m = vl::json::Parse(line);
      if (!m || !m->is_object()) return Fail(Error("failed to read build output: invalid JSON"));
      if (auto st = handle(*m); !st) return Fail(st.error());
    }
  }
  // A last message without a newline still counts. If it doesn't parse, the stream was cut off in
  // the middle of a message.
  if (pending.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto m = vl::json::Parse(pending);
    if (!m || !m->is_object()) return Fail(Error("failed to read build output: unexpected EOF"));
    if (auto st = handle(*m); !st) return Fail(st.error());
  }
  return imageID;
}

std::string BuildFolder(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* t = std::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/vantorelwick-builds";
}

namespace {

// Why `dir` may not hold builds, or none. Checked on the folder itself, never
// through a link: another local account must not be able to point the agent at
// a folder of its choosing or swap a checkout between clone and archive.
std::optional<std::string> unsafeFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::geteuid())
    return fmt::format("it is owned by uid {}, not by the agent's user (uid {})", st.st_uid,
                       ::geteuid());
  // The sticky bit makes no difference here: 0700 and 0755 pass, while 0775 and 1777 are refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("it is writable by other users (mode {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

Error unsafeError(const std::string& dir, const std::string& why) {
  return Errorf(
      "failed to create build directory: {} can't be used: {} — builds need a folder owned by "
      "the agent's user that no other user can write (build_dir)",
      Quote(dir), why);
}

}  // namespace

Status PrepareBuildFolder(const std::string& dir) {
  const fs::path p(dir);
  std::error_code ec;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  if (ec) return Failf("failed to create build directory: {}", ec.message());
  // EEXIST is not a failure yet: whatever already has this name, be it a folder, a file or a link,
  // is judged by unsafeFolder next. Only this last folder gets mode 0700 and the check; its
  // parents are created with default permissions.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Failf("failed to create build directory: {}", std::strerror(errno));
  if (auto why = unsafeFolder(dir)) return Fail(unsafeError(dir, *why));
  return Ok();
}

// Goes by the "build-" prefix that Run gives its scratch trees and can't tell a live tree from a
// dead one, so it must not run while a build is using the folder.
vl::Result<int> RemoveLeftovers(const std::string& dir) {
  struct stat st {};
  // Only a missing folder counts as nothing to do. Any other lstat failure comes up again in
  // unsafeFolder and is returned as an error.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return 0;
  if (auto why = unsafeFolder(dir)) return Fail(unsafeError(dir, *why));
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("build-")) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);  // links inside are removed, not followed
    if (rec) return Failf("failed to remove {}: {}", it->path().string(), rec.message());
    ++n;
  }
  if (ec) return Fail(Error(ec.message()));
  return n;
}

namespace {

// Swaps the error of a failed step for a plain timeout message when the deadline is the cause. If
// the caller cancelled before the deadline, `e` is returned unchanged.
Error contextError(const Context& ctx, std::chrono::seconds deadline, const Error& e) {
  // The build's deadline passed, whether or not its timer has fired yet (a
  // step that reads the deadline itself can notice first on a busy machine).
  auto due = ctx.Deadline();
  bool passed = due && Clock::now() >= *due;
  if (auto ce = ctx.Err(); (ce && ce->Is(ErrDeadlineExceeded)) || passed)
    return Errorf("build timed out after {}", durationText(deadline));
  return e;
}

vl::Result<uint64_t> statvfsFree(const std::string& dir) {
  struct statvfs s {};
  if (::statvfs(dir.c_str(), &s) != 0) return Fail(Error(std::strerror(errno)));
  // f_bavail leaves out the blocks reserved for root, which f_bfree would include. The cast comes
  // before the multiplication so that the product is computed in 64 bits.
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

// A lookup that fails for whatever reason gives the same empty id as a missing image, so Run goes
// on to build.
std::string imageIDOf(const Context& ctx, docker::Client& c, const std::string& ref) {
  auto insp = docker::InspectImage(ctx, c, ref);
  return insp.Found ? insp.ID : "";
}

Status tagImage(const Context& ctx, docker::Client& c, const std::string& id,
                const std::string& ref) {
  std::string repo = ref, tag = "latest";
  // The last colon starts a tag only when no slash follows it; otherwise it belongs to a registry
  // port. "app:1.2" splits into "app" and "1.2", while "localhost:5000/app" stays whole and gets
  // "latest".
  auto colon = ref.rfind(':');
  if (colon != std::string::npos && ref.find('/', colon) == std::string::npos) {
    repo = ref.substr(0, colon);
    tag = ref.substr(colon + 1);
  }
  docker::Request r;
  r.method = "POST";
  r.path = "/images/" + docker::EscapePathSegment(id) + "/tag";
  r.query = {{"repo", repo}, {"tag", tag}};
  auto resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  return docker::CheckStatus(*resp);
}

// Asks the engine for images whose label holds this key and takes the first one listed. Errors
// come back as an empty id, since failing to find a reusable image must not fail the build.
std::string findBuiltImage(const Context& ctx, docker::Client& c, const std::string& key) {
  auto j = docker::GetJSON(
      ctx, c, "/images/json",
      {{"filters",
        vl::json::Dump(json{{"label", {std::string(docker::kLabelContentKey) + "=" + key}}})}});
  if (!j || !j->is_array() || j->empty()) return "";
  return (*j)[0].value("Id", "");
}

// A protobuf map has no defined iteration order; sorting gives the same command line for the same
// arguments.
std::vector<std::string> sortedKeys(const google::protobuf::Map<std::string, std::string>& m) {
  std::vector<std::string> k;
  for (const auto& [a, b] : m) k.push_back(a);
  std::sort(k.begin(), k.end());
  return k;
}

bool validArgName(const std::string& n) {
  if (n.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(n[0])) return false;
  return std::all_of(n.begin(), n.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Having the docker program isn't enough, as buildx is a plugin, so its version command has to
// succeed. The limit of 5 seconds keeps a hanging program from eating up the build's deadline.
bool buildxAvailable(const Context& ctx) {
  if (!LookPath("docker")) return false;
  auto [vctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
  ProcessOptions o;
  o.argv = {"docker", "buildx", "version"};
  auto r = RunProcess(vctx, o);
  cancel();
  return r && r->exit_code == 0;
}

}  // namespace

// `phase` may be empty, but `log` is called without a check and must be set. The deadline covers
// everything from the first image lookup to the final inspect.
vl::Result<Result> Run(const Context& parent, docker::Client& engine,
                       const ::agent::v1::BuildImageCommand& cmd, const std::string& runtime,
                       const std::string& buildDir, int64_t contextLimit, const PhaseFunc& phase,
                       const LogWriter& log, const Seams& seams) {
  if (auto st = validate(cmd); !st) return Fail(st.error());
  const auto deadline = buildDeadline(cmd.timeout_seconds());
  auto [ctx, cancel] = Context::WithTimeout(parent, deadline);
  ScopeExit cancelOnReturn(cancel);
  if (contextLimit <= 0) contextLimit = kDefaultContextLimit;
  const std::string& tag = cmd.image_tag();

  if (!cmd.no_cache()) {
    if (auto id = imageIDOf(ctx, engine, tag); !id.empty()) {
      log(
          fmt::format("Image {} already exists on this server (same commit and build settings) — "
                      "reusing it.\n",
                      tag));
      return Result{id, true};
    }
  }
  if (auto st = PrepareBuildFolder(buildDir); !st) return Fail(st.error());
  auto free = seams.freeSpace ? seams.freeSpace(buildDir) : statvfsFree(buildDir);
  // A failed measurement doesn't stop the build; only a known shortage does. The shift by 20
  // rounds down to whole MB, so one byte under the minimum reads as 1023.
  if (free && *free < kMinFreeSpace)
    return Failf("only {} MB of disk space free on this server — at least {} MB is needed to build",
                 *free >> 20, kMinFreeSpace >> 20);
  // mkdtemp: a fresh name and mode 0700, so nothing prepared in advance is reused.
  std::string scratch = buildDir + "/build-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on `scratch` holds the real folder name.
  if (::mkdtemp(scratch.data()) == nullptr)
    return Failf("failed to create build directory: {}", std::strerror(errno));
  ScopeExit removeScratch([scratch] {
    std::error_code e;
    fs::remove_all(scratch, e);
  });

  const std::string short7 = cmd.git_commit().substr(0, 7);
  if (phase)
    phase(::agent::v1::BUILD_PHASE_CLONING, fmt::format("cloning {} at {}", cmd.git_ref(), short7));
  log(fmt::format("Cloning {} ({} at {})\n", cmd.repo_url(), cmd.git_ref(), short7));
  const std::string src = scratch + "/src";
  auto commit = checkout(ctx, src, cmd.repo_url(), cmd.git_ref(), cmd.git_commit(),
                         cmd.git_username(), cmd.git_token());
  if (!commit) return Fail(contextError(ctx, deadline, commit.error()));
  const std::string ctxRel = cleanRel(cmd.context_path());
  auto ctxDir = resolveInside(src, ctxRel);
  if (!ctxDir) return Fail(Wrap(ctxDir.error(), "build context"));
  std::string dockerfile = cleanRel(cmd.dockerfile());
  // The dockerfile path counts from the build context, not from the repository root: with context
  // "app" and no dockerfile given, app/Dockerfile is used.
  if (dockerfile == ".") dockerfile = "Dockerfile";
  if (auto df = resolveInside(*ctxDir, dockerfile); !df)
    return Fail(Wrap(df.error(), "dockerfile"));

  std::map<std::string, std::string> labels(cmd.labels().begin(), cmd.labels().end());
  std::string key;
  if (!cmd.settings_key().empty()) {
    // If the tree id can't be read, the key stays empty and the build goes on without content
    // reuse.
    if (auto tree = contextTree(src, *commit, ctxRel)) key = contentKey(cmd.settings_key(), *tree);
  }
  if (!key.empty()) {
    if (!cmd.no_cache()) {
      // Reuse needs both the match and a successful tag; if tagging fails, the normal build below
      // still produces the image.
      if (auto id = findBuiltImage(ctx, engine, key);
          !id.empty() && tagImage(ctx, engine, id, tag)) {
        log(
            fmt::format("Nothing in the build context or build settings changed since an earlier "
                        "build — tagging that image as {} instead of rebuilding.\n",
                        tag));
        return Result{id, true};
      }
    }
    // Set even when no_cache skipped the lookup, so that later builds can find this image.
    labels[std::string(docker::kLabelContentKey)] = key;
  }
  if (phase) phase(::agent::v1::BUILD_PHASE_BUILDING, "building " + tag);
  log(fmt::format("Building {} from {} (dockerfile {})\n", tag, ctxRel, dockerfile));

  const bool buildx = runtime != "podman" && buildxAvailable(ctx);
  if (buildx) {
    auto discard = [](std::string_view) -> Status { return Ok(); };
    // buildx reads the context folder itself, so this archive is thrown away. It is written only
    // for its errors, such as a context above contextLimit, before the build starts.
    if (auto st = writeContextTar(discard, *ctxDir, dockerfile, commit->CommitTime, contextLimit);
        !st)
      return Fail(st.error());
    std::vector<std::string> argv = {"docker",
                                     "--host",
                                     engine.Host(),
                                     "buildx",
                                     "build",
                                     "--load",
                                     "--progress=plain",
                                     "--tag",
                                     tag,
                                     "--file",
                                     *ctxDir + "/" + dockerfile};
    if (!cmd.target().empty()) argv.insert(argv.end(), {"--target", cmd.target()});
    if (cmd.no_cache()) argv.push_back("--no-cache");
    ProcessOptions o;
    for (const auto& name : sortedKeys(cmd.build_args())) {
      if (!validArgName(name)) return Failf("invalid build argument name {}", Quote(name));
      // With a bare name, docker takes the value from its environment, which extra_env fills in,
      // so values stay out of the process list. The name check matters here: a name containing "="
      // would be read as a name with its value.
      argv.insert(argv.end(), {"--build-arg", name});
      o.extra_env.emplace_back(name, cmd.build_args().at(name));
    }
    for (const auto& [k, v] : labels) argv.insert(argv.end(), {"--label", k + "=" + v});
    argv.push_back(*ctxDir);
    o.argv = argv;
    o.cwd = scratch;
    // buildx writes its progress to stderr, which has to be merged for the line callback to see
    // it.
    o.merge_stderr = true;
    o.max_output = 0;
    o.on_stdout_line = [&](std::string_view line) { log(std::string(line) + "\n"); };
    auto r = RunProcess(ctx, o);
    Status st = !r ? Status(Fail(r.error())) : CheckExit(*r, "docker buildx build");
    if (!st) return Fail(contextError(ctx, deadline, Wrap(st.error(), "BuildKit build failed")));
    // A zero exit alone doesn't prove that --load put the image into this engine; the inspect
    // confirms it and supplies the id.
    auto insp = docker::InspectImage(ctx, engine, tag);
    if (!insp.Found)
      return Failf("BuildKit completed but image {} was not loaded into Docker: {}", tag,
                   insp.ErrorMessage);
    return Result{insp.ID, false};
  }

  log(runtime == "podman"
          ? "Building through Podman’s Docker-compatible API.\n"
          : "Buildx is unavailable on this server; using Docker's classic builder.\n");
  auto pipe = std::make_shared<docker::Pipe>();
  // The archive is produced on its own thread while engine.Open reads it from the pipe, so it
  // never has to be held in memory as a whole. An error from writeContextTar is handed to
  // CloseWrite, which tells a broken archive from a complete one.
  std::thread writer([pipe, dir = *ctxDir, dockerfile, t = commit->CommitTime, contextLimit] {
    auto st = writeContextTar([&](std::string_view d) { return pipe->Write(d); }, dir, dockerfile,
                              t, contextLimit);
    pipe->CloseWrite(st ? std::nullopt : std::optional<Error>(st.error()));
  });
  ScopeExit join([&writer, &pipe] {
    // The engine may stop reading early, for example when it refuses the build. The read end must
    // be closed before the join, or a writer waiting for room in the pipe would never finish.
    pipe->CloseRead();
    writer.join();
  });
  json args = json::object();
  for (const auto& [k, v] : cmd.build_args()) args[k] = v;
  docker::Request req;
  req.method = "POST";
  req.path = "/build";
  // "rm" and "forcerm" remove the intermediate containers, the latter after a failed build too.
  // Version 1 selects the classic builder.
  req.query = {{"t", tag},
               {"dockerfile", dockerfile},
               {"buildargs", vl::json::Dump(args)},
               {"labels", vl::json::Dump(json(labels))},
               {"rm", "1"},
               {"forcerm", "1"},
               {"version", "1"}};
  if (!cmd.target().empty()) req.query.emplace_back("target", cmd.target());
  if (cmd.no_cache()) req.query.emplace_back("nocache", "1");
  req.content_type = "application/x-tar";
  req.body_reader = [pipe](char* b, size_t n) { return pipe->Read(b, n); };
  auto body = engine.Open(ctx, req);
  if (!body)
    return Fail(contextError(ctx, deadline, Wrap(body.error(), "failed to start the build")));
  if ((*body)->Status() < 200 || (*body)->Status() > 299) {
    docker::Response resp;
    resp.status = (*body)->Status();
    // At most 64 KiB of the reply is read, enough for CheckStatus to extract the engine's message.
    // The fixed text covers a status outside 200 to 299 that CheckStatus accepts.
    auto rest = (*body)->ReadAll(65536);
    resp.body = rest ? *rest : "";
    auto st = docker::CheckStatus(resp);
    return Fail(contextError(
        ctx, deadline,
        Wrap(st ? Error("unexpected status") : st.error(), "failed to start the build")));
  }
  auto named = readBuildOutput(**body, log);
  body->reset();
  if (!named) return Fail(contextError(ctx, deadline, named.error()));
  auto insp = docker::InspectImage(ctx, engine, tag);
  if (insp.Found) return Result{insp.ID, false};
  // The image under the tag is preferred; the id named in the stream is the fallback when the
  // inspect doesn't find it.
  if (!named->empty()) return Result{*named, false};
  return Failf("the build finished but image {} wasn't found: {}", tag, insp.ErrorMessage);
}

}  // namespace vl::agent::build
