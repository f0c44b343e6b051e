// The database screens against a scripted server, for what the real control
// plane can't be steered into here: refused previews and creations, a
// rotation whose new password wasn't stored, a hung reload, answers that
// arrive after the page closed, old PostgreSQL majors and many backups.

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/features/databases/database_detail_screen.h"
#include "app/features/databases/database_marketplace_screen.h"
#include "app/features/databases/database_wizard_screen.h"
#include "app/features/databases/secret_dialogs.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/painted.h"

namespace vl::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Builds one catalog entry as JSON text. `extra` goes in just before the closing brace, so it must
// start with a comma. It can also override an earlier key, because the JSON parser keeps the last
// value of a repeated one: `,"auth":"none"` replaces the password setting above. Arguments aren't
// escaped, so they can't contain quotes.
std::string engineJson(const std::string& id, const std::string& name, const std::string& category,
                       const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","category":")" + category +
         R"(","description":"Engine )" + name +
         R"(","versions":[{"tag":"16","label":"16"},{"tag":"15","label":"15"}],)"
         R"("port":{"container":5432,"name":"PostgreSQL"},"auth":"password","usernameAllowed":true,)"
         R"("defaultUsername":"app","databaseNameAllowed":true,"architectures":["amd64","arm64"],)"
         R"("persistent":true,"minMemoryMb":256,"defaultMemoryMb":1024,"defaultCpus":1,)"
         R"("defaultStorageGb":10,"license":"PostgreSQL License")" +
         extra + "}";
}

// Same scheme as engineJson: `extra` starts with a comma and may override what is set here, such
// as the version. The deployment id is derived from the instance id, so "d1" gets "dep-d1". There
// is no canManage key by default, so tests that need the right to manage add it themselves.
std::string instanceJson(const std::string& id, const std::string& name,
                         const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","engine":"postgresql","engineName":"PostgreSQL","category":"relational",)"
         R"("version":"16","deploymentId":"dep-)" +
         id +
         R"(","serverId":"s1","serverName":"alpha","databaseName":"app","adminUsername":"app",)"
         R"("port":5432,"access":"local","profile":"development","storageGb":10,"memoryMb":1024,)"
         R"("cpus":1,"highAvailability":false,"backupConsistent":false,"retentionDays":0,)"
         R"("retentionCount":0,"createdAt":"2026-01-01T00:00:00Z","phase":"running",)"
         R"("healthStatus":"healthy","connectionString":"postgresql://app@127.0.0.1:5432/app",)"
         R"("host":"127.0.0.1","rotation":"live","temporaryUsers":true,"persistent":true)" +
         extra + "}";
}

// Describes a completed backup with no format. The migration test relies on that: only backups
// given a format through `extra` count as logical exports there.
std::string backupJson(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","deploymentId":"d","status":"completed","message":"",)"
         R"("createdAt":"2026-01-02T03:04:05Z")" +
         extra + "}";
}

// The whole answer of the credentials route, hence the array. It names no owner, so the sharing
// test fills one in on its own copy.
const char* kAdminCredential =
    R"([{"id":"c1","name":"Admin","kind":"admin","username":"app","version":1,"masked":"••••••••",)"
    R"("active":true,"canReveal":true,"canManage":true,"createdAt":"2026-01-01T00:00:00Z"}])";

// Declaration order matters here. Members are built from top to bottom and destroyed from bottom
// to top, so the navigator goes first, while the client, tickers and clock used by its pages still
// exist.
struct Fixture {
  FakeServer server;
  RouteTable routes;
  // Reads the server's address while being constructed, so it has to stay below `server`.
  ApiClient api{server.baseUrl()};
  ManualTickers tickers;
  TestClock clock;
  Navigator nav;
  Fixture() {
    ensureApp();
    // Tests go on changing `routes` after this call, and later requests get the new answers. That
    // is how one test can have a request refused first and accepted on the next try.
    serveRoutes(server, routes);
    api.token = "t";
    nav.resize(1100, 800);
  }
  // Gives screens the manual tickers and clock, so a 10-second reload or a 30-second mask happens
  // when a test fires it and no real time has to pass.
  AppEnv env() { return manualEnv(tickers, clock); }
  template <class W>
  W* first(W* w) {
    nav.setFirstPage(w);
    nav.show();
    return w;
  }
  const std::vector<QString>& snacks() { return snackBarHost(&nav)->history(); }
  // Waits for an exact text anywhere in the history, not just in the newest entry. A message that
  // was already shown earlier in the same test would satisfy it at once, so it can't prove a
  // repeat.
  bool snacked(const QString& text) {
    return spinUntil([&] {
      for (const auto& s : snacks())
        if (s == text) return true;
      return false;
    });
  }
  // Finds the newest request whose line starts with `prefix`, or null if there is none. End the
  // prefix with a space to match one path exactly: "POST /api/databases " leaves out "POST
  // /api/databases/preview", which the form without the space would also match.
  const RecordedRequest* last(std::string_view prefix) const {
    for (auto it = server.requests.rbegin(); it != server.requests.rend(); ++it)
      if (it->requestLine.rfind(prefix, 0) == 0) return &*it;
    return nullptr;
  }
};

