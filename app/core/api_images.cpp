// Images, registries, the approved-image policy, networks and volumes.

#include <cctype>
#include <string_view>

#include "app/core/api_internal.h"

namespace vl::app {

namespace {

// An image id goes into its path as it is: a digest ("sha256:…") holds a
// colon, which a path segment may hold. Only what would end or split the
// segment (a slash, "?", "#", "%", blanks, bytes beyond ASCII) is encoded.
std::string imageSeg(const std::string& id) {
  // Together with letters and digits, these are the characters that the URI syntax allows
  // unescaped in a path segment.
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  // The byte must be unsigned: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes beyond ASCII.
  for (unsigned char c : id) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
      continue;
    }
    // Encodes one byte at a time, so the kept characters around it stay as they are: "a/b c?d"
    // becomes a%2Fb%20c%3Fd, while "sha256:abc" passes unchanged.
    out += encodePathSegment(std::string(1, static_cast<char>(c)));
  }
  return out;
}
// An empty text counts as not given, just like an absent one. The optional ids below go through
// this test, so an empty choice leaves the parameter out instead of sending it blank.
bool given(const std::optional<std::string>& v) {
  return v && !v->empty();
}
// Without a server the list is empty, and the request line then has no question mark either.
QueryParams serverQuery(const std::optional<std::string>& serverId) {
  if (given(serverId)) return {{"serverId", *serverId}};
  return {};
}
// Reader for calls whose body carries its own success flag. A reply with the flag is a value even
// when success is false, so callers have to check the flag as well as the result. The network and
// volume readers below work the same way and differ only in their type.
ApiResult<ImageOpResult> imageOp(const HttpReply& r) {
  return decodeOpResult<ImageOpResult>(r);
}
ApiResult<NetworkOpResult> networkOp(const HttpReply& r) {
  return decodeOpResult<NetworkOpResult>(r);
}
ApiResult<VolumeOpResult> volumeOp(const HttpReply& r) {
  return decodeOpResult<VolumeOpResult>(r);
}
// Common start of the calls on a single volume. Both parts are encoded here, so callers may append
// a fixed suffix such as "/clone" but must not pass in text that is already encoded: "my data/x"
// gives my%20data%2Fx.
std::string volumePath(const std::string& serverId, const std::string& name) {
  return "/api/servers/" + encodePathSegment(serverId) + "/volumes/" + encodePathSegment(name);
}
// Reads one flag by hand, since the reply is wanted as a plain bool and not as a record. The order
// of the checks matters: status first, so an error page is not parsed, then the shape, then the
// member.
ApiResult<bool> enabledMember(const HttpReply& r) {
  if (r.status != 200) return std::unexpected(rawBody(r));
  auto j = replyJson(r);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(ApiError::decode("expected an object"));
  auto it = j->find("enabled");
  // A missing or null member means off, so {} reads as false. This has to come before the type
  // check, which would turn null into a decode error.
  if (it == j->end() || it->is_null()) return false;
  // A value of another type, such as "true" in quotes or 1, is refused and not converted.
  if (!it->is_boolean()) return std::unexpected(ApiError::decode("enabled: expected a flag"));
  return it->get<bool>();
}

}  // namespace

// The calls below share this pattern: a request made of method, path, query and body, and a reader
// that turns the reply into a value or an error. The reader names the status that counts as
// success and the function that words the error for other replies. Here that is rawBody, so the
// server's text arrives untrimmed.
Pending<std::vector<ImageSummary>> ApiClient::listImages(
    const std::optional<std::string>& serverId) {
  return call<std::vector<ImageSummary>>(
      {"GET", "/api/images", serverQuery(serverId)},
      [](const HttpReply& r) { return readList<ImageSummary>(r, 200, rawBody); });
}

// The two ids are encoded differently on purpose: the server id as an ordinary segment, the image
// id with its colon kept. Errors show the "error" member if it is a text, otherwise the body.
Pending<ImageDetail> ApiClient::inspectImage(const std::string& serverId,
                                             const std::string& imageId) {
  return call<ImageDetail>(
      {"GET", "/api/servers/" + encodePathSegment(serverId) + "/images/" + imageSeg(imageId) + "/inspect"},
      [](const HttpReply& r) { return readRecord<ImageDetail>(r, 200, errorMemberOrBody); });
}

Pending<ImageUpdateStatus> ApiClient::imageUpdateAvailable(
    const std::string& imageId, const std::string& imageRef, const std::string& serverId,
    const std::optional<std::string>& registryId) {
  // Here the image id is a query value, so its colon is escaped (sha256%3Aabc), unlike in the
  // image paths. The optional registry goes last.
  QueryParams q{{"serverId", serverId}, {"imageId", imageId}, {"ref", imageRef}};
  if (given(registryId)) q.emplace_back("registryId", *registryId);
  return call<ImageUpdateStatus>(
      {"GET", "/api/images/newer", std::move(q)},
      [](const HttpReply& r) { return readRecord<ImageUpdateStatus>(r, 200, errorMemberOrBody); });
}

