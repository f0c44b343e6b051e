// What validation, the deployment preview and a real deployment say of one
// Compose file, through the REST API, the real vl-agent and the test Docker
// Engine: each case's file is validated by the parse route, previewed on the
// agent's server and deployed there, and the three agree. A file the
// deployment runs draws no refusal and no false warning; a file it fails is
// refused by the preview (or by validation) in the deployment's own words.
#include <optional>

#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// The three UTF-8 bytes of an em dash, as the expected warnings contain it; escapes keep the
// comparison independent of how this source file is encoded.
constexpr const char* kDash = "\xE2\x80\x94";

// How a case's deployment ends.
enum class Outcome { kHealthy, kFails, kUnstorable, kCreateRefused };

// One row of the table, filled by position, so the order of the fields matters. Trailing fields a
// row leaves out stay empty, as `runs` does for each case that isn't healthy.
struct Case {
  const char* name;
  std::string text;  // "IMAGE" stands for the test's image
  // Sent with the preview and the create but not with validation or storing, so those two see
  // `${DIR}` unexpanded.
  std::map<std::string, std::string> env;
  // Compared whole and in order, as are the warnings and refusals: an extra message fails the case
  // just as a missing one does.
  Lines errors;    // of validation; empty for a valid file
  Lines warnings;  // of validation
  // The preview's refusals as "check: message", or the text of its 400 answer.
  Lines refusals;
  // When set, the preview must answer 400 with exactly this text, and its refusal list is not
  // looked at. When empty, it must answer 200 with exactly `refusals`.
  std::string previewError;
  // Also decides how far Check goes: kUnstorable ends at the refused store, kCreateRefused at the
  // refused create, and the other two wait for a deployment to settle.
  Outcome outcome;
  // For kFails a part of the revision's status message is enough; for kCreateRefused it is the
  // whole error text.
  std::string reason;  // what the failed deployment (or the refused create) says
  // For a healthy one: what the container runs, as "image|cmd|restart".
  std::string runs;
};

// Works on its own copy, so a case's text keeps its placeholder. The match is case-sensitive and
// leaves the `image:` keys alone. Each search starts again at the front, so `image` must not
// itself contain "IMAGE", or the loop would not end.
std::string withImage(std::string text, const std::string& image) {
  for (size_t at; (at = text.find("IMAGE")) != std::string::npos;) text.replace(at, 5, image);
  return text;
}

// `source` is the path as the file writes it, variables and defaults included: "${DIR:-/srv}/x",
// not "/srv/x". The service name is fixed, so a case using this must call its service "a".
std::string bindWarning(const std::string& source) {
  return "service \"a\" mounts host path \"" + source + "\" " + kDash +
         " bind mounts aren't supported, use a named volume";
}

