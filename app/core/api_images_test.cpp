// Image, registry, image policy, network and volume calls: one row per method
// against the scripted server.

#include <gtest/gtest.h>

#include "app/core/api_table_testing.h"

namespace vl::app {
namespace {

using namespace testing;

// The two answers every operation-result row gives.
template <class R>
Row opRow(const char* name, std::function<Pending<R>(ApiClient&)> f, std::string line,
          std::string body) {
  // Builds a row in the table's order: name, call, request line, headers, body, then two pairs of
  // scripted answer and expected text. The first answer is a 200 that says success is false, which
  // must arrive as a value. The second has no success flag, so it must arrive as an error with its
  // status.
  return {name,
          [f](ApiClient& c) {
            // The formatter sees only values. Its text appears after "ok:", so a refused operation
            // reads "ok:failed:agent says no": the call worked, the operation did not. An error is
            // printed by its own toString form instead.
            return outcome<R>(f(c), [](const R& r) {
              return std::string(r.success ? "success" : "failed:") + r.error.value_or("");
            });
          },
          std::move(line),
          Sent::Standard,
          std::move(body),
          {200, R"({"success":false,"error":"agent says no"})"},
          "ok:failed:agent says no",
          {409, R"({"error":"server not connected"})"},
          "ApiException(409): server not connected"};
}
using ImageOp = std::function<Pending<ImageOpResult>(ApiClient&)>;
using NetworkOp = std::function<Pending<NetworkOpResult>(ApiClient&)>;
using VolumeOp = std::function<Pending<VolumeOpResult>(ApiClient&)>;

// Formatter for flags, used directly by the policy row and through a lambda by the image update
// row.
std::string yesNo(const bool& b) {
  return b ? "yes" : "no";
}
// Shows the critical count and the number of listed findings, so "1/0" is one critical with an
// empty list. "none" stands for an empty optional, which keeps "nothing stored" apart from a scan
// that found nothing.
std::string scan(const std::optional<ScanResult>& s) {
  return s ? std::to_string(s->criticalCount) + "/" + std::to_string(s->vulnerabilities.size())
           : "none";
}
// The comma is put before an element once there is text, so the list ends without one: "1.25" and
// "latest" give 1.25,latest.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Each row plays its call twice, against an answer that should succeed and one that should fail.
// The failing one also shows which error form the method uses: a newline kept at the end means the
// raw body, a trimmed text means serverErrorText.
std::vector<Row> rows() {
  const std::string img = "sha256:abc";
  return {
      {"listImages without server",
       [](ApiClient& a) {
         // An empty text and not an absent value: the server parameter must be dropped for both.
         // The network list below covers the absent one.
         return outcome<std::vector<ImageSummary>>(a.listImages(std::string()),
                                                   count<ImageSummary>);
       },
       "GET /api/images HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {400, "invalid serverId\n", "text/plain"},
       "ApiException(400): invalid serverId\n"},
      {"listImages of a server",
       [](ApiClient& a) {
         // The counterpart with a server given, where the parameter has to appear.
         return outcome<std::vector<ImageSummary>>(a.listImages("s1"), count<ImageSummary>);
       },
       "GET /api/images?serverId=s1 HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {404, "server not found\n", "text/plain"},
       "ApiException(404): server not found\n"},
      {"inspectImage",
       [](ApiClient& a) {
         // The colon of the digest must reach the server unescaped in the path. The formatter
         // prints one member, which shows that the record was really decoded.
         return outcome<ImageDetail>(a.inspectImage("s1", "sha256:abc"),
                                     [](auto& d) { return d.os; });
       },
       "GET /api/servers/s1/images/sha256:abc/inspect HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"id":"sha256:abc","os":"linux"})"},
       "ok:linux",
       {404, R"({"error":"no such image"})"},
       "ApiException(404): no such image"},
      // What would leave the image's path segment is still encoded.
      {"inspectImage of an id that is no digest",
       [](ApiClient& a) {
         // Slash, blank and question mark would split or end the segment, so the three are
         // escaped: a%2Fb%20c%3Fd. The blank is %20 here and not the plus of a query.
         return outcome<ImageDetail>(a.inspectImage("s1", "a/b c?d"), [](auto& d) { return d.os; });
       },
       "GET /api/servers/s1/images/a%2Fb%20c%3Fd/inspect HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"id":"x","os":"linux"})"},
       "ok:linux",
       {404, R"({"error":"no such image"})"},
       "ApiException(404): no such image"},
      {"imageUpdateAvailable",
       [](ApiClient& a) {
         // Called without a registry, so the query ends after ref. The same digest that keeps its
         // colon in a path has it escaped here, as does the tag in nginx:1.25.
         return outcome<ImageUpdateStatus>(a.imageUpdateAvailable("sha256:abc", "nginx:1.25", "s1"),
                                           [](auto& s) { return yesNo(s.upToDate); });
       },
       "GET /api/images/newer?serverId=s1&imageId=sha256%3Aabc&ref=nginx%3A1.25 HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"upToDate":false})"},
       "ok:no",
       {502, "failed to resolve remote digest: timeout\n", "text/plain"},
       "ApiException(502): failed to resolve remote digest: timeout\n"},
      opRow<ImageOpResult>("pullImage without registry",
                           ImageOp([](ApiClient& a) { return a.pullImage("s1", "nginx", ""); }),
                           "POST /api/servers/s1/images/pull HTTP/1.1", R"({"imageRef":"nginx"})"),
      opRow<ImageOpResult>("pullImage from a registry", ImageOp([](ApiClient& a) {
                             // With a registry the body gains a second member. The row before
                             // passes an empty registry and expects it to be missing.
                             return a.pullImage("s1", "r.example/app:1", "reg1");
                           }),
                           "POST /api/servers/s1/images/pull HTTP/1.1",
                           R"({"imageRef":"r.example/app:1","registryId":"reg1"})"),
      opRow<ImageOpResult>("removeImage", ImageOp([](ApiClient& a) {
                             // Not forced, so the expected request line has no query. The next row
                             // turns the flag on and expects force=true.
                             return a.removeImage("s1", "sha256:abc", false);
                           }),
                           "DELETE /api/servers/s1/images/sha256:abc HTTP/1.1", ""),
      opRow<ImageOpResult>("removeImage forced", ImageOp([](ApiClient& a) {
                             return a.removeImage("s1", "sha256:abc", true);
                           }),
                           "DELETE /api/servers/s1/images/sha256:abc?force=true HTTP/1.1", ""),
      opRow<ImageOpResult>("pruneImages",
                           ImageOp([](ApiClient& a) { return a.pruneImages("s1", true); }),
                           "POST /api/servers/s1/images/prune HTTP/1.1", R"({"all":true})"),
      {"scanImage",
       [](ApiClient& a) {
         // A scan started by hand reports errors by their "error" member, so the 502 reads just
         // "scanner failed". The record is turned into an optional on its way into the formatter.
         return outcome<ScanResult>(a.scanImage("nginx:1"), [](auto& s) { return scan(s); });
       },
       "POST /api/images/scan HTTP/1.1",
       Sent::Standard,
       R"({"imageRef":"nginx:1"})",
       {200, R"({"criticalCount":1,"vulnerabilities":[]})"},
       "ok:1/0",
       {502, R"({"error":"scanner failed"})"},
       "ApiException(502): scanner failed"},
      {"getImageScan stored",
       [](ApiClient& a) {
         // This reply has members that the formatter does not show and no list of findings, which
         // must read as an empty list and give 2/0. The 500 keeps its JSON whole, because this
         // call uses the raw body. The row after it scripts a 404 as the good answer and expects
         // "none".
         return outcome<std::optional<ScanResult>>(a.getImageScan("nginx:1"), scan);
       },
       "GET /api/images/scan?ref=nginx%3A1 HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"criticalCount":2,"highCount":0,"rawResult":{"Results":[1]}})"},
       "ok:2/0",
       {500, R"({"error":"db"})"},
       R"(ApiException(500): {"error":"db"})"},
      {"getImageScan none",
       [](ApiClient& a) { return outcome<std::optional<ScanResult>>(a.getImageScan("x"), scan); },
       "GET /api/images/scan?ref=x HTTP/1.1",
       Sent::Standard,
       "",
       {404, "no scan recorded for this image\n", "text/plain"},
       "ok:none",
       {403, "forbidden\n", "text/plain"},
       "ApiException(403): forbidden\n"},
      {"listRegistries",
       [](ApiClient& a) {
         // An empty list is enough for the list rows: they check the request and the error form,
         // and the decoding of single records is not exercised here.
         return outcome<std::vector<Registry>>(a.listRegistries(), count<Registry>);
       },
       "GET /api/registries HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {403, "forbidden\n", "text/plain"},
       "ApiException(403): forbidden\n"},
      {"createRegistry with empty credentials",
       [](ApiClient& a) {
         // The arguments are name, password, url and username, so the two empty texts are the
         // password and the user name. Both must still appear in the body. The 201 answer has an
         // id, which the call does not hand on.
         return outcome<Nothing>(a.createRegistry("hub", "", "https://r.example", ""), nothing);
       },
       "POST /api/registries HTTP/1.1",
       Sent::Standard,
       R"({"name":"hub","url":"https://r.example","username":"","password":""})",
       {201, R"({"id":"reg1"})"},
       "ok:",
       {400, "name is required\n", "text/plain"},
       "ApiException(400): name is required\n"},
      {"deleteRegistry",
       [](ApiClient& a) { return outcome<Nothing>(a.deleteRegistry("reg1"), nothing); },
       "DELETE /api/registries/reg1 HTTP/1.1",
       Sent::Standard,
       "",
       {204, ""},
       "ok:",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found\n"},
      {"searchRegistries",
       [](ApiClient& a) {
         // Covers two things at once: the blank in the search text becomes a plus, and the
         // registry follows after it.
         return outcome<std::vector<RegistrySearchResult>>(a.searchRegistries("my app", "reg1"),
                                                           count<RegistrySearchResult>);
       },
       "GET /api/registries/search?query=my+app&registryId=reg1 HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {502, "upstream\n", "text/plain"},
       "ApiException(502): upstream\n"},
      {"listImageTags",
       [](ApiClient& a) {
         // The slash in the image name must be escaped, or the query would depend on how the
         // server reads it. With no registry the query holds the image alone.
         return outcome<std::vector<std::string>>(a.listImageTags("library/nginx", std::nullopt),
                                                  joined);
       },
       "GET /api/registries/tags?image=library%2Fnginx HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"(["1.25","latest"])"},
       "ok:1.25,latest",
       {404, "no such image\n", "text/plain"},
       "ApiException(404): no such image\n"},
      {"listApprovedImages",
       [](ApiClient& a) {
         // Policies use the raw body for errors, so the expected text keeps the newline.
         return outcome<std::vector<ApprovedImage>>(a.listApprovedImages(), count<ApprovedImage>);
       },
       "GET /api/image-policies HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {403, "forbidden\n", "text/plain"},
       "ApiException(403): forbidden\n"},
      {"createApprovedImage",
       [](ApiClient& a) {
         // A 409 here is a plain conflict with a text body, so its wording is passed on as it is,
         // newline included.
         return outcome<Nothing>(a.createApprovedImage("nginx:*", "web"), nothing);
       },
       "POST /api/image-policies HTTP/1.1",
       Sent::Standard,
       R"({"pattern":"nginx:*","note":"web"})",
       {201, "{}"},
       "ok:",
       {409, "pattern exists\n", "text/plain"},
       "ApiException(409): pattern exists\n"},
      {"deleteApprovedImage",
       [](ApiClient& a) { return outcome<Nothing>(a.deleteApprovedImage("p1"), nothing); },
       "DELETE /api/image-policies/p1 HTTP/1.1",
       Sent::Standard,
       "",
       {204, ""},
       "ok:",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found\n"},
      {"getImagePolicyEnabled",
       [](ApiClient& a) { return outcome<bool>(a.getImagePolicyEnabled(), yesNo); },
       "GET /api/image-policies/settings HTTP/1.1",
       Sent::Standard,
       "",
       {200, "{}"},
       "ok:no",
       {500, "x\n", "text/plain"},
       "ApiException(500): x\n"},
      {"setImagePolicyEnabled",
       [](ApiClient& a) { return outcome<Nothing>(a.setImagePolicyEnabled(true), nothing); },
       "PATCH /api/image-policies/settings HTTP/1.1",
       Sent::Standard,
       R"({"enabled":true})",
       {204, ""},
       "ok:",
       {403, "forbidden\n", "text/plain"},
       "ApiException(403): forbidden\n"},
      {"listNetworks",
       [](ApiClient& a) {
         // An absent server, where the image row used an empty one; both must leave the query out.
         return outcome<std::vector<NetworkSummary>>(a.listNetworks(std::nullopt),
                                                     count<NetworkSummary>);
       },
       "GET /api/networks HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, "x\n", "text/plain"},
       "ApiException(500): x\n"},
      opRow<NetworkOpResult>("createNetwork plain", NetworkOp([](ApiClient& a) {
                               // Empty driver and false flag: neither may show up in the body,
                               // which holds only the name.
                               return a.createNetwork("s1", "", false, "front");
                             }),
                             "POST /api/servers/s1/networks HTTP/1.1", R"({"name":"front"})"),
      opRow<NetworkOpResult>("createNetwork macvlan internal", NetworkOp([](ApiClient& a) {
                               // The opposite case, with both settings present. Together the two
                               // rows pin down when a member is sent.
                               return a.createNetwork("s1", "macvlan", true, "back");
                             }),
                             "POST /api/servers/s1/networks HTTP/1.1",
                             R"({"name":"back","driver":"macvlan","internal":true})"),
      opRow<NetworkOpResult>("removeNetwork",
                             NetworkOp([](ApiClient& a) { return a.removeNetwork("s1", "n1"); }),
                             "DELETE /api/servers/s1/networks/n1 HTTP/1.1", ""),
      opRow<NetworkOpResult>(
          "connectContainerToNetwork",
          NetworkOp([](ApiClient& a) { return a.connectContainerToNetwork("s1", "n1", "c1"); }),
          "POST /api/servers/s1/networks/n1/connect HTTP/1.1", R"({"containerId":"c1"})"),
      opRow<NetworkOpResult>("disconnectContainerFromNetwork", NetworkOp([](ApiClient& a) {
                               // Same body as the connect row above; only the last part of the
                               // path tells the two operations apart.
                               return a.disconnectContainerFromNetwork("s1", "n1", "c1");
                             }),
                             "POST /api/servers/s1/networks/n1/disconnect HTTP/1.1",
                             R"({"containerId":"c1"})"),
      {"listVolumes",
       [](ApiClient& a) {
         // Given as a plain text, which converts to the optional that the method takes.
         return outcome<std::vector<VolumeSummary>>(a.listVolumes("s1"), count<VolumeSummary>);
       },
       "GET /api/volumes?serverId=s1 HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, "x\n", "text/plain"},
       "ApiException(500): x\n"},
      opRow<VolumeOpResult>("createVolume",
                            VolumeOp([](ApiClient& a) { return a.createVolume("s1", "", "data"); }),
                            "POST /api/servers/s1/volumes HTTP/1.1", R"({"name":"data"})"),
      {"inspectVolume",
       [](ApiClient& a) {
         // Unlike the list calls, this one reads the "error" member, so the 404 prints without
         // braces or newline.
         return outcome<VolumeSummary>(a.inspectVolume("s1", "data"),
                                       [](auto& v) { return v.name; });
       },
       "GET /api/servers/s1/volumes/data HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"name":"data"})"},
       "ok:data",
       {404, R"({"error":"no such volume"})"},
       "ApiException(404): no such volume"},
      opRow<VolumeOpResult>("removeVolume forced", VolumeOp([](ApiClient& a) {
                              // A forced removal adds the query to the same path that
                              // inspectVolume reads.
                              return a.removeVolume("s1", "data", true);
                            }),
                            "DELETE /api/servers/s1/volumes/data?force=true HTTP/1.1", ""),
      {"cloneVolume",
       [](ApiClient& a) {
         // The name needs escaping in the middle of a path, with "/clone" after it. A slash left
         // as it is would add a path part and address something else. The target sits in the body
         // and needs no such escaping.
         return outcome<Nothing>(a.cloneVolume("s1", "my data/x", "copy"), nothing);
       },
       "POST /api/servers/s1/volumes/my%20data%2Fx/clone HTTP/1.1",
       Sent::Standard,
       R"({"target":"copy"})",
       {201, "{}"},
       "ok:",
       {409, R"({"error":"target exists"})"},
       "ApiException(409): target exists"},
      {"listVolumeFiles",
       [](ApiClient& a) {
         // The scripted error has blanks on both sides, " bad path \n", and the expected text has
         // none. That tells serverErrorText apart from the raw body used by the lists above.
         return outcome<std::vector<VolumeFileEntry>>(a.listVolumeFiles("s1", "data", "/"),
                                                      count<VolumeFileEntry>);
       },
       "GET /api/servers/s1/volumes/data/files?path=%2F HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {400, " bad path \n", "text/plain"},
       "ApiException(400): bad path"},
      {"readVolumeFile",
       [](ApiClient& a) {
         // The bytes are shown in hex because they are no readable text. The scripted body has an
         // explicit length of 3, since its second byte is zero and would end an ordinary C string;
         // the expected ff0001 proves that nothing was cut there. The path has a blank, which
         // becomes a plus as in any query value.
         return outcome<QByteArray>(a.readVolumeFile("s1", "data", "/etc/a b"),
                                    [](auto& b) { return b.toHex().toStdString(); });
       },
       "GET /api/servers/s1/volumes/data/files/content?path=%2Fetc%2Fa+b HTTP/1.1",
       Sent::Standard,
       "",
       {200, std::string("\xff\x00\x01", 3), "application/octet-stream"},
       "ok:ff0001",
       {404, "no such file\n", "text/plain"},
       "ApiException(404): no such file"},
  };
}

