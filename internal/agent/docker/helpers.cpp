/*
 * Carries out the steps of working with a container, such as creating, starting, copying files,
 * running a command and removing, as HTTP requests to the engine. The id from a create call is
 * what the later steps take, escaped before it goes into a path. A command runs in stages:
 * attachExec yields an exec id and a connection, FrameDemuxer splits the bytes read from it into
 * streams, and finishedExec fetches the exit code. Transport errors and bad statuses are handed
 * back to the caller, except by removeContainerQuietly, which reports nothing.
 */
#include "internal/agent/docker/helpers.h"

#include <nlohmann/json.hpp>

#include "internal/shared/json/json.h"
#include "internal/shared/text/ids.h"

namespace vl::agent::docker {

using json = nlohmann::json;

namespace {

// Compact JSON for request bodies. Invalid UTF-8, which can arrive in names or command arguments,
// is replaced; with the library's default handler dump would throw.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Standard Base64 (with or without padding) to bytes; nullopt when malformed.
std::optional<std::string> decodeBase64(std::string_view in) {
  // Both alphabets are accepted, so '-' and '_' decode like '+' and '/'.
  auto val = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+' || ch == '-') return 62;
    if (ch == '/' || ch == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Six bits are added per character and a byte is taken out once eight are there. For "TWE=" the
  // first two characters give 12 bits, of which the top 8 are 'M' and 4 stay; 'E' brings them to
  // 10, which yields 'a'. The last 2 bits are padding and are dropped. Old bits shifted out of acc
  // do no harm, since at most 12 are pending.
  for (char ch : in) {
    if (ch == '=') break;
    int v = val(ch);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

namespace {

// POST /containers/create, under the given name when there is one.
Result<std::string> createNamed(const Context& ctx, Client& c, const json& body,
                                const std::string& name) {
  Request r;
  r.method = "POST";
  r.path = "/containers/create";
  // With no name in the query the engine makes one up.
  if (!name.empty()) r.query = {{"name", name}};
  r.body = dump(body);
  r.content_type = "application/json";
  auto resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  if (auto st = CheckStatus(*resp); !st) return Fail(st.error());
  auto doc = vl::json::Parse(resp->body);
  if (!doc) return Fail(doc.error());
  std::string id = doc->value("Id", "");
  // A success status without an id is treated as a failure, because no later step could address
  // the container.
  if (id.empty()) return Fail(Error("engine returned no container id"));
  return id;
}

}  // namespace

Result<std::string> createContainer(const Context& ctx, Client& c, const json& body) {
  return createNamed(ctx, c, body, "");
}

// With a change log the container gets a random name, and the log is told that name before the
// create request goes out. The order matters: a container can then not exist under a name the log
// has not heard of, and if the log refuses, nothing is created. Without a log the container stays
// unnamed.
Result<std::string> createHelperContainer(const Context& ctx, Client& c, const json& body,
                                          ChangeLog* changes) {
  if (!changes) return createContainer(ctx, c, body);
  auto hex = TryRandomHex(6);
  if (!hex) return Fail(hex.error());
  const std::string name = "vl-helper-" + *hex;
  if (auto st = changes->HelperCreating(name); !st) return Fail(st.error());
  return createNamed(ctx, c, body, name);
}

// Meant for cleanup, so it takes no context from the caller: a cancelled operation can still
// remove its container. The outcome is discarded, and force lets the engine remove a container
// that is still running.
void removeContainerQuietly(Client& c, const std::string& id) {
  Request r;
  r.method = "DELETE";
  r.path = "/containers/" + EscapePathSegment(id);
  r.query = {{"force", "1"}};
  // Bounded all the same: an engine that never answers must not hold the caller.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  (void)c.Do(ctx, r);
  cancel();
}

Status startContainer(const Context& ctx, Client& c, const std::string& id) {
  Request r;
  r.method = "POST";
  r.path = "/containers/" + EscapePathSegment(id) + "/start";
  auto resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  if (resp->status == 304) return Ok();  // already running
  return CheckStatus(*resp);
}

Result<PathStat> statPath(const Context& ctx, Client& c, const std::string& id,
                          const std::string& path) {
  Request r;
  r.method = "HEAD";
  r.path = "/containers/" + EscapePathSegment(id) + "/archive";
  r.query = {{"path", path}};
  auto resp = c.Do(ctx, r, 65536);
  if (!resp) return Fail(resp.error());
  // A HEAD response has no body to take a message from, so the text is put together here.
  // ErrNotFound is attached so that callers can test for the kind of error instead of the wording.
  if (resp->status == 404) {
    Error e(fmt::format("Error response from daemon: Could not find the file {} in container {}",
                        path, id));
    e.Also(ErrNotFound);
    return Fail(e);
  }
  if (auto st = CheckStatus(*resp); !st) return Fail(st.error());
  // The engine returns the file's details as Base64-encoded JSON in this header.
  auto raw = decodeBase64(resp->Header("X-Docker-Container-Path-Stat"));
  if (!raw) return Fail(Error("unable to decode container path stat header"));
  auto doc = vl::json::Parse(*raw);
  // The object check has to come before the lookups below, which throw on any other JSON type.
  if (!doc || !doc->is_object()) return Fail(Error("unable to decode container path stat header"));
  PathStat s;
  s.Name = doc->value("name", "");
  // A missing key reads as null here, so an absent or non-integer size or mode becomes 0.
  s.Size = (*doc)["size"].is_number_integer() ? (*doc)["size"].get<int64_t>() : 0;
  s.Mode = (*doc)["mode"].is_number_integer() ? (*doc)["mode"].get<uint32_t>() : 0;
  s.LinkTarget = doc->value("linkTarget", "");
  return s;
}

// On success the caller owns the open stream and reads the tar archive from it, so its size is not
// limited here.
Result<std::unique_ptr<BodyStream>> archiveOut(const Context& ctx, Client& c, const std::string& id,
                                               const std::string& path) {
  Request r;
  r.path = "/containers/" + EscapePathSegment(id) + "/archive";
  r.query = {{"path", path}};
  auto body = c.Open(ctx, r);
  if (!body) return Fail(body.error());
  // An error body is short, so at most 64 KiB of it is read and put into a plain Response;
  // CheckStatus then words the error as for the other calls. If that read fails, the status alone
  // decides.
  if ((*body)->Status() < 200 || (*body)->Status() > 299) {
    Response resp;
    resp.status = (*body)->Status();
    auto rest = (*body)->ReadAll(65536);
    resp.body = rest ? *rest : "";
    auto st = CheckStatus(resp);
    // CheckStatus may accept a status outside 200 to 299, but there is still no archive to return.
    return Fail(st ? Error("unexpected status") : st.error());
  }
  return std::move(*body);
}

Status archiveIn(const Context& ctx, Client& c, const std::string& id, const std::string& path,
                 bool noOverwriteDirNonDir, std::function<Result<size_t>(char*, size_t)> produce) {
  Request r;
  r.method = "PUT";
  r.path = "/containers/" + EscapePathSegment(id) + "/archive";
  r.query = {{"path", path}};
  if (noOverwriteDirNonDir) r.query.emplace_back("noOverwriteDirNonDir", "true");
  r.content_type = "application/x-tar";
  // The archive is pulled from the callback while the request is sent, so it need not be held in
  // memory as a whole.
  r.body_reader = std::move(produce);
  auto resp = c.Do(ctx, r, 65536);
  if (!resp) return Fail(resp.error());
  return CheckStatus(*resp);
}

Result<AttachedExec> attachExec(const Context& ctx, Client& c, const std::string& container,
                                const std::vector<std::string>& cmd, bool in, bool out, bool err) {
  Request cr;
  cr.method = "POST";
  cr.path = "/containers/" + EscapePathSegment(container) + "/exec";
  // Tty is false here and in the start request, which makes the engine send output in the framed
  // form that FrameDemuxer reads.
  cr.body = dump(json{{"Cmd", cmd},
                      {"Tty", false},
                      {"AttachStdin", in},
                      {"AttachStdout", out},
                      {"AttachStderr", err}});
  cr.content_type = "application/json";
  auto created = c.Do(ctx, cr);
  if (!created) return Fail(created.error());
  if (auto st = CheckStatus(*created); !st) return Fail(st.error());
  auto doc = vl::json::Parse(created->body);
  if (!doc) return Fail(doc.error());
  AttachedExec e;
  e.ID = doc->value("Id", "");
  Request sr;
  sr.method = "POST";
  sr.path = "/exec/" + EscapePathSegment(e.ID) + "/start";
  sr.body = dump(json{{"Detach", false}, {"Tty", false}});
  sr.content_type = "application/json";
  // The start request turns the HTTP connection into a raw two-way one, which carries the
  // command's input and output.
  auto conn = c.Upgrade(ctx, sr);
  if (!conn) return Fail(conn.error());
  e.Conn = std::move(*conn);
  return e;
}

Result<ExecState> inspectExec(const Context& ctx, Client& c, const std::string& id) {
  auto j = GetJSON(ctx, c, "/exec/" + EscapePathSegment(id) + "/json");
  if (!j) return Fail(j.error());
  ExecState s;
  s.Running = j->value("Running", false);
  const auto& code = (*j)["ExitCode"];
  // The exit code is null while the command runs and becomes 0 here, so it means something only
  // once Running is false.
  s.ExitCode = code.is_number_integer() ? code.get<int64_t>() : 0;
  const auto& pid = (*j)["Pid"];
  s.Pid = pid.is_number_integer() ? pid.get<int64_t>() : 0;
  const auto& ct = (*j)["ContainerID"];
  if (ct.is_string()) s.ContainerID = ct.get<std::string>();
  return s;
}

// The output can end shortly before the engine records the exit, hence the polling. After 250
// waits of 20 ms, about 5 seconds plus the requests, the last state is returned as it is, so
// callers must still look at Running.
Result<ExecState> finishedExec(const Context& ctx, Client& c, const std::string& id) {
  for (int i = 0;; ++i) {
    auto s = inspectExec(ctx, c, id);
    if (!s || !s->Running || i >= 250) return s;
    if (ctx.Wait(std::chrono::milliseconds(20))) return Fail(ctx.ErrOrCanceled());
  }
}

// Input may be cut anywhere, even inside a header, so header_, stream_ and left_ carry over from
// one call to the next. The sink may get one frame in several pieces.
Status FrameDemuxer::Feed(std::string_view data) {
  while (!data.empty()) {
    if (left_ == 0) {
      size_t need = 8 - header_.size();
      size_t k = std::min(need, data.size());
      header_.append(data.substr(0, k));
      data.remove_prefix(k);
      if (header_.size() < 8) return Ok();
      stream_ = static_cast<unsigned char>(header_[0]);
      // Bytes 4 to 7 hold the payload length, highest byte first: 0, 0, 1, 2 means 258 bytes. The
      // unsigned casts keep bytes above 127 from being sign-extended. A length of 0 leaves left_
      // at 0, so the next bytes are read as a new header and the sink is not called.
      left_ = (uint64_t(static_cast<unsigned char>(header_[4])) << 24) |
              (uint64_t(static_cast<unsigned char>(header_[5])) << 16) |
              (uint64_t(static_cast<unsigned char>(header_[6])) << 8) |
              uint64_t(static_cast<unsigned char>(header_[7]));
      header_.clear();
      continue;
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(left_, data.size()));
    if (auto st = sink_(stream_, data.substr(0, k)); !st) return st;
    left_ -= k;
    data.remove_prefix(k);
  }
  return Ok();
}

}  // namespace vl::agent::docker