Pending<ImageOpResult> ApiClient::pullImage(const std::string& serverId,
                                            const std::string& imageRef,
                                            const std::optional<std::string>& registryId) {
  Json body = {{"imageRef", imageRef}};
  // The member is added only when there is a registry to name; the server does not get an empty
  // id.
  if (given(registryId)) body["registryId"] = *registryId;
  return call<ImageOpResult>(
      {"POST", "/api/servers/" + encodePathSegment(serverId) + "/images/pull", {}, bodyText(body)}, imageOp);
}

Pending<ImageOpResult> ApiClient::removeImage(const std::string& serverId,
                                              const std::string& imageId, bool force) {
  QueryParams q;
  // Sent only when set. A plain removal has no query at all, not force=false.
  if (force) q.emplace_back("force", "true");
  return call<ImageOpResult>(
      {"DELETE", "/api/servers/" + encodePathSegment(serverId) + "/images/" + imageSeg(imageId), q}, imageOp);
}

Pending<ImageOpResult> ApiClient::pruneImages(const std::string& serverId, bool all) {
  // Unlike force above, this flag is sent in both states, so the body is {"all":false} when it is
  // off.
  Json body = {{"all", all}};
  return call<ImageOpResult>(
      {"POST", "/api/servers/" + encodePathSegment(serverId) + "/images/prune", {}, bodyText(body)}, imageOp);
}

Pending<ScanResult> ApiClient::scanImage(const std::string& imageRef) {
  Json body = {{"imageRef", imageRef}};
  return call<ScanResult>({"POST", "/api/images/scan", {}, bodyText(body)}, [](const HttpReply& r) {
    return readRecord<ScanResult>(r, 200, errorMemberOrBody);
  });
}

// Looks up a stored scan, where scanImage above asks for a new one on the same path with POST. The
// result has three forms: a scan, an empty optional for none stored, or an error.
Pending<std::optional<ScanResult>> ApiClient::getImageScan(const std::string& imageRef) {
  return call<std::optional<ScanResult>>(
      {"GET", "/api/images/scan", {{"ref", imageRef}}},
      [](const HttpReply& r) -> ApiResult<std::optional<ScanResult>> {
        // Having no scan is an ordinary answer and not a failure. The test must come before
        // readRecord, which would report the 404 as an error.
        if (r.status == 404) return std::optional<ScanResult>();
        // Other failures keep the raw body, so {"error":"db"} is shown with its braces, while
        // scanImage would show only db.
        auto v = readRecord<ScanResult>(r, 200, rawBody);
        if (!v) return std::unexpected(v.error());
        // The record is wrapped again because the call promises an optional; the error was passed
        // on separately one line above.
        return std::optional<ScanResult>(std::move(*v));
      });
}

Pending<std::vector<Registry>> ApiClient::listRegistries() {
  return call<std::vector<Registry>>({"GET", "/api/registries"}, [](const HttpReply& r) {
    return readList<Registry>(r, 200, rawBody);
  });
}

// Four texts in a row, in the order name, password, url, username: swapped arguments would still
// compile, so check the order at each call.
Pending<Nothing> ApiClient::createRegistry(const std::string& name, const std::string& password,
                                           const std::string& url, const std::string& username) {
  // Empty credentials are sent as empty texts and not left out, unlike the optional ids elsewhere.
  Json body = {{"name", name}, {"url", url}, {"username", username}, {"password", password}};
  // Success is a 201. Whatever the body says, such as the new id, is not handed on; to learn it,
  // list the registries again.
  return call<Nothing>({"POST", "/api/registries", {}, bodyText(body)},
                       [](const HttpReply& r) { return readNothing(r, 201, rawBody); });
}

// Success for a deletion is a 204 without a body. The same holds for the approved images further
// down.
Pending<Nothing> ApiClient::deleteRegistry(const std::string& registryId) {
  return call<Nothing>({"DELETE", "/api/registries/" + encodePathSegment(registryId)},
                       [](const HttpReply& r) { return readNothing(r, 204, rawBody); });
}

Pending<std::vector<RegistrySearchResult>> ApiClient::searchRegistries(
    const std::string& query, const std::optional<std::string>& registryId) {
  // The search text is form-encoded, so "my app" goes out as my+app.
  QueryParams q = {{"query", query}};
  if (given(registryId)) q.emplace_back("registryId", *registryId);
  return call<std::vector<RegistrySearchResult>>(
      {"GET", "/api/registries/search", q},
      [](const HttpReply& r) { return readList<RegistrySearchResult>(r, 200, rawBody); });
}