TEST(ApiImages, RequestShapesAndErrorForms) {
  runRows(rows());
}

// Kept out of the table because the body is not JSON and the content type differs, so headers and
// bytes are checked one by one.
TEST(ApiImages, WriteVolumeFileSendsBytesAsOctetStream) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  client.token = "tok";
  server.respond({204, ""});
  // The length has to be given, as the first byte is zero and a length worked out from the text
  // would be 0. The seven bytes are the zero, the 0xfe, a blank and the four letters.
  QByteArray bytes("\x00\xfe text", 7);
  ASSERT_TRUE(await(client.writeVolumeFile("s1", "data", "/f", bytes)));
  // This refers to the server's stored record. It is read only up to the body check, because the
  // second write below adds another record and may move the stored ones.
  auto& req = server.requests.back();
  EXPECT_EQ(req.requestLine, "PUT /api/servers/s1/volumes/data/files/content?path=%2Ff HTTP/1.1");
  EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  // Comparing with the whole string also checks the length, so a body cut at the zero byte would
  // fail.
  EXPECT_EQ(req.body, bytes.toStdString());
  // The same call against a failing answer: writing a file words its errors like the other file
  // calls, so only the "error" member is shown.
  server.respond({422, R"({"error":"read-only file system"})"});
  auto r = await(client.writeVolumeFile("s1", "data", "/f", bytes));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().toString(), "ApiException(422): read-only file system");
}

// The status is 200 and the first tag is fine, yet the number after it must spoil the whole reply.
// The result is a decode error, so the caller can tell a malformed answer from a refusal by the
// server.
TEST(ApiImages, TagsMustAllBeTexts) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  server.respond({200, R"(["1",2])"});
  auto r = await(client.listImageTags("nginx", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Decode);
}

}  // namespace
}  // namespace vl::app