// Keeps looking until a dialog of type D is open over `w`. When the wait runs out the result is
// null, so callers must check it before use.
template <class D>
D* waitDialog(QWidget* w) {
  D* d = nullptr;
  spinUntil([&] { return (d = openDialogOf<D>(w)) != nullptr; });
  return d;
}

// Searches all nested children and compares the full label. The result is null when no button
// carries that text.
QPushButton* dialogButton(QWidget* d, const QString& text) {
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Clicks `text` in the visible confirmation or plain dialog.
bool clickInDialog(QWidget* w, const QString& text) {
  // Failures come back as false because gtest's fatal assertions work only in functions that
  // return void. Callers wrap the call in ASSERT_TRUE instead.
  AppDialog* d = waitDialog<AppDialog>(w);
  if (!d) return false;
  QPushButton* b = dialogButton(d, text);
  if (!b) return false;
  QTest::mouseClick(b, Qt::LeftButton);
  drain();
  return true;
}

TEST(DatabaseMarketplaceFake, CatalogFilterViewerAndReloads) {
  Fixture f;
  // The second and third engines change the defaults through `extra`. Redis loses authentication,
  // persistence and one architecture, which gives it the three badges checked below.
  f.routes["GET /api/database-engines"] = {
      200, "[" + engineJson("postgresql", "PostgreSQL", "relational") + "," +
               engineJson("redis", "Redis", "cache",
                          R"(,"auth":"none","persistent":false,"architectures":["amd64"])") +
               "," + engineJson("qdrant", "Qdrant", "vector", R"(,"highAvailability":"Raft")") +
               "]"};
  f.routes["GET /api/databases"] = {200, "[]"};
  // The `false` makes the user a viewer, which is why the card further down must be neither marked
  // tappable nor open a page when clicked.
  auto* s = f.first(new DatabaseMarketplaceScreen(&f.api, false, f.env()));
  ASSERT_TRUE(spinUntil([&] { return shows(s, "All (3)"); }));
  for (const char* chip :
       {"Relational (1)", "NoSQL (0)", "Cache & key-value (1)", "Analytics (0)", "Vector (1)"})
    EXPECT_TRUE(showsText(s, chip)) << chip;
  // Badges: highlighted open lock, architecture and in-memory on Redis.
  QWidget* redis = s->engineCard("redis");
  ASSERT_TRUE(redis);
  // Each badge is flattened to its text, plus a star if highlighted, so one comparison covers
  // wording, order and emphasis. Redis lists only amd64, hence "amd64 only*", while "In-memory" is
  // expected without emphasis.
  QStringList badges;
  for (auto* c : redis->findChildren<Chip*>("engineBadge"))
    badges << c->text() + (c->property("highlighted").toBool() ? "*" : "");
  EXPECT_EQ(badges, (QStringList{"No auth*", "amd64 only*", "In-memory"}));
  EXPECT_FALSE(s->engineCard("redis")->property("tappable").toBool());  // viewer: inert
  QTest::mouseClick(redis, Qt::LeftButton);
  // Still only the first page, so the click opened nothing.
  EXPECT_EQ(f.nav.depth(), 1);

  // Trimmed, case-blind search; counts stay those of the whole catalog.
  QTest::keyClicks(s->searchField(), "  REDIS ");
  drain();
  EXPECT_TRUE(s->engineCard("redis"));
  EXPECT_FALSE(s->engineCard("postgresql"));
  EXPECT_TRUE(showsText(s, "All (3)"));
  s->searchField()->clear();
  // The catalog has no NoSQL engine, so this filter leaves an empty list and its message appears.
  QTest::mouseClick(s->categoryChips()->chip("nosql"), Qt::LeftButton);
  EXPECT_TRUE(shows(s, "No matching databases"));
  QTest::mouseClick(s->categoryChips()->chip("nosql"), Qt::LeftButton);  // stays selected
  EXPECT_EQ(s->categoryChips()->selected(), QString("nosql"));
  QTest::mouseClick(s->categoryChips()->chip(""), Qt::LeftButton);
  EXPECT_TRUE(shows(s, "PostgreSQL"));

  // The timer reloads the list only while "My databases" is the tab, and
  // never while a reload is still unanswered.
  ASSERT_TRUE(spinUntil([&] { return !s->databasesLoading(); }));
  // The trailing space limits the count to the list itself, without the paths below it. Later
  // checks are relative to this number, so loads made while the screen opened don't matter.
  size_t before = f.server.count("GET /api/databases ");
  f.tickers.fire(10s);
  drain();
  EXPECT_EQ(f.server.count("GET /api/databases "), before);
  s->tabs()->setCurrentIndex(1);
  EXPECT_TRUE(shows(s, "No databases yet"));
  // The last value holds the answer back, which keeps the reload pending for as long as the test
  // needs it.
  f.routes["GET /api/databases"] = {200, "[" + instanceJson("d1", "orders") + "]",
                                    "application/json", true};
  f.tickers.fire(10s);
  ASSERT_TRUE(spinUntil([&] { return f.server.heldCount() == 1; }));
  // Two more ticks while the first reload is still pending. The count ends at `before` + 1, which
  // also shows that switching tabs sent no request of its own.
  f.tickers.fire(10s);
  f.tickers.fire(10s);
  drain();
  EXPECT_EQ(f.server.count("GET /api/databases "), before + 1);
  EXPECT_TRUE(showsText(s, "No databases yet"));  // the last list stays during a reload
  // Holding is turned off as well as releasing the pending answer, otherwise the reload from the
  // last tick below would be held too.
  f.routes["GET /api/databases"].hold = false;
  f.server.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return s->instanceTile("d1") != nullptr; }));
  EXPECT_TRUE(shows(s, "healthy"));