Pending<std::vector<std::string>> ApiClient::listImageTags(
    const std::string& image, const std::optional<std::string>& registryId) {
  // The image name travels as a query value, so the slash in library/nginx is escaped and cannot
  // change the path.
  QueryParams q = {{"image", image}};
  if (given(registryId)) q.emplace_back("registryId", *registryId);
  return call<std::vector<std::string>>(
      {"GET", "/api/registries/tags", q},
      [](const HttpReply& r) -> ApiResult<std::vector<std::string>> {
        // Read by hand because the elements are plain texts and not records. The steps match
        // enabledMember: status, parsing, shape, then each element.
        if (r.status != 200) return std::unexpected(rawBody(r));
        auto j = replyJson(r);
        if (!j) return std::unexpected(j.error());
        if (!j->is_array()) return std::unexpected(ApiError::decode("expected an array"));
        std::vector<std::string> tags;
        for (auto& e : *j) {
          // One wrong element fails the whole list. For ["1",2] the caller gets a decode error and
          // not the single good tag.
          if (!e.is_string()) return std::unexpected(ApiError::decode("expected a text tag"));
          tags.push_back(e.get<std::string>());
        }
        return tags;
      });
}

Pending<std::vector<ApprovedImage>> ApiClient::listApprovedImages() {
  return call<std::vector<ApprovedImage>>({"GET", "/api/image-policies"}, [](const HttpReply& r) {
    return readList<ApprovedImage>(r, 200, rawBody);
  });
}

// The note is sent even when empty. As with registries, a 201 is success and its body is not used.
Pending<Nothing> ApiClient::createApprovedImage(const std::string& pattern,
                                                const std::string& note) {
  Json body = {{"pattern", pattern}, {"note", note}};
  return call<Nothing>({"POST", "/api/image-policies", {}, bodyText(body)},
                       [](const HttpReply& r) { return readNothing(r, 201, rawBody); });
}

Pending<Nothing> ApiClient::deleteApprovedImage(const std::string& approvedImageId) {
  return call<Nothing>({"DELETE", "/api/image-policies/" + encodePathSegment(approvedImageId)},
                       [](const HttpReply& r) { return readNothing(r, 204, rawBody); });
}

// A server that leaves the member out is read as having the policy switched off, see
// enabledMember.
Pending<bool> ApiClient::getImagePolicyEnabled() {
  return call<bool>({"GET", "/api/image-policies/settings"}, enabledMember);
}

// The reply is a bare 204, so it does not confirm the new state; reading it back takes
// getImagePolicyEnabled.
Pending<Nothing> ApiClient::setImagePolicyEnabled(bool enabled) {
  Json body = {{"enabled", enabled}};
  return call<Nothing>({"PATCH", "/api/image-policies/settings", {}, bodyText(body)},
                       [](const HttpReply& r) { return readNothing(r, 204, rawBody); });
}

Pending<std::vector<NetworkSummary>> ApiClient::listNetworks(
    const std::optional<std::string>& serverId) {
  return call<std::vector<NetworkSummary>>(
      {"GET", "/api/networks", serverQuery(serverId)},
      [](const HttpReply& r) { return readList<NetworkSummary>(r, 200, rawBody); });
}

// The name comes last here, after driver and flag, although it is the one member that is sent in
// every case.
Pending<NetworkOpResult> ApiClient::createNetwork(const std::string& serverId,
                                                  const std::string& driver, bool internal,
                                                  const std::string& name) {
  Json body = {{"name", name}};
  // Both settings are sent only when they differ from nothing: an empty driver and a false flag
  // leave just {"name":"front"}, so the choice of driver stays with the other side.
  if (!driver.empty()) body["driver"] = driver;
  if (internal) body["internal"] = true;
  return call<NetworkOpResult>(
      {"POST", "/api/servers/" + encodePathSegment(serverId) + "/networks", {}, bodyText(body)}, networkOp);
}

Pending<NetworkOpResult> ApiClient::removeNetwork(const std::string& serverId,
                                                  const std::string& networkId) {
  return call<NetworkOpResult>(
      {"DELETE", "/api/servers/" + encodePathSegment(serverId) + "/networks/" + encodePathSegment(networkId)}, networkOp);
}

// The network is named in the path and the container in the body. The disconnect call below
// differs only in its last path part.
Pending<NetworkOpResult> ApiClient::connectContainerToNetwork(const std::string& serverId,
                                                              const std::string& networkId,
                                                              const std::string& containerId) {
  Json body = {{"containerId", containerId}};
  return call<NetworkOpResult>(
      {"POST",
       "/api/servers/" + encodePathSegment(serverId) + "/networks/" + encodePathSegment(networkId) + "/connect",
       {},
       bodyText(body)},
      networkOp);
}

