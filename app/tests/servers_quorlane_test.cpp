// The Servers module against the real vl-quorlane and vl-agent on the test
// Docker Engine: the list and a server's live page, enrolling a second real
// agent with the dialog's token, the server's refusal to remove a connected
// server, and removal once the agent is stopped. Screenshots on the way.

#include <gtest/gtest.h>
#include <QDir>
#include <QTest>
#include <atomic>

#include "app/core/server_view.h"
#include "app/features/auth/login_screen.h"
#include "app/features/containers/container_list_screen.h"
#include "app/features/images/image_list_screen.h"
#include "app/features/networks/network_list_screen.h"
#include "app/features/servers/add_server_dialog.h"
#include "app/features/servers/server_detail_screen.h"
#include "app/features/servers/server_list_screen.h"
#include "app/features/shell/app_shell.h"
#include "app/features/shell/runtime_status_bar.h"
#include "app/features/shell/session_gate.h"
#include "app/tests/quorlane_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/painted.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::docker;
using testing::drain;
using testing::Quorlane;
using testing::spinUntil;

// Looks through top-level widgets alone and matches subclasses of D as well. It doesn't wait: a
// dialog that isn't visible yet gives nullptr, as does one that was closed but not yet deleted.
template <class D>
D* openDialogOf() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<D*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// Tells the removal prompt from other dialogs by its object name. Like openDialogOf it looks once,
// so it must be called after the prompt is up.
AppDialog* openRemoveDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "removeServerDialog" && w->isVisible())
      return dynamic_cast<AppDialog*>(w);
  return nullptr;
}

// Signs in through the form as a person would and returns when the shell is ready for use. A
// failed ASSERT here ends this helper and marks the test failed; it doesn't return from the
// calling test.
void signIn(SessionGate& g, const std::string& email, const std::string& password) {
  LoginScreen* login = g.loginScreen();
  ASSERT_TRUE(login);
  login->emailField()->edit()->setText(QString::fromStdString(email));
  login->passwordField()->edit()->setText(QString::fromStdString(password));
  login->submit();
  ASSERT_TRUE(spinUntil([&] { return g.shell() != nullptr && g.shell()->ready(); }));
}

// Parses without exceptions: an empty or broken body becomes a discarded value, for which
// is_array() is false. The polling loops therefore treat it as "not yet" and ask again.
nlohmann::json servers(Quorlane& q) {
  return nlohmann::json::parse(q.Call("GET", "/api/servers"), nullptr, false);
}