#ifdef VL_SCREENSHOT_DIR
  shot(&f.nav, "databases-my-databases");
#endif
  // The answered reload must have lifted the block on new ones, so this tick brings the total to
  // `before` + 2. Without this step, a screen that stopped reloading after the first answer would
  // still pass.
  f.tickers.fire(10s);
  EXPECT_TRUE(spinUntil([&] { return f.server.count("GET /api/databases ") == before + 2; }));
}

// Walks a persistent engine through all four steps, failing once at each point that can refuse:
// the basics, the resources, the preview and the creation. Each failure is then put right in the
// same wizard, which shows that none of them leaves it stuck.
TEST(DatabaseWizardFake, ValidationPreviewRefusalAndCreation) {
  Fixture f;
  auto engine = DatabaseEngine::fromJson(Json::parse(engineJson(
      "postgresql", "PostgreSQL", "relational", R"(,"editions":["Developer","Standard"])")));
  ASSERT_TRUE(engine);
  f.routes["GET /api/servers"] = {200,
                                  "[" + serverJson("s1", "alpha", "online", std::nullopt) + "]"};
  // Has to be in place before the review step is reached, because arriving there sends the preview
  // without a click.
  f.routes["POST /api/databases/preview"] = {400, R"({"error":"port 5432 is taken on alpha"})"};
  // Gives the navigator a page to return to when the wizard closes, which the last check compares
  // with.
  auto* home = f.first(new Page("home"));
  auto* w = new DatabaseWizardScreen(&f.api, *engine, f.env());
  // Stays empty until the wizard closes with a result, so has_value() doubles as the sign that it
  // has finished.
  std::optional<QVariant> answer;
  f.nav.push(w, [&](std::optional<QVariant> r) { answer = r; });
  ASSERT_TRUE(spinUntil([&] { return w->serverPicker()->count() == 1; }));

  // Capitals and underscores are dropped as typed; a short name is refused.
  QTest::keyClicks(w->nameField()->edit(), "Or_de");
  // Of "Or_de", the capital O and the underscore are dropped, which leaves r, d and e.
  EXPECT_EQ(w->nameField()->text(), "rde");
  // Two characters, one below the minimum of three. No server has been picked either, so a single
  // click must report both mistakes and stay on step 0.
  w->nameField()->edit()->setText("ab");
  QTest::mouseClick(w->continueButton(0), Qt::LeftButton);
  EXPECT_EQ(w->nameField()->errorText(), "3-40 characters, starting with a letter");
  EXPECT_EQ(w->serverError(), "Choose a server");
  EXPECT_EQ(w->stepper()->current(), 0);
  w->nameField()->edit()->setText("orders-db");
  // The only server in the list isn't chosen automatically, as the error above showed, so the test
  // has to pick it.
  w->serverPicker()->setCurrentIndex(0);
  w->setProfile("production");  // daily backups, 7 days / newest 14, not "Developer"
  EXPECT_EQ(w->editionPicker()->currentText(), "Standard");
  QTest::mouseClick(w->continueButton(0), Qt::LeftButton);
  ASSERT_EQ(w->stepper()->current(), 1);
  // Both values lie just outside their ranges: 1023 is one below the lowest port and 64.5 is half
  // a CPU above the maximum. QChar(0x2013) in the expected texts is the en dash.
  w->portField()->edit()->setText("1023");
  w->cpusField()->edit()->setText("64.5");
  QTest::mouseClick(w->continueButton(1), Qt::LeftButton);
  EXPECT_EQ(w->portField()->errorText(), QString("Port must be 1024") + QChar(0x2013) + "65535");
  EXPECT_EQ(w->cpusField()->errorText(), QString("CPUs must be 0.25") + QChar(0x2013) + "64");
  w->portField()->edit()->setText("15432");
  w->cpusField()->edit()->setText("0.5");
  QTest::mouseClick(w->continueButton(1), Qt::LeftButton);
  ASSERT_EQ(w->stepper()->current(), 2);
  EXPECT_EQ(w->schedulePicker()->currentText(), "Daily at 02:00 UTC");
  QTest::mouseClick(w->continueButton(2), Qt::LeftButton);
  ASSERT_EQ(w->stepper()->current(), 3);

  // A refused preview: the server's text, "Deploy database" stays disabled.
  ASSERT_TRUE(spinUntil([&] { return shows(w, "This configuration can't be deployed"); }));
  EXPECT_TRUE(showsText(w, "port 5432 is taken on alpha"));
  EXPECT_FALSE(w->deployButton()->isEnabled());
  // The route has to change before "Re-check" is clicked, since that click sends the next preview.
  // The input stays the same, so the new answer alone enables the deploy button.
  f.routes["POST /api/databases/preview"] = {
      200,
      R"({"composeYaml":"services: {}\n","extraPorts":[],"warnings":["Heads up"],)"
      R"("connectionString":"postgresql://app@127.0.0.1:15432/app","credentials":["admin password"]})"};
  QTest::mouseClick(visibleButton(w, "Re-check"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return w->deployButton()->isEnabled(); }));
  EXPECT_TRUE(shows(w, QString("Resources")));
  // Mixes both sources of values: 1024 MB and 10 GB are the engine's defaults, while 0.5 CPU was
  // typed in the resources step. QChar(0xB7) is the middle dot.
  EXPECT_TRUE(
      showsText(w, QString("1024 MB ") + QChar(0xB7) + " 0.5 CPU " + QChar(0xB7) + " 10 GB"));
  EXPECT_TRUE(showsText(w, "Local only (127.0.0.1:15432)"));
  EXPECT_TRUE(showsText(w, "Heads up"));

  // A refused creation keeps the wizard on the review with the server's words.
  f.routes["POST /api/databases"] = {409, R"({"error":"name orders-db is taken"})"};
  // The spaces are deliberate: the request body further down must contain "CR-1" without them.
  QTest::keyClicks(w->changeRequestField(), " CR-1 ");
  QTest::mouseClick(w->deployButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return openDialogOf<AppDialog>(w) != nullptr; }));
  EXPECT_TRUE(showsText(openDialogOf<AppDialog>(w), "name orders-db is taken"));
  ASSERT_TRUE(clickInDialog(w, "OK"));
  // The refusal must not use up the accepted preview, so the user can try again without another
  // check.
  EXPECT_TRUE(w->deployButton()->isEnabled());
  // The space after the path keeps preview requests out of the match. The body then shows that
  // choices from different steps all arrive: the port typed in resources, the edition and the
  // count of 14 set by the production profile.
  auto sent = Json::parse(f.last("POST /api/databases ")->body);
  EXPECT_EQ(sent["changeRequest"], "CR-1");
  EXPECT_EQ(sent["port"], 15432);
  EXPECT_EQ(sent["edition"], "Standard");
  EXPECT_EQ(sent["backup"]["retentionCount"], 14);

  // The creation is accepted but its deployment still waits for approval. The wizard treats that
  // as success: it answers the new id "d9" and closes, and only its message differs.
  f.routes["POST /api/databases"] = {202, R"({"database":)" + instanceJson("d9", "orders-db") +
                                              R"(,"deployment":{"status":"pending_approval"}})"};
  QTest::mouseClick(w->deployButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->toString(), "d9");
  EXPECT_TRUE(f.snacked("orders-db is waiting for deployment approval."));
  EXPECT_EQ(f.nav.top(), home);
}

