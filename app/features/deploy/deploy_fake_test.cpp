// The deploy screens against a scripted server, for what the real control
// plane can't be steered into: failed server lists, previews and creates, no
// servers, a dismissal at each step, a catalog start answered or refused, and
// a repository deploy failing after its Compose file was made.

#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/features/compose/compose_files_tab.h"
#include "app/features/deploy/deploy_flow.h"
#include "app/features/deploy/deploy_from_repository.h"
#include "app/features/deploy/stack_catalog.h"
#include "app/widgets/deployment_widgets.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using namespace testing;

// The row is found by the name "shop". There is no Git repository id in the JSON, so the setup
// dialog shows no Git fields, which the flow test checks through gitRef().
const char* kFiles =
    R"([{"id":"f1","name":"shop","content":"services: {}\n","version":1,"serviceNames":["web"],
        "createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z"}])";
// One service without port conflicts or a resource check, enough for the preview dialog to list
// something and offer its confirm button.
const char* kPreview = R"({"name":"shop","services":[{"name":"web","image":"reg/web:1"}]})";

// Member order matters: api takes the server's address while it is constructed, and nav comes last
// so that it is destroyed first, while api still exists. Tests assign to routes after
// construction, and later requests get the new answers.
struct Fixture {
  FakeServer server;
  RouteTable routes;
  ApiClient api{server.baseUrl()};
  Navigator nav;
  Fixture() {
    serveRoutes(server, routes);
    api.token = "t";
    nav.resize(1000, 700);
  }
  // The newest snack bar message, or an empty string when none was shown since the fixture was
  // made. The cases below use the empty string to assert silence.
  std::string lastSnack() {
    const auto& h = snackBarHost(&nav)->history();
    return h.empty() ? "" : h.back().toStdString();
  }
};

// Runs the event loop until a dialog of type D is open. The result is null when the wait gives up,
// so callers assert it before use.
template <class D>
D* waitFor() {
  D* d = nullptr;
  spinUntil([&] { return (d = openDialogOf<D>()) != nullptr; });
  return d;
}