Pending<NetworkOpResult> ApiClient::disconnectContainerFromNetwork(const std::string& serverId,
                                                                   const std::string& networkId,
                                                                   const std::string& containerId) {
  Json body = {{"containerId", containerId}};
  return call<NetworkOpResult>(
      {"POST",
       "/api/servers/" + encodePathSegment(serverId) + "/networks/" + encodePathSegment(networkId) + "/disconnect",
       {},
       bodyText(body)},
      networkOp);
}

Pending<std::vector<VolumeSummary>> ApiClient::listVolumes(
    const std::optional<std::string>& serverId) {
  return call<std::vector<VolumeSummary>>(
      {"GET", "/api/volumes", serverQuery(serverId)},
      [](const HttpReply& r) { return readList<VolumeSummary>(r, 200, rawBody); });
}

Pending<VolumeOpResult> ApiClient::createVolume(const std::string& serverId,
                                                const std::string& driver,
                                                const std::string& name) {
  Json body = {{"name", name}};
  // As with networks, an empty driver is left out of the body.
  if (!driver.empty()) body["driver"] = driver;
  return call<VolumeOpResult>(
      {"POST", "/api/servers/" + encodePathSegment(serverId) + "/volumes", {}, bodyText(body)}, volumeOp);
}

// Reads and removes use the same path and differ in the method. The reply here is a single record,
// of the same type that listVolumes gives in a list.
Pending<VolumeSummary> ApiClient::inspectVolume(const std::string& serverId,
                                                const std::string& name) {
  return call<VolumeSummary>({"GET", volumePath(serverId, name)}, [](const HttpReply& r) {
    return readRecord<VolumeSummary>(r, 200, errorMemberOrBody);
  });
}

Pending<VolumeOpResult> ApiClient::removeVolume(const std::string& serverId,
                                                const std::string& name, bool force) {
  QueryParams q;
  // Same rule as for images: the parameter appears only for a forced removal.
  if (force) q.emplace_back("force", "true");
  return call<VolumeOpResult>({"DELETE", volumePath(serverId, name), q}, volumeOp);
}

// From here on the volume calls word their errors with serverErrorText, which trims plain text,
// joins an "errors" list and recognises a maintenance refusal. Moving one to rawBody would lose
// all three.
Pending<Nothing> ApiClient::cloneVolume(const std::string& serverId, const std::string& name,
                                        const std::string& target) {
  Json body = {{"target", target}};
  return call<Nothing>({"POST", volumePath(serverId, name) + "/clone", {}, bodyText(body)},
                       [](const HttpReply& r) { return readNothing(r, 201, serverErrorText); });
}

Pending<std::vector<VolumeFileEntry>> ApiClient::listVolumeFiles(const std::string& serverId,
                                                                 const std::string& name,
                                                                 const std::string& path) {
  // The path inside the volume is a query value, so its slashes are escaped ("/" becomes %2F) and
  // do not mix with the path of the request.
  return call<std::vector<VolumeFileEntry>>(
      {"GET", volumePath(serverId, name) + "/files", {{"path", path}}},
      [](const HttpReply& r) { return readList<VolumeFileEntry>(r, 200, serverErrorText); });
}

Pending<QByteArray> ApiClient::readVolumeFile(const std::string& serverId, const std::string& name,
                                              const std::string& path) {
  return call<QByteArray>({"GET", volumePath(serverId, name) + "/files/content", {{"path", path}}},
                          [](const HttpReply& r) -> ApiResult<QByteArray> {
                            if (r.status != 200) return std::unexpected(serverErrorText(r));
                            // The body is the file itself, so nothing is parsed and no decode
                            // error can arise here. The conversion goes by length and not up to a
                            // zero byte, so binary files come through whole.
                            return QByteArray::fromStdString(r.body);
                          });
}

Pending<Nothing> ApiClient::writeVolumeFile(const std::string& serverId, const std::string& name,
                                            const std::string& path, const QByteArray& bytes) {
  // The bytes go into the body as they are, without bodyText, because the content is a file and
  // not JSON. The string keeps zero bytes as well.
  Request req{
      "PUT", volumePath(serverId, name) + "/files/content", {{"path", path}}, bytes.toStdString()};
  // Names the content as raw bytes; the calls with a JSON body do not set this member. It must be
  // set before the request is moved into the call.
  req.contentType = "application/octet-stream";
  return call<Nothing>(std::move(req),
                       [](const HttpReply& r) { return readNothing(r, 204, serverErrorText); });
}

}  // namespace vl::app