struct DetailFixture : Fixture {
  // Set the detail and credentials routes before calling this, because the page loads both when it
  // opens. The result of the wait is ignored, so a load that never finishes shows up in the
  // caller's own checks. The home page underneath lets a test pop the detail page.
  DatabaseDetailScreen* open(bool admin) {
    auto* d = new DatabaseDetailScreen(&api, "d1", admin, env());
    first(new Page("home"));
    nav.push(d);
    spinUntil([&] { return d->detail().has_value() && d->credentialsLoaded(); });
    return d;
  }
};

// Follows one credential through reveal, copy, timed masking and a rotation that failed halfway,
// then closes the page with requests pending. The steps build on each other: the copy needs the
// value on screen, and the masking needs the timer started by the reveal.
TEST(DatabaseDetailFake, RevealCopyRotationAndLateAnswers) {
  DetailFixture f;
  f.routes["GET /api/databases/d1"] = {200, instanceJson("d1", "orders", R"(,"canManage":true)")};
  f.routes["GET /api/databases/d1/credentials"] = {200, kAdminCredential};
  f.routes["POST /api/secrets/c1/reveal"] = {200, R"({"value":"s3cret-value"})"};
  auto* d = f.open(true);
  ASSERT_TRUE(d->credential("Admin"));
  // A copy rather than a reference, because it is used again after the credentials have been
  // loaded anew.
  const DatabaseCredential c = *d->credential("Admin");
  QWidget* row = d->credentialRow("c1");
  ASSERT_TRUE(row);
  QTest::mouseClick(row->findChild<QToolButton*>("revealButton"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return shows(d, "s3cret-value"); }));
  // Copying a shown value sends no request and marks the clipboard as a secret.
  size_t reveals = f.server.count("POST /api/secrets/c1/reveal");
  // The row is looked up again instead of using `row`, which dates from before the value was
  // revealed.
  QTest::mouseClick(d->credentialRow("c1")->findChild<QToolButton*>("copyButton"), Qt::LeftButton);
  EXPECT_TRUE(f.snacked("Copied. Clear your clipboard when you're done."));
  EXPECT_EQ(f.server.count("POST /api/secrets/c1/reveal"), reveals);
  const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->text(), "s3cret-value");
  // Clipboard managers that honour this KDE format leave the entry out of their history.
  EXPECT_EQ(clip->data("x-kde-passwordManagerHint"), "secret");
  // The 30-second timer masks it again.
  EXPECT_EQ(f.tickers.fireOnce(30s), 1);
  EXPECT_TRUE(shows(d, "••••••••"));
  EXPECT_FALSE(showsText(d, "s3cret-value"));
  EXPECT_FALSE(d->revealed("c1"));

  // A rotation the vault couldn't store: the last copy, then a reload.
  f.routes["POST /api/secrets/c1/rotate"] = {
      500, R"({"error":"vault write failed","newPassword":"N3w-Pass"})"};
  // Counted before the rotation, so the reload after "Done" can be told apart from the load at
  // opening.
  size_t loads = f.server.count("GET /api/databases/d1/credentials");
  d->rotate(c);
  ASSERT_TRUE(clickInDialog(d, "Rotate"));
  auto* saved = waitDialog<UnsavedPasswordDialog>(d);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->secretLabel()->text(), "N3w-Pass");
  // Escape closes an ordinary Qt dialog. Here that would lose a password that the server couldn't
  // store and that is shown nowhere else, so the dialog has to ignore the key.
  QTest::keyClick(saved, Qt::Key_Escape);  // only "Done" closes it
  drain();
  EXPECT_TRUE(saved->isVisible());
  QTest::mouseClick(saved->copyButton(), Qt::LeftButton);
  // Copying must not close it either, so the user can still read the password if the paste goes
  // wrong.
  EXPECT_TRUE(saved->isVisible());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "N3w-Pass");
  QTest::mouseClick(saved->doneButton(), Qt::LeftButton);
  EXPECT_TRUE(
      spinUntil([&] { return f.server.count("GET /api/databases/d1/credentials") > loads; }));

  // No tick load while one is unanswered; a closed page shows nothing late.
  ASSERT_TRUE(spinUntil([&] { return !d->detailLoading(); }));
  // Changes only the hold flag, so the route keeps its status and body and answers normally once
  // released.
  f.routes["GET /api/databases/d1"].hold = true;
  // The trailing space keeps "/credentials" requests out of this count.
  size_t details = f.server.count("GET /api/databases/d1 ");
  f.tickers.fire(10s);
  ASSERT_TRUE(spinUntil([&] { return f.server.heldCount() == 1; }));
  f.tickers.fire(10s);
  drain();
  EXPECT_EQ(f.server.count("GET /api/databases/d1 "), details + 1);
  // Now two different requests are pending, a detail reload and a reveal, and both answers will
  // arrive after the page has gone.
  f.routes["POST /api/secrets/c1/reveal"].hold = true;
  d->reveal(c);
  ASSERT_TRUE(spinUntil([&] { return f.server.heldCount() == 2; }));
  size_t shown = f.snacks().size();
  f.nav.pop();
  drain();
  f.server.releaseHeld();
  // Something that must not happen can't be waited for, so the late answers get a fixed 200 ms to
  // do harm before the checks.
  QTest::qWait(200);
  drain();
  EXPECT_EQ(f.snacks().size(), shown);
  // The late reveal must not start a mask timer either, as it would fire for a page that no longer
  // exists.
  EXPECT_EQ(f.tickers.pendingOnce(30s), 0);
}