// One long path through the module, where later steps build on earlier ones: the first agent's
// server is viewed, its removal is refused while the agent is connected, a second agent joins, the
// first is stopped and its server removed, and a viewer then sees what is left.
TEST(ServersAgainstQuorlane, ListDetailEnrollRemove) {
  VL_REQUIRE_TEST_DATABASE(admin);
  const char* dockerHost = std::getenv("VL_TEST_DOCKER_HOST");
  VL_SKIP_UNLESS(dockerHost, "VL_TEST_DOCKER_HOST is not set; no Docker Engine for the agent");
  Quorlane q;
  // Not a loopback name for the app: the session is a password sign-in.
  auto started = q.Start(admin, "127.0.0.2");
  ASSERT_TRUE(started) << started.error().Message();
  // This session serves the fixture's own requests. The app signs in separately, through its login
  // form, further down.
  q.SignInAsAdmin();
  q.Call("POST", "/api/users", 201,
         R"({"email":"viewer@example.com","password":"viewer-password-1","role":"viewer"})");
  auto enroll = nlohmann::json::parse(q.Call("POST", "/api/servers/enroll-token"));
  q.StartAgent(dockerHost, enroll["token"].get<std::string>());

  // A busybox container the agent reports.
  std::string cname = "vl-app-servers-" + RandomHex(6);
  auto run = docker(dockerHost, {"run", "-d", "--name", cname, "--network", "none",
                                 "busybox:latest", "sleep", "600"});
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_data : run.error().Message());
  // Runs on an early return from a fatal check as well, so the container doesn't stay behind on
  // the shared engine.
  struct Cleanup {
    std::string host, name;
    ~Cleanup() { docker(host, {"rm", "-f", name}); }
  } cleanup{dockerHost, cname};

  std::string serverId;
  // An entry in the list isn't enough to go on: the page tests need figures, so the loop waits
  // until the entry has "lastResources", for at most 90 s, and stops early if the agent exits.
  for (auto deadline = std::chrono::steady_clock::now() + 90s;;) {
    auto list = servers(q);
    if (list.is_array() && list.size() == 1 && list[0].contains("lastResources")) {
      serverId = list[0]["id"].get<std::string>();
      break;
    }
    ASSERT_FALSE(q.AgentExited()) << q.Logs();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << q.Logs();
    std::this_thread::sleep_for(200ms);
  }
  // The raw JSON supplies the expected platform, version and so on, so the page is compared with
  // the server's own words and not with the app's decoding of them.
  auto stored = nlohmann::json::parse(q.Call("GET", "/api/servers/" + serverId));

  // The app's clock runs with the real one, shifted when the test says so.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  // Periodic work in the app runs when the test fires its ticker, not by time passing. Declared
  // before the gate, the tickers outlive the widgets that use them.
  testing::ManualTickers tickers;
  AppEnv env;
  env.tickers = tickers.factory();
  // The offset is in microseconds, so 181'000'000 moves the app's clock 181 s ahead. The lambda
  // shares ownership of the offset, which lets a later store reach the copy of `env` held by the
  // app. The server's clock isn't touched.
  env.now = [offset] { return Instant::fromMicros(Instant::now().micros() + offset->load()); };
  SessionGate gate(q.BaseURL(), std::make_shared<MemoryAuthStorage>(), env);
  gate.resize(1280, 800);
  gate.show();
  ASSERT_TRUE(spinUntil([&] { return gate.loginScreen() != nullptr; }));
  signIn(gate, q.Email(), q.Password());
  AppShell* shell = gate.shell();
  shell->selectModule(0);
  auto* list = dynamic_cast<ServerListScreen*>(shell->moduleRoot(0));
  ASSERT_TRUE(list) << "the Servers module shows its list";
  ASSERT_TRUE(spinUntil([&] { return list->cardFor(serverId) != nullptr; }));
  ServerCard* card = list->cardFor(serverId);
  EXPECT_EQ(card->pill()->label(), "Online");
  EXPECT_TRUE(card->seen()->text().startsWith("Seen ")) << card->seen()->text().toStdString();
  EXPECT_EQ(list->summaryTexts(), (QStringList{"1 online", "0 disconnected", "1 total"}));
  // A copy, not a reference: its name is needed for the last message, after this card has gone
  // from the list.
  const Server listed = card->server();
  ASSERT_TRUE(listed.lastResources);
  // The expected text comes from the app's own formatter fed with the card's figures, so this
  // checks that each meter is wired to the right figure (0 to CPU, 1 to memory), not how a
  // percentage is written.
  EXPECT_EQ(card->meter(0)->valueLabel()->text().toStdString(),
            usageMeterLook(listed.lastResources->cpuPercent, false).text);
  EXPECT_EQ(card->meter(1)->valueLabel()->text().toStdString(),
            usageMeterLook(listed.lastResources->memPercent, false).text);
  EXPECT_FALSE(card->menu()->canRemove());
  EXPECT_EQ(card->menu()->entryNote(), "Only disconnected servers can be removed");
  testing::shot(&gate, "servers-admin-1280");
  gate.resize(500, 800);
  testing::shot(&gate, "servers-admin-500");
  // The rail's scroll bar and the pills at a small wide window.
  gate.resize(900, 640);
  testing::shot(&gate, "servers-admin-900x640");
  gate.resize(1280, 800);

  // The server's page.
  QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(40, 20));
  ASSERT_TRUE(spinUntil(
      [&] { return dynamic_cast<ServerDetailScreen*>(shell->moduleNavigator()->top()); }));
  auto* detail = dynamic_cast<ServerDetailScreen*>(shell->moduleNavigator()->top());
  // The details and the history load separately. Both must be in before the range clicks, or the
  // wait for a history there could end on this first one.
  ASSERT_TRUE(spinUntil([&] { return detail->detailLoaded() && !detail->loadingHistory(); }));
  EXPECT_EQ(detail->fact("Platform").toStdString(),
            stored["os"].get<std::string>() + "/" + stored["arch"].get<std::string>());
  EXPECT_EQ(detail->fact("Agent").toStdString(), stored["agentVersion"].get<std::string>());
  EXPECT_EQ(detail->fact("ID").toStdString(), serverId);
  EXPECT_EQ(detail->pill()->label(), "Online");
  EXPECT_FALSE(detail->menu()->canRemove());
  EXPECT_EQ(detail->menu()->entryNote(), "Only disconnected servers can be removed");

  // Each range asks its own history, and every answer lands.
  for (int i : {0, 2, 3, 1}) {
    // The passes take the ranges in the order 0, 2, 3, 1, so no pass repeats the one before it,
    // and the page is left on range 1 for the sample count that follows.
    SegmentedButton* sel = detail->rangeSelector();
    QTest::mouseClick(sel, Qt::LeftButton, {}, sel->segmentRect(i).center());
    EXPECT_EQ(detail->range(), serverHistoryRanges()[i]);
    ASSERT_TRUE(spinUntil([&] { return !detail->loadingHistory(); }));
    EXPECT_FALSE(detail->state().history().empty()) << i;
  }
  // One sample per heartbeat, and the container in the card after one.
  size_t before = detail->state().history().size();
  // The time of the last update serves as the change marker. Once it moves, one heartbeat has been
  // applied, and the history must have grown by exactly one sample.
  auto last = detail->state().lastUpdate();
  // The real agent sends its heartbeats in its own time and the manual tickers can't hurry them,
  // hence a limit of 90000 ms.
  ASSERT_TRUE(spinUntil([&] { return detail->state().lastUpdate() != last; }, 90000)) << q.Logs();
  EXPECT_EQ(detail->state().history().size(), before + 1);
  QWidget* row = nullptr;
  // The container was started after the agent, so the page may need a further heartbeat before it
  // has a row for it.
  ASSERT_TRUE(spinUntil(
      [&] {
        for (QWidget* r : detail->containerRows())
          if (testing::showsText(r, QString::fromStdString(cname))) row = r;
        return row != nullptr;
      },
      90000));
  testing::shot(&gate, "server-detail-1280");
  gate.resize(500, 800);
  testing::shot(&gate, "server-detail-500");
  gate.resize(1280, 800);
  drain();

  // A container row opens that container's page.
  for (QWidget* r : detail->containerRows())
    if (testing::showsText(r, QString::fromStdString(cname))) row = r;
  // The row was looked up again just above, so the click goes to a widget the page holds now and
  // not to a pointer kept across two resizes and their queued work.
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, 10));
  ASSERT_TRUE(spinUntil([&] { return shell->moduleNavigator()->top() != detail; }));
  auto* containerPage = dynamic_cast<Page*>(shell->moduleNavigator()->top());
  ASSERT_TRUE(containerPage);
  EXPECT_EQ(containerPage->title()->text().toStdString(), cname);
  // Going back must uncover the same detail page: `detail` is used again below without a new
  // lookup.
  shell->moduleNavigator()->pop();
  drain();

  // With the app's clock 181 s ahead the page allows removal; the server refuses it.
  offset->store(181'000'000);
  // Moving the clock alone redraws nothing. The page works out the status again on its render
  // tick, which has to be fired by hand here.
  tickers.fire(ServerDetailScreen::kRenderPeriod);
  EXPECT_EQ(detail->pill()->label(), "Disconnected");
  ASSERT_TRUE(detail->menu()->canRemove());
  detail->menu()->choose();
  AppDialog* confirm = openRemoveDialog();
  ASSERT_TRUE(confirm);
  confirm->answer(true);
  SnackBarHost* snacks = snackBarHost(detail);
  // No message has been shown up to now, so the first entry in the history is the answer to this
  // removal.
  ASSERT_TRUE(spinUntil([&] { return !snacks->history().empty(); }));
  EXPECT_EQ(snacks->history().back().toStdString(),
            "Couldn't remove server: this server's agent is still connected; stop the agent "
            "before removing the server");
  // A refusal must leave the page open and no longer busy, so that the removal can be tried again.
  EXPECT_FALSE(detail->removing());
  EXPECT_EQ(shell->moduleNavigator()->top(), detail);
  // Back to real time, or the app would go on judging connected servers as disconnected in the
  // steps that follow.
  offset->store(0);
  shell->moduleNavigator()->maybePop();
  drain();

  // Add server: the command per platform and runtime, then a second real agent with its token.
  list->openAddServer();
  AddServerDialog* add = openDialogOf<AddServerDialog>();
  ASSERT_TRUE(add);
  // Loading ends with a token or with an error. The next check tells the two apart and prints the
  // error.
  ASSERT_TRUE(spinUntil([&] { return !add->loading(); }));
  ASSERT_TRUE(add->token()) << add->error().value_or("").toStdString();
  // Copied now because the second agent enrolls with it after this dialog is closed.
  const std::string token = add->token()->token;
  const std::string base(kAgentInstallBase);
  // Nothing has been chosen yet, so this also pins the defaults: the Linux script and the docker
  // runtime.
  EXPECT_EQ(add->commandText().toStdString(),
            "curl -fsSL " + base +
                "/install-agent.sh | sudo sh -s -- --server=<control-plane-host>:8443 --token=" +
                token + " --runtime=docker");
  EXPECT_TRUE(add->hintLabel()->text().startsWith("Run this on a Linux machine"));
  testing::shot(add, "add-server-1280");
  // macOS changes both the script and the way it is run: it is piped to a plain sh, without sudo.
  add->setPlatform("macOS");
  add->setRuntime("podman");
  EXPECT_EQ(add->commandText().toStdString(),
            "curl -fsSL " + base +
                "/install-agent-macos.sh | sh -s -- --server=<control-plane-host>:8443 --token=" +
                token + " --runtime=podman");
  // Windows gets the Linux command, since the hint sends the user into an Ubuntu WSL2 shell. The
  // runtime is set back explicitly because the step before left it on podman.
  add->setPlatform("Windows");
  add->setRuntime("docker");
  EXPECT_EQ(add->commandText().toStdString(),
            "curl -fsSL " + base +
                "/install-agent.sh | sudo sh -s -- --server=<control-plane-host>:8443 --token=" +
                token + " --runtime=docker");
  EXPECT_TRUE(add->hintLabel()->text().startsWith("Run this command inside an Ubuntu WSL2"));

  // The second agent, started as the fixture starts the first, with its own state folder.
  std::filesystem::path dir2 =
      std::filesystem::temp_directory_path() / ("vl-app-agent2-" + RandomHex(6));
  std::filesystem::create_directories(dir2);
  {
    // The block closes the stream, so the whole file is on disk before the agent reads it. With a
    // state file in a folder of its own, this agent enrolls as a second server and shares nothing
    // with the first.
    std::ofstream cfg(dir2 / "agent.yaml");
    cfg << "server: " << q.GRPC() << "\n"
        << "token: " << token << "\n"
        << "state_path: " << (dir2 / "agent" / "state.json").string() << "\n"
        << "container_host: " << dockerHost << "\n";
  }
  // An optional, so that the process can be ended at a chosen point, before its folder is deleted.
  std::optional<Background> agent2;
  ProcessOptions opts;
  opts.argv = {VL_AGENT_BIN, "--config=" + (dir2 / "agent.yaml").string()};
  agent2.emplace("vl-agent-2", opts);
  // Two entries are enough here. No figures of the second server are checked, so the loop doesn't
  // wait for its first heartbeat as the earlier one did.
  for (auto deadline = std::chrono::steady_clock::now() + 90s;;) {
    auto l = servers(q);
    if (l.is_array() && l.size() == 2) break;
    ASSERT_FALSE(agent2->Exited()) << agent2->Log();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << agent2->Log();
    std::this_thread::sleep_for(200ms);
  }
  add->closeButton()->click();
  // The test fires no ticker after closing the dialog, so the list has to fetch the second server
  // without one.
  ASSERT_TRUE(spinUntil([&] { return list->servers() && list->servers()->size() == 2; }))
      << q.Logs();
  gate.resize(500, 800);
  list->openAddServer();
  add = openDialogOf<AddServerDialog>();
  ASSERT_TRUE(add);
  ASSERT_TRUE(spinUntil([&] { return add->token().has_value(); }));
  testing::shot(add, "add-server-500");
  add->closeButton()->click();
  drain();
  gate.resize(1280, 800);

  // Stop the first agent; once the server knows, removal from its page closes it.
  q.StopAgent();
  // With the clock ahead the app offers removal at once, without waiting out the real time. The
  // server decides by the agent's connection instead, which is why the agent had to be stopped
  // too.
  offset->store(181'000'000);
  QTest::mouseClick(list->cardFor(serverId), Qt::LeftButton, {}, QPoint(40, 20));
  detail = dynamic_cast<ServerDetailScreen*>(shell->moduleNavigator()->top());
  ASSERT_TRUE(detail);
  ASSERT_TRUE(spinUntil([&] { return detail->detailLoaded(); }));
  ASSERT_TRUE(detail->menu()->canRemove());
  // Taken from the list this time: a successful removal closes the detail page, and the message
  // must still be readable afterwards.
  snacks = snackBarHost(list);
  // The history may already hold messages, such as the earlier refusal, so a new one is recognised
  // by the count going up.
  size_t shown = snacks->history().size();
  // Every pass confirms the prompt once and ends in one of two ways: the page closes, which means
  // success, or another message appears, which means a refusal. Refusals are retried until 30 s
  // have passed.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;;) {
    detail->menu()->choose();
    confirm = openRemoveDialog();
    ASSERT_TRUE(confirm);
    confirm->answer(true);
    ASSERT_TRUE(spinUntil([&] {
      return shell->moduleNavigator()->top() != detail || snacks->history().size() > shown;
    }));
    if (shell->moduleNavigator()->top() != detail) break;
    // The server may still count the agent's stream as open for a moment.
    shown = snacks->history().size();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << snacks->history().back().toStdString();
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(spinUntil([&] { return list->cardFor(serverId) == nullptr; }));
  EXPECT_EQ(snacks->history().back().toStdString(), "Removed " + listed.name);
  // The second agent's server stays, and it is the one the viewer finds below.
  EXPECT_EQ(list->servers()->size(), 1u);
  offset->store(0);

  // The viewer's list: no menu, no "Add server", "Deploy" still there.
  gate.onLogout();
  // The shell and pages of the admin's session aren't used past this point. The viewer's are asked
  // from the gate again after signing in.
  ASSERT_TRUE(spinUntil([&] { return gate.loginScreen() != nullptr; }));
  signIn(gate, "viewer@example.com", "viewer-password-1");
  gate.shell()->selectModule(0);
  auto* vlist = dynamic_cast<ServerListScreen*>(gate.shell()->moduleRoot(0));
  ASSERT_TRUE(vlist);
  ASSERT_TRUE(spinUntil([&] { return vlist->servers() && !vlist->servers()->empty(); }));
  ServerCard* vcard = vlist->cardFor(vlist->servers()->front().id);
  // A viewer's card has no menu at all, while the admin's had one whose removal entry was
  // disabled.
  EXPECT_EQ(vcard->menu(), nullptr);
  EXPECT_TRUE(vcard->deployButton()->isVisible());
  // Holds both when the screen has no such action and when it has one that is hidden.
  EXPECT_FALSE(vlist->appBarAction() && vlist->appBarAction()->isVisible());
  testing::shot(&gate, "servers-viewer-1280");
  gate.resize(500, 800);
  testing::shot(&gate, "servers-viewer-500");
  // The agent must be gone before its folder is, because its configuration and state file are in
  // there.
  agent2.reset();
  std::filesystem::remove_all(dir2);
}