// Each way the flow ends early: what the user saw, and which requests went
// out (none after the step where it stopped).
TEST(DeployFlowAgainstFake, EndsEarly) {
  // Listed in the order the flow reaches these points, with the two server list outcomes first
  // because they end it before any dialog.
  enum class Stop {
    serversFail,
    noServers,
    serverDismissed,
    setupDismissed,
    previewFails,
    previewCancelled,
    createFails
  };
  // An empty snack means that no message may appear at all. The two counts are the exact numbers
  // of preview and create requests expected over the whole run.
  struct Case {
    const char* name;
    Stop stop;
    std::string snack;
    size_t previews, creates;
  };
  // Previews go from 0 to 1 once the setup dialog was answered, and creates only once the preview
  // was confirmed. The create failure carries the server's bare text, while the list and preview
  // failures include the ApiException prefix.
  std::vector<Case> cases = {
      {"server list fails", Stop::serversFail, "Failed to load servers: ApiException(500): down", 0,
       0},
      {"no servers", Stop::noServers, "No servers are enrolled yet.", 0, 0},
      {"server dialog dismissed", Stop::serverDismissed, "", 0, 0},
      {"setup dismissed", Stop::setupDismissed, "", 0, 0},
      {"preview fails", Stop::previewFails,
       "Failed to preview deployment: ApiException(400): file has no services", 1, 0},
      {"preview cancelled", Stop::previewCancelled, "", 1, 0},
      {"create fails", Stop::createFails, "Failed to start deployment: agent offline", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so request counts and snack bar history start from zero.
    Fixture f;
    f.routes["GET /api/compose-files"] = {200, kFiles};
    f.routes["GET /api/env-var-groups"] = {200, "[]"};
    // The failure is plain text rather than JSON, and its body still has to reach the message. In
    // the normal answer the second server is offline, to show that the choice doesn't filter by
    // status.
    f.routes["GET /api/servers"] =
        c.stop == Stop::serversFail ? Response{500, "down", "text/plain"}
        : c.stop == Stop::noServers
            ? Response{200, "[]"}
            : Response{200, "[" + serverJson("s1", "alpha", "online", std::nullopt) + "," +
                                serverJson("s2", "beta", "offline", std::nullopt) + "]"};
    f.routes["POST /api/deployments/preview"] =
        c.stop == Stop::previewFails ? Response{400, R"({"error":"file has no services"})"}
                                     : Response{200, kPreview};
    // The create is refused in each case that gets this far, so the flow has no deployment to open
    // and the page depth checked at the end stays 1.
    f.routes["POST /api/deployments"] = {500, R"({"error":"agent offline"})"};
    auto* tab = new ComposeFilesTab(&f.api, true);
    f.nav.setFirstPage(tab);
    f.nav.show();
    ASSERT_TRUE(spinUntil([&] { return tab->rowFor("shop") != nullptr; }));
    auto* deploy = tab->rowFor("shop")->findChild<QToolButton*>("deploy");
    ASSERT_TRUE(deploy && deploy->isEnabled());
    QTest::mouseClick(deploy, Qt::LeftButton);
    // A second press while the flow runs is ignored.
    QTest::mouseClick(deploy, Qt::LeftButton);

    // These two cases end on the server list's answer, so the test waits for the tab to stop
    // deploying and then checks that no choice dialog was opened.
    if (c.stop == Stop::serversFail || c.stop == Stop::noServers) {
      ASSERT_TRUE(spinUntil([&] { return !tab->deploying(); }));
      EXPECT_EQ(openDialogOf<ChoiceDialog>(), nullptr);
    } else {
      auto* servers = waitFor<ChoiceDialog>();
      ASSERT_TRUE(servers);
      EXPECT_EQ(servers->windowTitle(), "Deploy shop to...");
      ASSERT_EQ(servers->optionCount(), 2);  // the offline one too
      EXPECT_EQ(servers->optionButton(1)->text(), "beta");
      if (c.stop == Stop::serverDismissed) {
        servers->reject();
      } else {
        // Option 0 is alpha. The preview title further down confirms that the chosen index led to
        // the right server.
        servers->choose(0);
        auto* setup = waitFor<EnvVarSetupDialog>();
        ASSERT_TRUE(setup);
        EXPECT_EQ(setup->gitRef(), nullptr);  // not a Git-linked file
        if (c.stop == Stop::setupDismissed) {
          setup->reject();
        } else {
          // Skip goes on to the preview just as Continue would, without the test filling in any
          // field.
          QTest::mouseClick(setup->skipButton(), Qt::LeftButton);
          // With a failed preview no dialog opens, so waiting for one here would only run into the
          // null assertion.
          if (c.stop != Stop::previewFails) {
            auto* preview = waitFor<DeployPreviewDialog>();
            ASSERT_TRUE(preview);
            EXPECT_EQ(preview->windowTitle(), "Deploy shop to alpha");
            if (c.stop == Stop::previewCancelled)
              QTest::mouseClick(preview->cancelButton(), Qt::LeftButton);
            else
              QTest::mouseClick(preview->confirmButton(), Qt::LeftButton);
          }
        }
      }
      // The end of deploying() is the common signal for all the dialog paths: it shows that the
      // flow reported back to the tab, whichever step stopped it.
      ASSERT_TRUE(spinUntil([&] { return !tab->deploying(); }));
    }
    // Lets pending events run first, so that a request sent too late would still be counted below.
    drain();
    // Exactly one, although the button was pressed twice: a second running flow would have listed
    // the servers again.
    EXPECT_EQ(f.server.count("GET /api/servers"), 1u);
    EXPECT_EQ(f.server.count("POST /api/deployments/preview"), c.previews);
    // The trailing space ends the path. Without it, requests to /api/deployments/preview would be
    // counted as creates too.
    EXPECT_EQ(f.server.count("POST /api/deployments "), c.creates);
    if (!c.snack.empty()) {
      EXPECT_TRUE(spinUntil([&] { return f.lastSnack() == c.snack; })) << f.lastSnack();
    } else {
      EXPECT_EQ(f.lastSnack(), "");
    }
    EXPECT_EQ(f.nav.depth(), 1);
  }
}

// The first stack has a plain and a secret parameter, both with defaults, so it can be deployed
// without typing. The second has no parameters and only fills the catalog.
const char* kStacks =
    R"([{"id":"wp","name":"WordPress","description":"Blog and CMS with a MySQL database behind it",
         "category":"web","parameters":[{"key":"SITE","label":"Site name","default":"Blog"},
         {"key":"DB_PASSWORD","label":"Database password","default":"s3cret","secret":true}]},
        {"id":"redis","name":"Redis","category":"database"}])";