// A database whose container stopped, or whose deployment failed, says why
// and where the way back is, as the server gives it.
TEST(DatabaseDetailFake, ADatabaseThatNeedsAttentionSaysWhy) {
  // The two cases differ in where the reason comes from. An unhealthy database gives its health
  // message. A failed one has both a health message and a failure reason, and the failure reason
  // must win. The same advice follows either text.
  struct Case {
    std::string extra, pill, text;
  } cases[] = {
      {R"(,"healthStatus":"unhealthy","healthMessage":"service db: container not running")",
       "Unhealthy",
       "service db: container not running. Redeploy it, or restore a backup, from its "
       "deployment."},
      {R"(,"phase":"failed","healthStatus":"unhealthy","healthMessage":"restore failed: x",)"
       R"("failureReason":"image pull failed")",
       "Failed", "image pull failed. Redeploy it, or restore a backup, from its deployment."},
  };
  for (const auto& c : cases) {
    // Adds the pill's text to any failure message, so it is clear which case broke.
    SCOPED_TRACE(c.pill);
    // A new fixture for each case, so routes and recorded requests don't carry over.
    DetailFixture f;
    f.routes["GET /api/databases/d1"] = {200, instanceJson("d1", "orders", c.extra)};
    f.routes["GET /api/databases/d1/credentials"] = {200, kAdminCredential};
    auto* d = f.open(true);
    ASSERT_TRUE(d->detail().has_value());
    EXPECT_TRUE(spinUntil([&] { return showsText(d, QString::fromStdString(c.text)); }));
    auto* pill = d->findChild<StatusPill*>("databaseStatus");
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->label().toStdString(), c.pill);
  }
}

