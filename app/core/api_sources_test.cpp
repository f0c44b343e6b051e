// Compose file, variable group and Git repository calls: one row per method
// against the scripted server, and the answers put together from members.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/api_table_testing.h"

namespace vl::app {
namespace {

using namespace testing;

// Checks the HTTP requests and the result or error text of the client calls for compose files,
// variable groups and Git repositories. The constants are canned JSON replies that rows() builds
// into a table, and runRows plays that table against one fake server, calling every row twice:
// first with the good reply, then with the failing one. Request line, body and headers are
// compared only after the first call. The last test leaves the table and feeds replies that lack a
// member, which must end as decode errors although their status is a success.
const std::string kTimes =
    R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z")";
// Built from kTimes, so it must stay below it: constants in one source file are initialised from
// top to bottom, and a use before that would read a string not yet constructed.
const std::string kFile = R"({"id":"f1","name":"web","content":"services: {}",)" + kTimes + "}";
// Carries neither an environment nor variables, so the rows that answer with it also show that a
// group decodes without them.
const std::string kGroup = R"({"id":"e1","name":"base",)" + kTimes + "}";
// The provider, the user name and the default branch are left out, and the rows still expect this
// repository to decode.
const std::string kRepo =
    R"({"id":"g1","name":"app","url":"https://git.example/app.git","createdAt":"2026-01-01T00:00:00Z"})";
// Serves the webhook rows as a whole answer and the create rows as the "webhook" member of a
// larger one.
const std::string kHook = R"({"url":"https://cp/hook/g1","secret":"s3cret"})";
// Expected in two forms below. Creating and parsing compose files give this JSON back unchanged as
// the error text, while the commit list and the Git import join its entries with "; ".
const std::string kYamlErrors = R"({"errors":["line 2: bad indent","line 5: unknown key"]})";

// The summary for calls that answer with a compose file. It reads the decoded reply and not the
// arguments, so "ok:web" proves that the name came through kFile.
std::string fileName(const ComposeFile& f) {
  return f.name;
}

// Builds the same single variable on every call. The createEnvVarGroup row uses it once as the
// argument and once for the expected body, and the two must agree.
std::vector<EnvVariable> variables() {
  EnvVariable v;
  v.key = "DB_URL";
  v.label = "Database";
  v.secret = true;
  return {v};
}

// Each row holds, in the order of Row's fields: name, call, request line, header set, body, good
// reply, its summary, failing reply, its error text. Bodies are compared as exact strings, so the
// key order and the absence of spaces count. The replies are fixed and do not depend on what was
// sent.
std::vector<Row> rows() {
  return {
      {"listComposeFiles",
       [](ApiClient& a) {
         // The type is spelled out for outcome because a lambda or function name cannot deduce the
         // std::function parameter. T is the whole vector here, while count takes the element
         // type.
         return outcome<std::vector<ComposeFile>>(a.listComposeFiles(), count<ComposeFile>);
       },
       "GET /api/compose-files HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[" + kFile + "]"},
       "ok:1",
       {500, "x\n", "text/plain"},
       "ApiException(500): x\n"},
      {"createComposeFile",
       [](ApiClient& a) {
         // The call takes the content first and the name second, but the body lists the name
         // first. Both are strings, so swapped arguments would compile and only the body
         // comparison would show it.
         return outcome<ComposeFile>(a.createComposeFile("services: {}", "web"), fileName);
       },
       "POST /api/compose-files HTTP/1.1",
       Sent::Standard,
       R"({"name":"web","content":"services: {}"})",
       {201, kFile},
       "ok:web",
       {400, kYamlErrors},
       "ApiException(400): " + kYamlErrors},
      {"updateComposeFile",
       [](ApiClient& a) {
         // The reply still holds the content "services: {}" although "x: 1" was sent. Only the
         // request body shows that the new content went out.
         return outcome<ComposeFile>(a.updateComposeFile("f1", "x: 1", "web"), fileName);
       },
       "PATCH /api/compose-files/f1 HTTP/1.1",
       Sent::Standard,
       R"({"name":"web","content":"x: 1"})",
       {200, kFile},
       "ok:web",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found\n"},
      {"deleteComposeFile",
       [](ApiClient& a) { return outcome<Nothing>(a.deleteComposeFile("f1"), nothing); },
       "DELETE /api/compose-files/f1 HTTP/1.1",
       Sent::Standard,
       "",
       {204, ""},
       "ok:",
       {409, R"({"error":"compose file is used by 2 deployments"})"},
       "ApiException(409): compose file is used by 2 deployments"},
      {"listComposeFileVersions",
       [](ApiClient& a) {
         // An empty array is a success with nothing in it, "ok:0", and not an error.
         return outcome<std::vector<ComposeFileVersionSummary>>(a.listComposeFileVersions("f1"),
                                                                count<ComposeFileVersionSummary>);
       },
       "GET /api/compose-files/f1/versions HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found\n"},
      {"getComposeFileVersion",
       [](ApiClient& a) {
         // The fixed word "version" says only that the reply decoded; no member of it is compared.
         return outcome<ComposeFileVersion>(a.getComposeFileVersion("f1", "v1"),
                                            [](auto&) { return std::string("version"); });
       },
       "GET /api/compose-files/f1/versions/v1 HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"id":"v1","createdAt":"2026-01-01T00:00:00Z","content":"a: 1"})"},
       "ok:version",
       {404, "version not found\n", "text/plain"},
       "ApiException(404): version not found\n"},
      {"restoreComposeFileVersion",
       [](ApiClient& a) {
         // A POST without a body, since the path names both the file and the version.
         // Sent::Standard still expects the JSON content type on it, as on the GET rows.
         return outcome<ComposeFile>(a.restoreComposeFileVersion("f1", "v1"), fileName);
       },
       "POST /api/compose-files/f1/versions/v1/restore HTTP/1.1",
       Sent::Standard,
       "",
       {200, kFile},
       "ok:web",
       {404, "version not found\n", "text/plain"},
       "ApiException(404): version not found\n"},
      {"parseComposeYaml",
       [](ApiClient& a) {
         // The reply "{}" has to decode, so a parse result may come without any members.
         return outcome<ComposeParseResult>(a.parseComposeYaml("services: {}"),
                                            [](auto&) { return std::string("parsed"); });
       },
       "POST /api/compose-files/parse HTTP/1.1",
       Sent::Standard,
       R"({"content":"services: {}"})",
       {200, "{}"},
       "ok:parsed",
       {400, kYamlErrors},
       "ApiException(400): " + kYamlErrors},
      {"renderComposeYaml",
       [](ApiClient& a) { return outcome<std::string>(a.renderComposeYaml({}), same); },
       "POST /api/compose-files/render HTTP/1.1",
       Sent::Standard,
       R"({"services":[]})",
       {200, R"({"content":"services: {}\n"})"},
       "ok:services: {}\n",
       {400, "no services\n", "text/plain"},
       "ApiException(400): no services\n"},
      {"syncComposeFile",
       [](ApiClient& a) {
         // Joins three members so that one string checks them all. The reply has no "changed" and
         // a null commit, which must read as false and as empty text: "same" + "/" + "" + "/" +
         // "web" gives "same//web". The error text " fetch failed \n" loses its blanks at both
         // ends, unlike the plain-text errors of the rows above.
         return outcome<ComposeSyncResult>(a.syncComposeFile("f1"), [](auto& s) {
           return std::string(s.changed ? "changed" : "same") + "/" + s.commit + "/" + s.file.name;
         });
       },
       "POST /api/compose-files/f1/git/sync HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"commit":null,"file":)" + kFile + "}"},
       "ok:same//web",
       {502, " fetch failed \n", "text/plain"},
       "ApiException(502): fetch failed"},
      {"listComposeFileCommits without ref",
       [](ApiClient& a) {
         // An empty ref leaves the parameter out of the query altogether instead of sending
         // "ref=". The limit of 30 is added by the client, as the call passes none.
         return outcome<std::vector<GitCommit>>(a.listComposeFileCommits("f1", ""),
                                                count<GitCommit>);
       },
       "GET /api/compose-files/f1/git/commits?limit=30 HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {400, R"({"error":"not linked to git"})"},
       "ApiException(400): not linked to git"},
      {"listComposeFileCommits with ref",
       [](ApiClient& a) {
         // The slash in the ref must be escaped: "release/1" goes out as "release%2F1", ahead of
         // the limit. The failing reply has an "errors" list, which is joined into one line here.
         return outcome<std::vector<GitCommit>>(a.listComposeFileCommits("f1", "release/1"),
                                                count<GitCommit>);
       },
       "GET /api/compose-files/f1/git/commits?ref=release%2F1&limit=30 HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {400, kYamlErrors},
       "ApiException(400): line 2: bad indent; line 5: unknown key"},
      {"listEnvVarGroups",
       [](ApiClient& a) {
         // The newline of "x\n" stays in the error text here, whereas listGitRepositories expects
         // it trimmed. The two forms are separate expectations, so a change to shared error
         // handling can break one group and leave the other passing.
         return outcome<std::vector<EnvVarGroup>>(a.listEnvVarGroups(), count<EnvVarGroup>);
       },
       "GET /api/env-var-groups HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[" + kGroup + "]"},
       "ok:1",
       {500, "x\n", "text/plain"},
       "ApiException(500): x\n"},
      {"createEnvVarGroup",
       [](ApiClient& a) {
         // The environment comes before the name in the call and after it in the body. The
         // expected variable is made by toJson itself, so this row checks how the list is wrapped
         // and not how a single variable is written.
         return outcome<EnvVarGroup>(a.createEnvVarGroup("production", "base", variables()),
                                     [](auto& g) { return g.name; });
       },
       "POST /api/env-var-groups HTTP/1.1",
       Sent::Standard,
       R"({"name":"base","environment":"production","variables":[)" +
           variables()[0].toJson().dump() + "]}",
       {201, kGroup},
       "ok:base",
       {409, "name taken\n", "text/plain"},
       "ApiException(409): name taken\n"},
      {"updateEnvVarGroup",
       [](ApiClient& a) {
         // An empty list is sent as "variables":[] and not left out of the body.
         return outcome<EnvVarGroup>(a.updateEnvVarGroup("e1", "staging", "base", {}),
                                     [](auto& g) { return g.name; });
       },
       "PATCH /api/env-var-groups/e1 HTTP/1.1",
       Sent::Standard,
       R"({"name":"base","environment":"staging","variables":[]})",
       {200, kGroup},
       "ok:base",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found\n"},
      {"deleteEnvVarGroup",
       [](ApiClient& a) { return outcome<Nothing>(a.deleteEnvVarGroup("e1"), nothing); },
       "DELETE /api/env-var-groups/e1 HTTP/1.1",
       Sent::Standard,
       "",
       {204, ""},
       "ok:",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found\n"},
      {"listGitRepositories",
       [](ApiClient& a) {
         // " x \n" becomes "x", so blanks are removed at the front as well as the end.
         return outcome<std::vector<GitRepository>>(a.listGitRepositories(), count<GitRepository>);
       },
       "GET /api/git-repositories HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[" + kRepo + "]"},
       "ok:1",
       {500, " x \n", "text/plain"},
       "ApiException(500): x"},
      {"createGitRepository without token",
       [](ApiClient& a) {
         // The empty token is left out of the body, but the empty user name is sent as "". The
         // summary takes one member from each half of the reply, the repository's name and the
         // webhook's secret, giving "app/s3cret".
         return outcome<GitRepositoryCreated>(
             a.createGitRepository("app", "github", "https://git.example/app.git", "", "", "main"),
             [](auto& c) { return c.repository.name + "/" + c.webhook.secret; });
       },
       "POST /api/git-repositories HTTP/1.1",
       Sent::Standard,
       R"({"name":"app","provider":"github","url":"https://git.example/app.git","username":"","defaultBranch":"main"})",
       {201, R"({"repository":)" + kRepo + R"(,"webhook":)" + kHook + "}"},
       "ok:app/s3cret",
       {400, R"({"error":"url must be https"})"},
       "ApiException(400): url must be https"},
      {"createGitRepository with token",
       [](ApiClient& a) {
         // With a token given, its key appears between the user name and the default branch. The
         // repository in the reply is the fixed kRepo, hence "app" whatever URL was sent.
         return outcome<GitRepositoryCreated>(
             a.createGitRepository("app", "gitlab", "https://g/x.git", "bot", "tok", "dev"),
             [](auto& c) { return c.repository.name; });
       },
       "POST /api/git-repositories HTTP/1.1",
       Sent::Standard,
       R"({"name":"app","provider":"gitlab","url":"https://g/x.git","username":"bot","token":"tok","defaultBranch":"dev"})",
       {201, R"({"repository":)" + kRepo + R"(,"webhook":)" + kHook + "}"},
       "ok:app",
       {403, "forbidden\n", "text/plain"},
       "ApiException(403): forbidden"},
      {"updateGitRepository keeping the token",
       [](ApiClient& a) {
         // std::nullopt means that the token is not touched, and the key is missing from the body.
         // This must stay distinct from the empty string of the next row.
         return outcome<GitRepository>(
             a.updateGitRepository("g1", "app", "github", "https://g/x.git", "u", std::nullopt,
                                   "main"),
             [](auto& g) { return g.name; });
       },
       "PATCH /api/git-repositories/g1 HTTP/1.1",
       Sent::Standard,
       R"({"name":"app","provider":"github","url":"https://g/x.git","username":"u","defaultBranch":"main"})",
       {200, kRepo},
       "ok:app",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found"},
      {"updateGitRepository clearing the token",
       [](ApiClient& a) {
         // An empty string is sent as "token":"". Creating a repository treats an empty token
         // differently and drops the key, so the two methods cannot share that rule.
         return outcome<GitRepository>(
             a.updateGitRepository("g1", "app", "github", "https://g/x.git", "u", "", "main"),
             [](auto& g) { return g.name; });
       },
       "PATCH /api/git-repositories/g1 HTTP/1.1",
       Sent::Standard,
       R"({"name":"app","provider":"github","url":"https://g/x.git","username":"u","token":"","defaultBranch":"main"})",
       {200, kRepo},
       "ok:app",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found"},
      {"deleteGitRepository",
       [](ApiClient& a) { return outcome<Nothing>(a.deleteGitRepository("g1"), nothing); },
       "DELETE /api/git-repositories/g1 HTTP/1.1",
       Sent::Standard,
       "",
       {204, ""},
       "ok:",
       {409, R"({"error":"repository is in use"})"},
       "ApiException(409): repository is in use"},
      {"getGitWebhook",
       [](ApiClient& a) {
         // Reads the URL from kHook while the rotate row reads the secret, so the two rows
         // together cover both members of the same reply.
         return outcome<GitWebhookInfo>(a.getGitWebhook("g1"), [](auto& h) { return h.url; });
       },
       "GET /api/git-repositories/g1/webhook HTTP/1.1",
       Sent::Standard,
       "",
       {200, kHook},
       "ok:https://cp/hook/g1",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found"},
      {"rotateGitWebhookSecret",
       [](ApiClient& a) {
         // Rotating is a POST without a body, and the new secret is taken from the reply.
         return outcome<GitWebhookInfo>(a.rotateGitWebhookSecret("g1"),
                                        [](auto& h) { return h.secret; });
       },
       "POST /api/git-repositories/g1/webhook/rotate HTTP/1.1",
       Sent::Standard,
       "",
       {200, kHook},
       "ok:s3cret",
       {403, "forbidden\n", "text/plain"},
       "ApiException(403): forbidden"},
      {"listGitRefs",
       [](ApiClient& a) {
         // Counts the branches only; a reply with nothing but an empty "branches" list is
         // accepted. The inner colon of "git: auth failed" stays as it is, and only the newline
         // goes.
         return outcome<GitRefs>(a.listGitRefs("g1"),
                                 [](auto& r) { return std::to_string(r.branches.size()); });
       },
       "GET /api/git-repositories/g1/refs HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"branches":[]})"},
       "ok:0",
       {502, "git: auth failed\n", "text/plain"},
       "ApiException(502): git: auth failed"},
      {"previewGitFile",
       [](ApiClient& a) {
         // The path comes before the ref in the call, but the query puts the ref first. The slash
         // in the path is escaped to %2F. Commit "abc" and content "x: 1" make the summary "abc:x:
         // 1".
         return outcome<GitFilePreview>(a.previewGitFile("g1", "deploy/compose.yaml", "main"),
                                        [](auto& p) { return p.commit + ":" + p.content; });
       },
       "GET /api/git-repositories/g1/file?ref=main&path=deploy%2Fcompose.yaml HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"commit":"abc","content":"x: 1","parse":{}})"},
       "ok:abc:x: 1",
       {404, R"({"error":"file not found"})"},
       "ApiException(404): file not found"},
      {"importGitComposeFile",
       [](ApiClient& a) {
         // The path is passed before the ref and written after it. The two values differ, so a
         // mix-up would change the body and fail the row.
         return outcome<ComposeFile>(a.importGitComposeFile("g1", "web", "compose.yaml", "main"),
                                     fileName);
       },
       "POST /api/git-repositories/g1/import HTTP/1.1",
       Sent::Standard,
       R"({"name":"web","ref":"main","path":"compose.yaml"})",
       {201, kFile},
       "ok:web",
       {400, kYamlErrors},
       "ApiException(400): line 2: bad indent; line 5: unknown key"},
      {"generateGitComposeFile",
       [](ApiClient& a) {
         // The port goes out as a JSON number without quotes, and the keys "A" and "B" keep the
         // order in which they were passed.
         return outcome<ComposeFile>(
             a.generateGitComposeFile("g1", "web", "main", ".", "Dockerfile", 8080, {"A", "B"}),
             fileName);
       },
       "POST /api/git-repositories/g1/generate-compose HTTP/1.1",
       Sent::Standard,
       R"({"name":"web","ref":"main","contextPath":".","dockerfile":"Dockerfile","port":8080,"envKeys":["A","B"]})",
       {201, kFile},
       "ok:web",
       {400, R"({"error":"no Dockerfile"})"},
       "ApiException(400): no Dockerfile"},
  };
}

// A failing comparison is reported with the row's name, and the later rows still run. Every row
// gets a new client but shares the server, whose newest request is the one examined.
TEST(ApiSources, RequestShapesAndErrorForms) {
  runRows(rows());
}

// These answers are assembled from several members, so a missing one must be an error instead of a
// half-filled result.
TEST(ApiSources, PutTogetherAnswersNeedTheirMembers) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  // Has no "file", which the syncComposeFile row supplies with its good reply.
  server.respond({200, R"({"changed":true,"commit":"abc"})"});
  auto sync = await(client.syncComposeFile("f1"));
  // ASSERT and not EXPECT, so the test stops before error() is asked of a result that holds a
  // value.
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().kind, ApiError::Kind::Decode);
  // The good reply of the previewGitFile row without its "content".
  server.respond({200, R"({"commit":"abc","parse":{}})"});
  auto preview = await(client.previewGitFile("g1", "p", "main"));
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().kind, ApiError::Kind::Decode);
  // kRepo itself decodes in the rows above, so the missing "webhook" is what makes this reply
  // fail.
  server.respond({201, R"({"repository":)" + kRepo + "}"});
  auto created = await(client.createGitRepository("a", "github", "u", "", "", "main"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, ApiError::Kind::Decode);
}

}  // namespace
}  // namespace vl::app