// Deploys the same stack twice from one catalog screen, first refused and then accepted, and
// compares the request bodies. The refusal must leave the screen usable for the second try.
TEST(CatalogAgainstFake, StartsOrReportsTheRefusal) {
  Fixture f;
  f.routes["GET /api/stacks"] = {200, kStacks};
  f.routes["POST /api/deployments"] = {500, R"({"error":"agent offline"})"};
  auto* first = new QWidget();
  f.nav.setFirstPage(first);
  f.nav.show();
  std::optional<QVariant> result;
  auto* catalog = new CatalogScreen(&f.api, "s1", "alpha");
  // The callback runs when the catalog leaves the navigator, so result stays empty for as long as
  // the screen is open.
  f.nav.push(catalog, [&](std::optional<QVariant> r) { result = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return catalog->cardFor("wp") != nullptr; }));

  // Presses the card's deploy button and waits for the parameter sheet. It returns null if none
  // appears, hence the assertion after each call.
  auto open = [&] {
    QTest::mouseClick(catalog->cardFor("wp")->findChild<QPushButton*>("stackDeploy"),
                      Qt::LeftButton);
    DeployParamsSheet* sheet = nullptr;
    spinUntil([&] { return (sheet = catalog->openSheet()) != nullptr; });
    return sheet;
  };
  // A refusal: the snack bar, the catalog stays.
  auto* sheet = open();
  ASSERT_TRUE(sheet);
  QTest::mouseClick(sheet->deployButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] {
    return f.lastSnack() == "Failed to start deployment: ApiException(500): agent offline";
  })) << f.lastSnack();
  // Still the top page, so a refused start didn't pop the catalog.
  EXPECT_EQ(f.nav.top(), catalog);
  // The create is the newest request at this point. Its env holds both defaults, the secret one
  // included, although no field was touched.
  auto body = nlohmann::json::parse(f.server.requests.back().body);
  EXPECT_EQ(body, nlohmann::json::parse(
                      R"({"stackId":"wp","serverId":"s1",
                          "env":{"SITE":"Blog","DB_PASSWORD":"s3cret"}})"));

  // Accepted: the catalog closes with the id; the texts go untrimmed.
  f.routes["POST /api/deployments"] = {202, R"({"deploymentId":"dep-9","status":"dispatched"})"};
  sheet = open();
  ASSERT_TRUE(sheet);
  sheet->field("SITE")->edit()->setText(" My site ");
  QTest::mouseClick(sheet->deployButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->toString(), "dep-9");
  body = nlohmann::json::parse(f.server.requests.back().body);
  // The spaces on both sides arrive as typed, unlike the setup dialog's text fields, which are
  // trimmed.
  EXPECT_EQ(body["env"]["SITE"], " My site ");
}

const char* kRepo = R"({"id":"r1","name":"hello","provider":"generic","url":"http://x/h.git",
                        "username":"","hasToken":false,"defaultBranch":"main",
                        "createdAt":"2026-01-01T00:00:00Z"})";