TEST(DatabaseDetailFake, MenusBackupsAndMigrationSearch) {
  DetailFixture f;
  std::string eleven;
  // Builds b0 to b10, with a comma before every entry except the first. Eleven is one more than
  // the page lists, so ten rows appear and the note speaks of 1 older backup.
  for (int i = 0; i < 11; ++i) eleven += (i ? "," : "") + backupJson("b" + std::to_string(i));
  f.routes["GET /api/databases/d1"] = {
      200, instanceJson("d1", "orders", R"(,"canManage":true,"backups":[)" + eleven + "]")};
  f.routes["GET /api/databases/d1/credentials"] = {200, "[]"};
  auto* d = f.open(true);
  // The full menu, available because the user is an admin, may manage the database, and it is a
  // persistent PostgreSQL.
  EXPECT_EQ(d->actionValues(),
            (QStringList{"configure", "clone", "refresh", "logical-backup", "migrate", "remove"}));
  EXPECT_EQ(d->backupsSection()->findChildren<QWidget*>("backupRow").size(), 10);
  EXPECT_TRUE(shows(
      d, QString("1 older backups ") + QChar(0x2014) + " see the deployment's backups screen."));
  EXPECT_TRUE(showsText(d,
                        "PostgreSQL runs without authentication in this template, so there "
                        "are no credentials. Keep its access local."));
  // Unlike the connection string in the instance, the JDBC form carries no user name.
  EXPECT_TRUE(showsText(d, "jdbc:postgresql://127.0.0.1:5432/app"));

  // Back up now without the flag uses the policy's live mode.
  f.routes["POST /api/databases/d1/backups"] = {202, R"({"backupId":"bx"})"};
  QTest::mouseClick(visibleButton(d, "Back up now"), Qt::LeftButton);
  EXPECT_TRUE(f.snacked("Backup started."));
  EXPECT_EQ(f.last("POST /api/databases/d1/backups")->body, "");

  // Migrating a 16 offers only older majors the user may manage, their logical exports.
  f.routes["GET /api/databases"] = {200,
                                    "[" + instanceJson("d1", "orders") + "," +
                                        instanceJson("d2", "old14", R"(,"version":"14.9")") + "," +
                                        instanceJson("d3", "new17", R"(,"version":"17")") + "," +
                                        instanceJson("d4", "theirs15", R"(,"version":"15")") + "]"};
  // Version 14.9 counts as major 14, below 16, so this database qualifies. Of its two backups only
  // L1 has the logical format, so V1 must not be offered.
  f.routes["GET /api/databases/d2"] = {
      200, instanceJson("d2", "old14",
                        R"(,"version":"14.9","canManage":true,"backups":[)" +
                            backupJson("L1", R"(,"format":"postgres_custom")") + "," +
                            backupJson("V1") + "]")};
  // Old enough and with a logical export, but the user may not manage it, so L2 has to stay out.
  // The list entry doesn't carry that right, which is why the details have to be loaded to find
  // out.
  f.routes["GET /api/databases/d4"] = {
      200, instanceJson("d4", "theirs15",
                        R"(,"version":"15","canManage":false,"backups":[)" +
                            backupJson("L2", R"(,"format":"postgres_custom")") + "]")};
  d->chooseAction("migrate");
  AppDialog* list = waitDialog<AppDialog>(d);
  ASSERT_TRUE(list);
  auto choices = list->findChildren<QPushButton*>("choice");
  // One choice is left from four databases: d1 is the target itself, d3 is newer, d4 isn't
  // manageable, and d2 contributes L1 alone.
  ASSERT_EQ(choices.size(), 1);
  EXPECT_TRUE(choices[0]->text().startsWith(QString("old14 v14.9 ") + QChar(0xB7)));
  // The version in the list is enough to rule out d3, so its details are never requested.
  EXPECT_EQ(f.server.count("GET /api/databases/d3"), 0u);
  f.routes["POST /api/databases/d1/migrate-from-backup"] = {
      202,
      R"({"deploymentId":"dep-d1","status":"dispatched","revision":2,"message":"Migration started"})"};
  QTest::mouseClick(choices[0], Qt::LeftButton);
  ASSERT_TRUE(clickInDialog(d, "Migrate"));
  ASSERT_TRUE(
      spinUntil([&] { return f.last("POST /api/databases/d1/migrate-from-backup") != nullptr; }));
  EXPECT_EQ(Json::parse(f.last("POST /api/databases/d1/migrate-from-backup")->body)["backupId"],
            "L1");

  // Refresh finds no consistent backup of a compatible database.
  d->chooseAction("refresh");
  EXPECT_TRUE(f.snacked(QString("No compatible consistent backup is available. On the source "
                                "database, use More backup options ") +
                        QChar(0x25B8) +
                        " Consistent backup, wait for it to complete, then try again."));
}

