// Session, users, access settings and servers.

#include "app/core/api_internal.h"

namespace vl::app {

namespace {
// Ids are encoded one by one, before they are joined with the slashes of the path, so an id
// holding a space or a slash still fills a single segment: `c 1` goes out as `c%201`.
std::string segment(const std::string& id) {
  return encodePathSegment(id);
}
}  // namespace

// The token from a 200 answer goes to the caller only. Unlike changePassword, the handler does not
// touch the client's own `token`.
Pending<std::string> ApiClient::localSession() {
  return call<std::string>(
      {"POST", "/api/auth/local-session", {}, std::nullopt, Headers::None},
      [](const HttpReply& r) { return readTextMember(r, 200, serverErrorText, "token"); });
}

// Failures use the raw body, so `invalid email or password\n` keeps its line break in the error,
// while localSession's error text comes out trimmed.
Pending<std::string> ApiClient::login(const std::string& email, const std::string& password) {
  Json body = {{"email", email}, {"password", password}};
  return call<std::string>(
      {"POST", "/api/auth/login", {}, bodyText(body), Headers::JsonOnly},
      [](const HttpReply& r) { return readTextMember(r, 200, rawBody, "token"); });
}

Pending<AppUser> ApiClient::getMe() {
  return call<AppUser>({"GET", "/api/auth/me"},
                       [](const HttpReply& r) { return readRecord<AppUser>(r, 200, rawBody); });
}

// There are two forms of success: 204, and 200 with a JSON object that may carry a replacement
// token. The handler writes to the client through `this`, so the client has to exist until the
// reply has been read.
Pending<Nothing> ApiClient::changePassword(const std::string& currentPassword,
                                           const std::string& newPassword) {
  Json body = {{"currentPassword", currentPassword}, {"newPassword", newPassword}};
  Request req{"POST", "/api/auth/change-password", {}, bodyText(body)};
  req.checksTypedPassword = true;
  return call<Nothing>(std::move(req), [this](const HttpReply& r) -> ApiResult<Nothing> {
    // This must come before the JSON is read, because a 204 has no body to parse and would
    // otherwise end as an error.
    if (r.status == 204) return Nothing{};
    if (r.status != 200) return std::unexpected(rawBody(r));
    auto j = replyJson(r);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return std::unexpected(ApiError::decode("expected an object"));
    auto it = j->find("token");
    // A missing or null token still counts as success and leaves the current token in place. A
    // token of another type, such as `{"token":5}`, is a decode error and changes nothing either.
    if (it == j->end() || it->is_null()) return Nothing{};
    if (!it->is_string()) return std::unexpected(ApiError::decode("token: expected a string"));
    // The member is replaced before the callback runs, so a callback that uses this client already
    // works with the new token. The callback is optional, hence the check.
    token = it->get<std::string>();
    if (onTokenRenewed) onTokenRenewed(*token);
    return Nothing{};
  });
}

Pending<Json> ApiClient::getAccessSettings() {
  return call<Json>({"GET", "/api/settings/access"},
                    [](const HttpReply& r) { return readObject(r, 200, serverErrorText); });
}

Pending<Json> ApiClient::updateAccessSettings(const std::optional<std::string>& adminPassword,
                                              bool requireLocalLogin) {
  Json body = {{"requireLocalLogin", requireLocalLogin}};
  // Without a password the key is left out altogether. An empty string is still a value here and
  // is sent as `""`.
  if (adminPassword) body["password"] = *adminPassword;
  Request req{"PUT", "/api/settings/access", {}, bodyText(body)};
  // Set only when the body really carries a password; changing just `requireLocalLogin` goes out
  // unflagged. It has to happen before `req` is moved into the call.
  req.checksTypedPassword = adminPassword.has_value();
  return call<Json>(std::move(req),
                    [](const HttpReply& r) { return readObject(r, 200, serverErrorText); });
}

Pending<std::vector<AppUser>> ApiClient::listUsers() {
  return call<std::vector<AppUser>>(
      {"GET", "/api/users"}, [](const HttpReply& r) { return readList<AppUser>(r, 200, rawBody); });
}

// Success is 201 alone, and the created user in the answer is dropped, so a caller that wants to
// show it has to call listUsers again.
Pending<Nothing> ApiClient::createUser(const std::string& email, const std::string& password,
                                       const std::string& role) {
  Json body = {{"email", email}, {"password", password}, {"role", role}};
  return call<Nothing>({"POST", "/api/users", {}, bodyText(body)},
                       [](const HttpReply& r) { return readNothing(r, 201, rawBody); });
}

Pending<Nothing> ApiClient::updateUserRole(const std::string& userId, const std::string& role) {
  // The double braces matter: they make an object with one member, while a single pair of braces
  // would make the array `["role", ...]`.
  Json body = {{"role", role}};
  return call<Nothing>({"PATCH", "/api/users/" + segment(userId) + "/role", {}, bodyText(body)},
                       [](const HttpReply& r) { return readNothing(r, 204, rawBody); });
}

// Only 204 passes. An answer of 200 with `{}` is reported as an error with status 200.
Pending<Nothing> ApiClient::resetUserPassword(const std::string& userId,
                                              const std::string& password) {
  Json body = {{"password", password}};
  return call<Nothing>(
      {"POST", "/api/users/" + segment(userId) + "/reset-password", {}, bodyText(body)},
      [](const HttpReply& r) { return readNothing(r, 204, rawBody); });
}

Pending<Nothing> ApiClient::deleteUser(const std::string& userId) {
  return call<Nothing>({"DELETE", "/api/users/" + segment(userId)},
                       [](const HttpReply& r) { return readNothing(r, 204, rawBody); });
}

Pending<std::vector<Server>> ApiClient::listServers() {
  // Thousands of servers take the UI thread a frame or more to decode.
  return callAside<std::vector<Server>>({"GET", "/api/servers"}, [](const HttpReply& r) {
    // The reader captures nothing and works on the reply alone, so it needs no client state while
    // it decodes.
    return readList<Server>(r, 200, rawBody);
  });
}

Pending<ServerDetail> ApiClient::getServerDetail(const std::string& serverId) {
  return call<ServerDetail>({"GET", "/api/servers/" + segment(serverId)}, [](const HttpReply& r) {
    return readRecord<ServerDetail>(r, 200, rawBody);
  });
}

namespace {
// The trimmed body, or the JSON object's text `error` when there is one.
ApiError removeServerError(const HttpReply& r) {
  ApiError e = ApiError::api(r.status, "");
  std::string_view body = r.body;
  constexpr std::string_view ws = " \t\r\n\f\v";
  // A body that is empty or all whitespace gives npos, and the error text stays empty.
  auto b = body.find_first_not_of(ws);
  // For ` x\n` the first and last kept positions are both 1, so the length is 1 - 1 + 1 = 1 and
  // `x` remains.
  if (b != std::string_view::npos) e.error = body.substr(b, body.find_last_not_of(ws) - b + 1);
  auto j = parseBody(r.body);
  // The type checks come before the read, since get throws on a value that is not a string. With
  // `{"error":5}` the trimmed body from above therefore stands.
  if (j && j->is_object() && j->contains("error") && (*j)["error"].is_string())
    e.error = (*j)["error"].get<std::string>();
  return e;
}
}  // namespace

Pending<Nothing> ApiClient::removeServer(const std::string& serverId) {
  return call<Nothing>({"DELETE", "/api/servers/" + segment(serverId)},
                       [](const HttpReply& r) { return readNothing(r, 204, removeServerError); });
}

Pending<EnrollmentToken> ApiClient::createEnrollmentToken() {
  return call<EnrollmentToken>({"POST", "/api/servers/enroll-token"}, [](const HttpReply& r) {
    return readRecord<EnrollmentToken>(r, 200, rawBody);
  });
}

Pending<std::vector<MetricSample>> ApiClient::getServerMetrics(const std::string& serverId,
                                                               const std::string& since) {
  return call<std::vector<MetricSample>>(
      {"GET", "/api/servers/" + segment(serverId) + "/metrics", {{"since", since}}},
      [](const HttpReply& r) { return readList<MetricSample>(r, 200, rawBody); });
}

Pending<std::vector<ContainerResourceUsage>> ApiClient::getContainerMetrics(
    const std::string& serverId, const std::string& containerId) {
  return call<std::vector<ContainerResourceUsage>>(
      {"GET",
       "/api/servers/" + segment(serverId) + "/containers/" + segment(containerId) + "/metrics"},
      [](const HttpReply& r) { return readList<ContainerResourceUsage>(r, 200, rawBody); });
}

// Only builds the address; nothing is sent from here.
QUrl ApiClient::serverStreamUri(const std::string& serverId) const {
  return streamUri("/api/servers/" + segment(serverId) + "/stream");
}

}  // namespace vl::app