// Drives the dialog through its input checks, then through a deploy whose last request fails. By
// then the Compose file exists on the server, so the error has to tell the user where to find it.
TEST(DeployFromRepositoryAgainstFake, InputChecksAndLateFailure) {
  Fixture f;
  // "v1" is both a branch and a tag here, so the picker must not merge entries by name.
  f.routes["GET /api/git-repositories/r1/refs"] = {
      200,
      R"({"branches":[{"name":"main","commit":"a1"},{"name":"v1","commit":"a2"}],"tags":[{"name":"v1","commit":"a3"}]})"};
  f.routes["GET /api/servers"] = {200,
                                  "[" + serverJson("s1", "alpha", "online", std::nullopt) + "]"};
  f.routes["GET /api/git-repositories/r1/file"] = {
      200, R"({"commit":"abc","content":"FROM x","parse":{}})"};
  f.routes["POST /api/git-repositories/r1/generate-compose"] = {
      201, R"({"id":"f9","name":"hello","content":"services: {}\n","version":1,
               "createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})"};
  f.routes["POST /api/deployments"] = {500, R"({"error":"agent offline"})"};
  auto* host = new QWidget();
  f.nav.setFirstPage(host);
  f.nav.show();
  auto repo = GitRepository::fromJson(Json::parse(kRepo));
  ASSERT_TRUE(repo) << repo.error().Message();
  auto* d = new DeployFromRepositoryDialog(&f.api, *repo, host);
  std::optional<bool> answer;
  bool closed = false;
  openDialog(d, [&](std::optional<bool> a) {
    answer = a;
    closed = true;
  });
  // Waits for either outcome, so a failed load shows its own error in the next assertion instead
  // of a bare timeout.
  ASSERT_TRUE(spinUntil([&] { return d->loaded() || !d->loadError().isEmpty(); }));
  ASSERT_TRUE(d->loaded()) << d->loadError().toStdString();
  // A branch and a tag of the same name are two entries.
  ASSERT_EQ(d->refs()->count(), 3);
  EXPECT_EQ(d->servers()->itemText(0), "alpha (online)");

  // Checks before any request.
  struct Check {
    const char *port, *env;
    bool chooseRef;
    QString error;
  };
  // Ports 0 and 65536 lie just outside the accepted range, whose upper end 65535 is used for the
  // real deploy below. The last two rows have a valid port and ref, so only the environment text
  // can be refused.
  for (const auto& c : std::vector<Check>{
           {"8080", "", false, "Name, branch, server, and a valid port are required."},
           {"0", "", true, "Name, branch, server, and a valid port are required."},
           {"65536", "", true, "Name, branch, server, and a valid port are required."},
           {"8080", "1A=x", true, "Invalid environment variable name: 1A"},
           {"8080", "=x", true, "Environment entries must use KEY=value."},
       }) {
    // Index -1 clears the selection, which stands for no branch chosen. Index 2 is the last of the
    // three refs and is sent as "v1".
    d->refs()->setCurrentIndex(c.chooseRef ? 2 : -1);
    d->servers()->setCurrentIndex(0);
    d->port()->setText(c.port);
    d->environment()->setPlainText(c.env);
    QTest::mouseClick(d->deployButton(), Qt::LeftButton);
    EXPECT_EQ(d->errorText(), c.error) << c.port << " " << c.env;
  }
  // Reading the Dockerfile is the first request of a deploy, so none of these after the event loop
  // ran means that each check stopped before the network.
  drain();
  EXPECT_EQ(f.server.count("GET /api/git-repositories/r1/file"), 0u);

  // The create refused after the file was generated: the dialog stays, says so.
  d->refs()->setCurrentIndex(2);
  d->port()->setText("65535");
  d->context()->setText("app");
  // The comment and the blank line are skipped. A appears twice and the later value 2 wins, and B
  // is split at its first equals sign only, giving "x=y".
  d->environment()->setPlainText("# settings\nA=1\n\nA=2\nB=x=y");
  QTest::mouseClick(d->deployButton(), Qt::LeftButton);
  // Checked right after the click, without running the event loop: the busy state has to be set
  // before the first answer arrives, or a second press could slip in.
  EXPECT_EQ(d->deployButton()->text(), QString::fromUtf8("Deploying\u2026"));
  EXPECT_FALSE(d->cancelButton()->isEnabled());
  d->reject();  // can't be dismissed while it runs
  ASSERT_TRUE(spinUntil([&] { return !d->errorText().isEmpty(); }));
  EXPECT_FALSE(closed);
  EXPECT_EQ(d->errorText(),
            "Deployment failed: ApiException(500): agent offline. Compose file "
            "\"hello\" was created and can be deployed from the Compose tab.");
  EXPECT_TRUE(d->deployButton()->isEnabled());
  // The last three requests are the file read, the Compose generation and the create, in that
  // order, so they are picked by their distance from the end.
  auto& file = f.server.requests[f.server.requests.size() - 3];
  // The context folder "app" and the Dockerfile name are joined to app/Dockerfile, with the slash
  // percent-encoded as %2F in the query.
  EXPECT_NE(file.requestLine.find("path=app%2FDockerfile"), std::string::npos) << file.requestLine;
  EXPECT_NE(file.requestLine.find("ref=v1"), std::string::npos) << file.requestLine;
  // The generation request gets only the variable names, with the repeated A listed once. The
  // values go out with the create request.
  auto gen = nlohmann::json::parse(f.server.requests[f.server.requests.size() - 2].body);
  EXPECT_EQ(gen, nlohmann::json::parse(R"({"name":"hello","ref":"v1","contextPath":"app",
      "dockerfile":"Dockerfile","port":65535,"envKeys":["A","B"]})"));
  auto create = nlohmann::json::parse(f.server.requests.back().body);
  EXPECT_EQ(create["env"], nlohmann::json::parse(R"({"A":"2","B":"x=y"})"));
  EXPECT_EQ(create["gitRef"], "v1");
  EXPECT_EQ(create["autoDeploy"], false);
  // The deployment's environment label was not chosen, so its key is left out rather than sent
  // empty. The variables travel under env.
  EXPECT_FALSE(create.contains("environment"));
  QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return closed; }));
  // The Cancel button answers an explicit false, which differs from an empty optional.
  EXPECT_EQ(answer, false);
}

}  // namespace
}  // namespace vl::app