// The main screens of the shell against a real agent at each window width a
// person may use, and at 700 pixels with the rail expanded too: the audit runs
// on every shot.
TEST(ServersAgainstQuorlane, MainScreensAtEachWidth) {
  VL_REQUIRE_TEST_DATABASE(admin);
  const char* dockerHost = std::getenv("VL_TEST_DOCKER_HOST");
  VL_SKIP_UNLESS(dockerHost, "VL_TEST_DOCKER_HOST is not set; no Docker Engine for the agent");
  Quorlane q;
  auto started = q.Start(admin, "127.0.0.2");
  ASSERT_TRUE(started) << started.error().Message();
  q.SignInAsAdmin();
  auto enroll = nlohmann::json::parse(q.Call("POST", "/api/servers/enroll-token"));
  q.StartAgent(dockerHost, enroll["token"].get<std::string>());
  // A container with two published ports (on loopback only), so the port texts show.
  std::string cname = "vl-app-screens-" + RandomHex(6);
  const std::string port = std::to_string(testing::freePort()),
                    port2 = std::to_string(testing::freePort());
  auto run =
      docker(dockerHost, {"run", "-d", "--name", cname, "-p", "127.0.0.1:" + port + ":8080", "-p",
                          "127.0.0.1:" + port2 + ":9090", "busybox:latest", "sleep", "600"});
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_data : run.error().Message());
  struct Cleanup {
    std::string host, name;
    ~Cleanup() { docker(host, {"rm", "-f", name}); }
  } cleanup{dockerHost, cname};
  for (auto deadline = std::chrono::steady_clock::now() + 90s;;) {
    auto list = servers(q);
    if (list.is_array() && list.size() == 1 && list[0].contains("lastResources")) break;
    ASSERT_FALSE(q.AgentExited()) << q.Logs();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << q.Logs();
    std::this_thread::sleep_for(200ms);
  }

  testing::ManualTickers tickers;
  testing::TestClock clock;
  AppEnv env = testing::manualEnv(tickers, clock);
  // The manual environment comes with a test clock, but the heartbeats of a real agent carry real
  // times, and their age has to be judged against the real clock.
  env.now = [] { return Instant::now(); };
  SessionGate gate(q.BaseURL(), std::make_shared<MemoryAuthStorage>(), env);
  gate.resize(1280, 800);
  gate.show();
  ASSERT_TRUE(spinUntil([&] { return gate.loginScreen() != nullptr; }));
  signIn(gate, q.Email(), q.Password());
  AppShell* shell = gate.shell();
  // The status bar with the server's figures.
  ASSERT_TRUE(spinUntil([&] {
    // The bar counts as filled when its status has moved on from "Loading" and the disk label
    // shows a figure in place of the em dash (U+2014).
    if (shell->statusBar()->statusText().startsWith("Loading")) return false;
    for (QLabel* l : shell->statusBar()->findChildren<QLabel*>())
      if (l->text().startsWith("Disk ") && !l->text().contains(QChar(0x2014))) return true;
    // Fired from inside the wait: a look that finds no figures yet asks for another poll, since
    // the manual ticker would otherwise leave the bar as it is.
    tickers.fire(RuntimeStatusBar::kPollPeriod);
    return false;
  })) << shell->statusBar()->statusText().toStdString();

  // The other modules: loaded once no spinner shows.
  auto settled = [](QWidget* root) {
    // Queued work runs first, so that a spinner about to be shown or deleted is already in its
    // final state when the widgets are searched.
    drain();
    // Spinner has no meta-object of its own: found as a widget, told by its type.
    for (QWidget* w : root->findChildren<QWidget*>())
      if (dynamic_cast<Spinner*>(w) && w->isVisibleTo(root)) return false;
    return true;
  };
  // `index` is the module's place in the shell, `name` goes into the screenshot names, and
  // `loaded` is asked repeatedly until it holds. Modules that need more than the spinner check
  // come first, so the indexes aren't in order.
  struct Module {
    int index;
    const char* name;
    std::function<bool(QWidget*)> loaded;
  } modules[] = {
      {0, "servers",
       [](QWidget* root) {
         auto* l = dynamic_cast<ServerListScreen*>(root);
         return l && l->servers() && !l->servers()->empty();
       }},
      {1, "containers",
       [&](QWidget* root) {
         auto* l = dynamic_cast<ContainerListScreen*>(root);
         if (!l || !l->settled()) return false;
         // One row is the right count because the loop below types this container's name into the
         // search field before it starts waiting.
         if (l->model()->rowCount() == 1) return true;
         // Not in the inventory yet: the list's next refresh asks again.
         tickers.fire(ContainerListScreen::kRefreshPeriod);
         return false;
       }},
      {3, "images",
       [](QWidget* root) {
         auto* l = dynamic_cast<ImageListScreen*>(root);
         return l && !l->loading();
       }},
      {4, "networks",
       [](QWidget* root) {
         auto* l = dynamic_cast<NetworkListScreen*>(root);
         return l && !l->loading();
       }},
      {2, "alerts", settled},
      {5, "volumes", settled},
      {6, "deploy", settled},
      {7, "databases", settled},
      {8, "kubernetes", settled},
      {9, "users", settled},
  };
  for (const Module& m : modules) {
    // The module before this one left the window at 700 pixels, so the width is reset before the
    // next is opened.
    gate.resize(1280, 800);
    shell->selectModule(m.index);
    if (auto* l = dynamic_cast<ContainerListScreen*>(shell->moduleRoot(m.index))) {
      // Only this test's container: the engine is shared.
      QTest::keyClicks(l->searchField(), QString::fromStdString(cname));
      // Typing just starts the search delay. With manual tickers the filter is applied when that
      // delay is fired here.
      tickers.fireOnce(ContainerListScreen::kSearchDebounce);
    }
    ASSERT_TRUE(spinUntil([&] { return m.loaded(shell->moduleRoot(m.index)); })) << m.name;
    const QString name = QString("shell-") + m.name;
    testing::shot(&gate, name + "-500", {500, 800});
    // At 700 pixels the rail starts collapsed; expanded, the page keeps 356 pixels.
    testing::shot(&gate, name + "-700", {700, 800});
    testing::clickTool(shell, "Expand menu");
    testing::shot(&gate, name + "-700-rail");
    if (m.index == 1) {
      auto* l = dynamic_cast<ContainerListScreen*>(shell->moduleRoot(1));
      // With the rail expanded the page is too narrow for the table, so the containers must be
      // drawn as cards.
      EXPECT_TRUE(l->showingCards());
    }
    testing::shot(&gate, name + "-1280", {1280, 800});
    testing::shot(&gate, name + "-1600", {1600, 900});
    // Back to the rail as it starts at 700 for the next module.
    gate.resize(700, 800);
    drain();
    // The expanded rail has to be undone by hand: if it stayed open, the next module's pass would
    // find no "Expand menu" button and fail. The drain before it matters because clickTool looks
    // once, without waiting.
    testing::clickTool(shell, "Collapse menu");
  }
}

}  // namespace
}  // namespace vl::app