TEST(DatabaseDetailFake, RolesEnginesAndVolatileDatabases) {
  // The actions need both the admin role and canManage, so the first two cases each lack one and
  // expect an empty list. The third has both, but an engine that keeps nothing on disk is left
  // with "configure" and "remove".
  struct Case {
    bool admin;
    std::string extra;
    QStringList actions;
    bool backups;
  } cases[] = {
      {false, R"(,"canManage":true)", {}, true},
      {true, R"(,"canManage":false)", {}, true},
      {true,
       R"(,"canManage":true,"engine":"redis","persistent":false)",
       {"configure", "remove"},
       false},
  };
  for (const auto& c : cases) {
    DetailFixture f;
    f.routes["GET /api/databases/d1"] = {200, instanceJson("d1", "orders", c.extra)};
    f.routes["GET /api/databases/d1/credentials"] = {200, kAdminCredential};
    auto* d = f.open(c.admin);
    EXPECT_EQ(d->actionValues(), c.actions) << c.extra;
    // With no actions the menu must be absent altogether, not merely empty.
    EXPECT_EQ(d->actionsMenu() != nullptr, !c.actions.isEmpty());
    EXPECT_EQ(d->backupsSection() != nullptr, c.backups);
    // This button depends on the role and on the backups section, not on canManage: the second
    // case has canManage false and still expects it.
    EXPECT_EQ(visibleButton(d, "Back up now") != nullptr, c.admin && c.backups);
    // Only the role counts here. The Redis case expects the button too, since the instance text
    // still says that temporary users are supported.
    EXPECT_EQ(visibleButton(d, "Temporary login") != nullptr, c.admin);
  }
}