// Takes each case through validation, storing, preview and deployment in that order, each step
// using what the one before returned. A case that is to run must name its service "a", because
// Check looks for the container "vl-<deployment id>-a".
class ComposeAgreementTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the push would run on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    PushTestImage("agree");
  }

  json Parse(const std::string& text) {
    // The route is expected to answer 200 for a faulty file too; the verdict is in the body's
    // `valid` and `errors`, not in the status.
    auto r = Call("POST", "/api/compose-files/parse", json{{"content", text}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // The deployment once it is healthy or has failed (as last read if neither).
  json Settled(const std::string& id) {
    // Declared outside the polling lambda so that the last answer outlives the wait, both for the
    // failure message and for the caller.
    json d;
    // EXPECT, because ASSERT can't be used in a function that returns a value. After a timeout the
    // caller goes on with the last answer and its own checks fail on it.
    EXPECT_TRUE(Eventually(
        [&] {
          d = json::parse(Call("GET", "/api/deployments/" + id).body, nullptr, false);
          // An unparsable body gives a discarded value, on which value() would throw; is_object()
          // turns that into another try. A deployment that is merely running doesn't count as
          // settled, it must be healthy or failed.
          return d.is_object() &&
                 (d.value("healthStatus", "") == "healthy" || d.value("phase", "") == "failed");
        },
        180s))
        << d.dump() << Logs();
    return d;
  }

  // Check calls this for failed deployments as well as healthy ones. A fatal assertion earlier in
  // Check returns before it and leaves the deployment in place.
  void Remove(const std::string& id) {
    auto r = Call("POST", "/api/deployments/" + id + "/action", json{{"action", "remove"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // ASSERT only leaves this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    // Substituted once, so validation and the store get the same text, and the preview and the
    // deployment work from that stored file.
    const std::string text = withImage(c.text, image_);
    // Validation.
    json parsed = Parse(text);
    // Warnings alone must leave a file valid: the bind mount cases expect a warning and `valid`
    // true together.
    EXPECT_EQ(parsed.value("valid", false), c.errors.empty()) << parsed;
    // A missing or null `errors` counts as an empty list; get<Lines>() on null would throw.
    EXPECT_EQ(parsed["errors"].is_null() ? Lines{} : parsed["errors"].get<Lines>(), c.errors);
    EXPECT_EQ(parsed.value("warnings", Lines{}), c.warnings);

    auto file = Call("POST", "/api/compose-files",
                     json{{"name", "agree-" + RandomHex(4)}, {"content", text}}.dump());
    if (c.outcome == Outcome::kUnstorable) {
      // What validation refuses is never stored, so nothing of it can be deployed.
      EXPECT_EQ(file.status, 400) << file.body;
      // Storing must refuse with the same list of errors as the parse route gave.
      EXPECT_EQ(json::parse(file.body, nullptr, false).value("errors", Lines{}), c.errors);
      return;
    }
    ASSERT_EQ(file.status, 201) << file.body;
    const std::string fileId = json::parse(file.body).at("id");

    // The preview on the agent's server.
    auto pr =
        Call("POST", "/api/deployments/preview",
             json{{"composeFileId", fileId}, {"serverId", server_id_}, {"env", c.env}}.dump());
    json preview = json::parse(pr.body, nullptr, false);
    if (!c.previewError.empty()) {
      EXPECT_EQ(pr.status, 400) << pr.body;
      EXPECT_EQ(preview.value("error", ""), c.previewError);
    } else {
      ASSERT_EQ(pr.status, 200) << pr.body;
      Lines refusals;
      // Joins each refusal into one line to match the table: check "image" with message "the
      // service names no image" becomes "image: the service names no image". An absent list counts
      // as no refusals.
      for (const auto& f : preview.value("deploymentRefusals", json::array()))
        refusals.push_back(f.value("check", "") + ": " + f.value("message", ""));
      EXPECT_EQ(refusals, c.refusals) << preview.dump();
    }

    // The deployment.
    const size_t before = Get("/api/deployments").size();
    auto created =
        Call("POST", "/api/deployments",
             json{{"serverId", server_id_}, {"composeFileId", fileId}, {"env", c.env}}.dump());
    if (c.outcome == Outcome::kCreateRefused) {
      EXPECT_EQ(created.status, 403) << created.body;
      EXPECT_EQ(json::parse(created.body, nullptr, false).value("error", ""), c.reason);
      EXPECT_EQ(Get("/api/deployments").size(), before) << "a refused create left a deployment";
      return;
    }
    ASSERT_EQ(created.status, 202) << created.body << Logs();
    const std::string id = json::parse(created.body).at("deploymentId");
    json d = Settled(id);
    const std::string why = d["currentRevisionDetail"].value("statusMessage", "");
    if (c.outcome == Outcome::kHealthy) {
      EXPECT_EQ(d.value("healthStatus", ""), "healthy") << why << Logs();
      // Asks the engine rather than the API what really runs. The command is printed as JSON,
      // hence `["sleep","3600"]` in the expected text.
      auto r = Docker(docker_host_, {"inspect", "-f",
                                     "{{.Config.Image}}|{{json .Config.Cmd}}|{{.HostConfig."
                                     "RestartPolicy.Name}}",
                                     "vl-" + id + "-a"});
      ASSERT_TRUE(r && r->exit_code == 0);
      // docker ends its output with a line feed, which `runs` doesn't have.
      std::string got = r->stdout_data;
      while (!got.empty() && got.back() == '\n') got.pop_back();
      EXPECT_EQ(got, withImage(c.runs, image_));
    } else {
      EXPECT_EQ(d.value("phase", ""), "failed") << d.dump();
      // A search, not an equality, because the status message may hold more than the reason.
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
      // The preview refused it in the same words.
      bool told =
          !c.previewError.empty() ? c.previewError.find(c.reason) != std::string::npos : false;
      // Looking in the case's own texts is enough, since they were compared with the preview's
      // real answer above. For a bind mount, the refusal "volumes: unsupported volume type ..."
      // contains the reason without its "volumes: " prefix.
      for (const auto& f : c.refusals) told |= f.find(c.reason) != std::string::npos;
      EXPECT_TRUE(told) << "the preview did not say: " << c.reason;
    }
    Remove(id);
  }
};

TEST_F(ComposeAgreementTest, ValidationPreviewAndDeploymentAgree) {
  // The preview's line is the check's name, "volumes: ", followed by exactly the text of
  // bindReason; the two must be changed together.
  const std::string bind =
      "volumes: unsupported volume type \"bind\" for \"/data\" (only named volumes are supported)";
  const std::string bindReason =
      "unsupported volume type \"bind\" for \"/data\" (only named volumes are supported)";
  // In the merged mappings case, `image` comes from *a, listed before *b; `command` comes from *b,
  // the only one with it; and the service's own on-failure beats both restart values. The port
  // cases differ by when the value is known: "abc:def" is refused by validation, while "${P}:80"
  // passes it and is refused by the preview once P is "abc".
  const std::vector<Case> cases = {
      {"a merge key brings image, command and restart policy",
       "x-base: &base {image: IMAGE, command: [sleep, \"3600\"], restart: unless-stopped}\n"
       "services:\n  a: {<<: *base}\n",
       {},
       {},
       {},
       {},
       "",
       Outcome::kHealthy,
       "",
       "IMAGE|[\"sleep\",\"3600\"]|unless-stopped"},
      {"merged mappings: the earlier wins, explicit entries over both",
       "x-a: &a {image: IMAGE, restart: always}\n"
       "x-b: &b {image: nothing:here, command: [sleep, \"3600\"], restart: \"no\"}\n"
       "services:\n  a:\n    <<: [*a, *b]\n    restart: on-failure\n",
       {},
       {},
       {},
       {},
       "",
       Outcome::kHealthy,
       "",
       "IMAGE|[\"sleep\",\"3600\"]|on-failure"},
      {"a bind mount whose source has a default",
       "services:\n  a:\n    image: IMAGE\n    volumes: [\"${DIR:-/srv}/x:/data\"]\n",
       {},
       {},
       {bindWarning("${DIR:-/srv}/x")},
       {bind},
       "",
       Outcome::kFails,
       bindReason},
      {"a bind mount of a plain path",
       "services:\n  a:\n    image: IMAGE\n    volumes: [\"/srv/plain:/data\"]\n",
       {},
       {},
       {bindWarning("/srv/plain")},
       {bind},
       "",
       Outcome::kFails,
       bindReason},
      {"a bind mount from a variable the deployment gives",
       "services:\n  a:\n    image: IMAGE\n    volumes: [\"${DIR}:/data\"]\n",
       {{"DIR", "/srv"}},
       {},
       {bindWarning("${DIR}")},
       {bind},
       "",
       Outcome::kFails,
       bindReason},
      {"a tmpfs mount",
       "services:\n  a:\n    image: IMAGE\n    volumes: [{type: tmpfs, target: /scratch}]\n",
       {},
       {},
       {},
       {"volumes: unsupported volume type \"tmpfs\" for \"/scratch\" (only named volumes are "
        "supported)"},
       "",
       Outcome::kFails,
       "unsupported volume type \"tmpfs\" for \"/scratch\""},
      {"an undeclared named volume",
       "services:\n  a:\n    image: IMAGE\n    volumes: [\"data:/data\"]\n",
       {},
       {},
       {"service \"a\" uses volume \"data\", which isn't declared under top-level volumes"},
       {"volumes: volume \"data\" not declared in the compose file's top-level volumes section"},
       "",
       Outcome::kFails,
       "volume \"data\" not declared"},
      {"an image key with no value",
       "services:\n  a:\n    image:\n    command: [sleep, \"3600\"]\n",
       {},
       {},
       {"service \"a\" has no image"},
       {"image: the service names no image"},
       "",
       Outcome::kFails,
       "the service names no image"},
      {"two replicas on one fixed host port",
       "services:\n  a:\n    image: IMAGE\n    scale: 2\n    ports: [\"127.0.0.1:18081:80\"]\n",
       {},
       {},
       {std::string("service \"a\" runs 2 replicas but publishes fixed host port 18081 ") + kDash +
        " only one replica can bind it"},
       {"ports: service \"a\" publishes host port 18081, so it can't run more than one replica"},
       "",
       Outcome::kFails,
       "publishes host port 18081, so it can't run more than one replica"},
      {"a value the loader refuses once the variables are given",
       "services:\n  a:\n    image: IMAGE\n    ports: [\"${P}:80\"]\n",
       {{"P", "abc"}},
       {},
       {},
       {},
       "failed to parse compose file: services.a.ports.0: invalid hostPort: abc",
       Outcome::kFails,
       "services.a.ports.0: invalid hostPort: abc"},
      {"a restart policy the engine lacks, from a variable",
       "services:\n  a:\n    image: IMAGE\n    restart: ${R}\n",
       {{"R", "sometimes"}},
       {},
       {},
       {},
       "failed to parse compose file: services.a.restart: invalid restart policy \"sometimes\" "
       "(use no, always, on-failure[:max-retries] or unless-stopped)",
       Outcome::kFails,
       "invalid restart policy \"sometimes\""},
      {"a required variable not given",
       "services:\n  a:\n    image: ${IMG:?set IMG}\n",
       {},
       {},
       {},
       {},
       "failed to parse compose file: error while interpolating services.a.image: required "
       "variable IMG is missing a value: set IMG",
       Outcome::kFails,
       "required variable IMG is missing a value: set IMG"},
      {"service hooks",
       "services:\n  a:\n    image: IMAGE\n    pre_start: [{command: [echo]}]\n",
       {},
       {"services.a additional property pre_start is not allowed"},
       {},
       {},
       "",
       Outcome::kUnstorable},
      {"only an include",
       "include:\n  - other.yaml\n",
       {},
       {"include is not supported: put every service in one file"},
       {},
       {},
       "",
       Outcome::kUnstorable},
      {"an invalid port",
       "services:\n  a:\n    image: IMAGE\n    ports: [\"abc:def\"]\n",
       {},
       {"services.a.ports.0: invalid containerPort: def"},
       {},
       {},
       "",
       Outcome::kUnstorable},
      {"an unknown restart policy",
       "services:\n  a:\n    image: IMAGE\n    restart: sometimes\n",
       {},
       {"services.a.restart: invalid restart policy \"sometimes\" (use no, always, "
        "on-failure[:max-retries] or unless-stopped)"},
       {},
       {},
       "",
       Outcome::kUnstorable},
      {"extends",
       "services:\n  a:\n    image: IMAGE\n    extends: base\n",
       {},
       {"services.a.extends: extends is not supported: write the service out"},
       {},
       {},
       "",
       Outcome::kUnstorable},
      {"a top-level key of no Compose file",
       "services:\n  a: {image: IMAGE}\nextra: 1\n",
       {},
       {"additional property extra is not allowed"},
       {},
       {},
       "",
       Outcome::kUnstorable},
      {"too many replicas",
       "services:\n  a:\n    image: IMAGE\n    scale: 51\n",
       {},
       {"service \"a\" asks for 51 replicas; replicas must be between 1 and 50"},
       {},
       {},
       "",
       Outcome::kUnstorable},
  };
  // The first fatal failure ends the whole test, so later cases and the policy part don't run;
  // plain EXPECT failures let the table go on.
  for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(Check(c));

  // The approved-image policy: valid, the preview names the refusal, the create is refused and
  // leaves nothing behind.
  ASSERT_EQ(Call("POST", "/api/image-policies", json{{"pattern", "approved-only/*"}}.dump()).status,
            201);
  // Switched on only after the table has run: the one approved pattern doesn't cover the test's
  // image, so the creates above would have been refused with 403.
  ASSERT_EQ(Call("PATCH", "/api/image-policies/settings", json{{"enabled", true}}.dump()).status,
            204);
  const std::string refusal = "image not approved: " + image_;
  // The preview refusals stay empty here because a policy refusal is reported in a list of its
  // own, imagePolicyRefusals, which Check doesn't read; the separate preview below does.
  Case policy{"an image the policy refuses",
              "services:\n  a:\n    image: IMAGE\n    command: [sleep, \"3600\"]\n",
              {},
              {},
              {},
              {},
              "",
              Outcome::kCreateRefused,
              refusal};
  ASSERT_NO_FATAL_FAILURE(Check(policy));
  // Check keeps the id of the file it stores to itself, so the same text is stored again for this
  // preview.
  auto file =
      Call("POST", "/api/compose-files",
           json{{"name", "agree-policy"}, {"content", withImage(policy.text, image_)}}.dump());
  ASSERT_EQ(file.status, 201) << file.body;
  auto pr = Call(
      "POST", "/api/deployments/preview",
      json{{"composeFileId", json::parse(file.body).at("id")}, {"serverId", server_id_}}.dump());
  ASSERT_EQ(pr.status, 200) << pr.body;
  // Exactly one entry is expected, for service "a". The outer parentheses keep the macro from
  // splitting its argument at the commas inside the braces.
  EXPECT_EQ(json::parse(pr.body)["imagePolicyRefusals"],
            (json::array({{{"service", "a"}, {"image", image_}, {"message", refusal}}})));
  EXPECT_EQ(Call("PATCH", "/api/image-policies/settings", json{{"enabled", false}}.dump()).status,
            204);
}

}  // namespace
}  // namespace vl::e2e