TEST(DatabaseDialogsFake, TemporaryLoginShareAndPolicy) {
  DetailFixture f;
  // This cron matches none of the preset schedules, which the policy dialog at the end of the test
  // depends on.
  f.routes["GET /api/databases/d1"] = {
      200, instanceJson("d1", "orders", R"(,"canManage":true,"backupCron":"30 1 * * *")")};
  f.routes["GET /api/databases/d1/credentials"] = {200, kAdminCredential};
  auto* d = f.open(true);

  // The lifetime starts at 8 hours every time; "30 days" sends 43200 minutes.
  f.routes["POST /api/databases/d1/temporary-credentials"] = {
      201, R"({"id":"t1","name":"Temporary","kind":"temporary","username":"tmp_a",)"
           R"("expiresAt":"2026-02-01T00:00:00Z","createdAt":"2026-01-01T00:00:00Z"})"};
  QTest::mouseClick(visibleButton(d, "Temporary login"), Qt::LeftButton);
  auto* temp = waitDialog<TemporaryCredentialDialog>(d);
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->chips()->selected(), QString("8 hours"));
  // Picks another lifetime and then cancels, so that the reopened dialog would give itself away if
  // it remembered the choice.
  QTest::mouseClick(temp->chips()->chip("30 days"), Qt::LeftButton);
  QTest::mouseClick(dialogButton(temp, "Cancel"), Qt::LeftButton);
  // Lets the cancelled dialog finish closing, so the next wait finds the new one.
  drain();
  QTest::mouseClick(visibleButton(d, "Temporary login"), Qt::LeftButton);
  temp = waitDialog<TemporaryCredentialDialog>(d);
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->chips()->selected(), QString("8 hours"));
  QTest::mouseClick(temp->chips()->chip("30 days"), Qt::LeftButton);
  QTest::mouseClick(dialogButton(temp, "Issue"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return f.last("POST /api/databases/d1/temporary-credentials"); }));
  // 30 days of 24 hours of 60 minutes make 43200.
  EXPECT_EQ(Json::parse(f.last("POST /api/databases/d1/temporary-credentials")->body)["ttlMinutes"],
            43200);
  // The expected time goes through formatTimestamp as well, so the check doesn't depend on how
  // times are written.
  EXPECT_TRUE(f.snacked(
      "Issued tmp_a, read-only, until " +
      QString::fromStdString(formatTimestamp(*Instant::parse("2026-02-01T00:00:00Z"))) + "."));

  // Sharing: the owner isn't offered; "No expiry" sends none; a refusal keeps the pick.
  f.routes["GET /api/secrets/c1/grants"] = {200, "[]"};
  f.routes["GET /api/users/directory"] = {
      200, R"([{"id":"u0","email":"owner@x"},{"id":"u1","email":"bob@x"}])"};
  // Changing this copy is enough to set an owner, as share() works from the credential it is
  // given. The directory lists u0 and u1, so leaving out the owner u0 makes the picker hold a
  // single entry.
  DatabaseCredential c = *d->credential("Admin");
  c.ownerId = "u0";
  d->share(c);
  auto* share = waitDialog<ShareDialog>(d);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->windowTitle(), "Share admin");
  ASSERT_TRUE(spinUntil([&] { return share->userPicker()->count() == 1; }));
  EXPECT_TRUE(spinUntil([&] { return shows(share, "Not shared with anyone."); }));
  EXPECT_EQ(share->userPicker()->itemText(0), "bob@x");
  EXPECT_FALSE(share->shareButton()->isEnabled());
  share->userPicker()->setCurrentIndex(0);
  QTest::mouseClick(share->expiryChips()->chip("No expiry"), Qt::LeftButton);
  f.routes["PUT /api/secrets/c1/grants/u1"] = {403, R"({"error":"only the owner can share"})"};
  QTest::mouseClick(share->shareButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !share->errorText().isEmpty(); }));
  EXPECT_EQ(share->errorText(), "only the owner can share");
  EXPECT_TRUE(share->shareButton()->isEnabled());
  // The key must be missing altogether; a null value would fail this check.
  EXPECT_FALSE(Json::parse(f.last("PUT /api/secrets/c1/grants/u1")->body).contains("expiresAt"));
  // The answer is the list of grants after the change, and the new row is expected from it.
  f.routes["PUT /api/secrets/c1/grants/u1"] = {
      200, R"([{"userId":"u1","email":"bob@x","createdAt":"2026-01-01T00:00:00Z"}])"};
  QTest::mouseClick(share->shareButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return share->grantRow("bob@x") != nullptr; }));
  EXPECT_TRUE(shows(share, "No expiry"));
  // Success clears the person, which disables the button again and prevents sharing twice by
  // accident. The chosen expiry stays for the next person.
  EXPECT_EQ(share->userPicker()->currentIndex(), -1);
  EXPECT_FALSE(share->shareButton()->isEnabled());
  EXPECT_EQ(share->expiryChips()->selected(), QString("No expiry"));
  share->reject();
  drain();

  // The policy dialog: an extra "(UTC)" option for an unknown cron, gone after picking.
  d->editPolicy();
  auto* policy = waitDialog<BackupPolicyDialog>(d);
  ASSERT_TRUE(policy);
  // Five presets plus the extra entry for the current cron.
  ASSERT_EQ(policy->schedule()->count(), 6);
  EXPECT_EQ(policy->schedule()->currentText(), "30 1 * * * (UTC)");
  policy->schedule()->setCurrentIndex(1);
  // QComboBox emits activated() only when a user picks an entry, not when code sets the index, so
  // the test emits it by hand. That makes the dialog drop the extra entry, and the count falls
  // from 6 to 5.
  policy->schedule()->activated(1);
  EXPECT_EQ(policy->schedule()->count(), 5);
  // An empty count is sent as 0, as the body below shows.
  policy->count()->clear();
  // The field already holds "0". The letter and the minus are rejected and the 1 is appended,
  // giving "01", which is sent as the number 1.
  QTest::keyClicks(policy->days(), "a1-");
  EXPECT_EQ(policy->days()->text(), "01");
  f.routes["PUT /api/databases/d1/backup-policy"] = {400, R"({"error":"retention too long"})"};
  QTest::mouseClick(policy->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !policy->errorText().isEmpty(); }));
  EXPECT_EQ(policy->errorText(), "retention too long");
  // A refusal leaves the dialog open and usable, with the server's text in it.
  EXPECT_TRUE(policy->saveButton()->isEnabled());
  auto body = Json::parse(f.last("PUT /api/databases/d1/backup-policy")->body);
  EXPECT_EQ(body["cron"], "0 * * * *");
  EXPECT_EQ(body["retentionCount"], 0);
  EXPECT_EQ(body["retentionDays"], 1);
}

}  // namespace
}  // namespace vl::app
