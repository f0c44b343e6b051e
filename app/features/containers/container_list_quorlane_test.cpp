// The container list against the real vl-quorlane, a real vl-agent and the
// test Docker Engine, used as a person would: search, filters, grouping,
// both layouts, bulk and row actions, a viewer, and a server gone quiet.
// The engine is shared, so every check narrows to this test's containers.

#include <QTest>
#include <QWidgetAction>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/features/containers/container_change_dialogs.h"
#include "app/features/containers/container_detail_screen.h"
#include "app/features/containers/container_fleet_fixture.h"
#include "app/features/containers/container_list_screen.h"
#include "app/features/containers/stream_test_util.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/navigator.h"
#include "internal/shared/testsupport/idle_command.h"

namespace vl::app {
namespace {

using testing::await;
using testing::docker;
using testing::drain;
using testing::Fleet;
using testing::ManualTickers;
using testing::spinUntil;

struct Screen {
  ManualTickers tickers;
  std::chrono::microseconds offset{0};  // the app's clock ahead of the real one
  QWidget root;
  Navigator* nav;
  ContainerListScreen* list;
  Screen(ApiClient* api, bool admin) {
    AppEnv env;
    env.tickers = tickers.factory();
    env.now = [this] { return Instant::fromMicros(Instant::now().micros() + offset.count()); };
    auto* l = new QVBoxLayout(&root);
    l->setContentsMargins(0, 0, 0, 0);
    nav = new Navigator(&root);
    l->addWidget(nav);
    list = new ContainerListScreen(api, admin, env);
    nav->setFirstPage(list);
    root.resize(1280, 800);
    root.show();
  }
  // Refreshes on the 10-second tick (one load at a time) until `done` holds.
  bool until(const std::function<bool()>& done, int ms = 90000) {
    return spinUntil(
        [&] {
          if (done()) return true;
          if (list->settled()) tickers.fire(ContainerListScreen::kRefreshPeriod);
          return false;
        },
        ms);
  }
  int row(const std::string& name) const {
    auto* m = list->model();
    for (int r = 0; r < m->rowCount(); ++r)
      if (auto* c = m->containerAt(r); c && c->info.name == name) return r;
    return -1;
  }
  QString status(const std::string& name) const {
    int r = row(name);
    return r < 0 ? QString()
                 : list->model()->index(r, ContainerListModel::Status).data().toString();
  }
  QStringList names() const {
    QStringList out;
    auto* m = list->model();
    for (int r = 0; r < m->rowCount(); ++r)
      if (auto* c = m->containerAt(r)) out << QString::fromStdString(c->info.name);
    return out;
  }
  // A person clicks a row they can see: the click waits until the table has
  // laid the row out inside its viewport (on a busy machine the layout of a
  // list that just arrived can come a turn later than its model).
  void clickCell(int r, int column) {
    auto* table = list->table();
    table->scrollTo(list->model()->index(r, column));
    QRect cell;
    ASSERT_TRUE(spinUntil([&] {
      cell = table->visualRect(list->model()->index(r, column));
      return table->isVisible() && cell.isValid() &&
             table->viewport()->rect().contains(cell.center());
    }));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
  }
  void clickSlot(const std::string& name, int slot) {
    int r = row(name);
    ASSERT_GE(r, 0) << name;
    QRect cell = list->table()->visualRect(list->model()->index(r, ContainerListModel::Actions));
    QTest::mouseClick(list->table()->viewport(), Qt::LeftButton, {},
                      ContainerTableDelegate::slotRect(cell, slot).center());
  }
  void choose(const QString& dropdown, const QString& text) {
    QComboBox* box = list->dropdown(dropdown);
    int i = box->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    box->setCurrentIndex(i);
    Q_EMIT box->activated(i);
  }
  bool snack(const QString& text) {
    const auto& h = snackBarHost(list)->history();
    return std::find(h.begin(), h.end(), text) != h.end();
  }
};

// A field of the container's engine state ("gone" once it no longer exists).
std::string engineField(Fleet& f, const std::string& name, const std::string& field) {
  auto r = docker(f.dockerHost, {"inspect", "-f", "{{.State." + field + "}}", name});
  if (!r || r->exit_code != 0) return "gone";
  std::string s = r->stdout_data;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string engineState(Fleet& f, const std::string& name) {
  return engineField(f, name, "Status");
}

// The signals the engine sends one container, watched as they happen from
// before an action until the engine reports the container stopped. Its past
// events read afterwards would not do: the engine keeps only its last 256, and
// beside other tests on the shared engine the SIGTERM that opens a 10-second
// stop can be dropped before the read.
class SignalWatch {
 public:
  SignalWatch(const Fleet& f, const std::string& name) : host_(f.dockerHost), name_(name) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(3));
    cancel_ = cancel;
    ProcessOptions o;
    // No --since: only live events, so any line seen means nothing after it is missed.
    o.argv = {"/usr/bin/docker", "events", "--format", "{{.Action}} {{.Actor.Attributes.signal}}"};
    for (const std::string& filter : {"container=" + name, std::string("event=exec_die"),
                                      std::string("event=kill"), std::string("event=stop")})
      o.argv.insert(o.argv.end(), {"--filter", filter});
    o.extra_env = {{"DOCKER_HOST", host_}, {"DOCKER_CONFIG", "/nonexistent-vl-docker-config"}};
    o.merge_stderr = true;
    o.on_stdout_line = [this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    thread_ = std::thread([this, ctx = ctx, o] {
      auto r = RunProcess(ctx, o);
      std::lock_guard<std::mutex> g(mu_);
      if (!r) lines_.push_back("[run failed: " + r.error().Message() + "]");
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~SignalWatch() {
    cancel_();
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Whether the engine's events reach the watch: an exec in the container
  // shows in it. One run before the subscription is made is not seen, so
  // another follows until one is.
  bool live() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      auto r = docker(host_, {"exec", name_, "true"});
      if (!r || r->exit_code != 0) return false;
      std::unique_lock<std::mutex> l(mu_);
      if (cv_.wait_for(l, std::chrono::seconds(2), [&] { return ended_ || has("exec_die"); }))
        return !ended_;
    }
    return false;
  }
  // The signals up to the engine's "stop", one a line.
  std::string untilStopped() {
    if (!spinUntil(
            [&] {
              std::lock_guard<std::mutex> g(mu_);
              return ended_ || has("stop");
            },
            60000))
      return "no stop: " + log();
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto& line : lines_) {
      if (action(line) == "stop") return out;
      if (action(line) == "kill") out += line.substr(5) + "\n";
    }
    return "no stop: " + out;
  }
  std::string log() {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

 private:
  // A line is the event's action, a space and its signal ("<no value>" for none).
  static std::string action(const std::string& line) { return line.substr(0, line.find(' ')); }
  bool has(const std::string& act) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return action(line) == act; });
  }
  std::string host_, name_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread thread_;
};

std::string prefix() {
  return "vl-app-clist-" + RandomHex(4) + "-";
}

// Clicks the "Remove" of the open confirmation titled `title`.
bool confirmRemove(QWidget* w, const QString& title) {
  AppDialog* d = nullptr;
  if (!spinUntil([&] { return (d = testing::openDialogOf<AppDialog>(w)) != nullptr; }, 10000))
    return false;
  if (d->windowTitle() != title && !testing::showsText(d, title)) return false;
  QPushButton* b = testing::visibleButton(d, "Remove");
  if (!b) return false;
  b->click();
  return true;
}

TEST(ContainerListAgainstQuorlane, SearchFiltersLayoutsAndBulkActions) {
  START_FLEET(f);
  std::string p = prefix();
  f.run(testsupport::IdleCommand(), p + "a");
  f.run(testsupport::IdleCommand(), p + "b");
  f.run({"true"}, p + "c");
  std::string a, b, c;
  Screen s(f.api.get(), true);
  auto* list = s.list;
  // The real names carry a random tail after the given prefix.
  ASSERT_TRUE(s.until([&] {
    for (const auto& n : s.names()) {
      std::string name = n.toStdString();
      if (name.starts_with(p + "a")) a = name;
      if (name.starts_with(p + "b")) b = name;
      if (name.starts_with(p + "c")) c = name;
    }
    return !a.empty() && !b.empty() && !c.empty() && s.status(a) == "Running" &&
           s.status(b) == "Running" && s.status(c) == "Stopped";
  })) << s.names().join(",").toStdString();
  // The fleet's chips count the whole shared engine: at least ours.
  auto figure = [&](const QString& label) {
    for (const QString& t : list->summaryTexts())
      if (t.endsWith(" " + label)) return t.section(' ', 0, 0).toInt();
    return -1;
  };
  // The chips follow the options load, which refreshes on the same tick.
  EXPECT_TRUE(s.until([&] {
    return figure("running") >= 2 && figure("stopped") >= 1 && figure("total") >= 3;
  })) << list->summaryTexts().join(",").toStdString();

  // Typing sends nothing until the debounce fires, then one request.
  int loads = list->loads();
  list->searchField()->setFocus();
  QTest::keyClicks(list->searchField(), QString::fromStdString(p));
  EXPECT_EQ(list->loads(), loads);
  EXPECT_EQ(s.tickers.fireOnce(ContainerListScreen::kSearchDebounce), 1);
  EXPECT_EQ(list->loads(), loads + 1);
  ASSERT_TRUE(spinUntil([&] { return s.names().size() == 3; }))
      << s.names().join(",").toStdString();

  s.choose("Status", "exited");
  ASSERT_TRUE(spinUntil([&] { return s.names() == QStringList{QString::fromStdString(c)}; }));
  s.choose("Group by", "Server");
  ASSERT_EQ(list->model()->rowCount(), 2);
  ASSERT_TRUE(list->model()->isGroup(0));
  EXPECT_EQ(list->model()->groupAt(0)->name, list->model()->containerAt(1)->serverName);
  s.choose("Status", "All");
  ASSERT_TRUE(spinUntil([&] { return s.names().size() == 3; }));
  EXPECT_EQ(list->model()->rowCount(), 4);  // one group and our three

  // The same containers as cards on a narrow window.
  ASSERT_TRUE(list->showingTable());
  QStringList wide = s.names();
  s.root.resize(500, 800);
  ASSERT_TRUE(spinUntil([&] { return list->showingCards(); }));
  EXPECT_EQ(s.names(), wide);
  s.root.resize(1280, 800);
  ASSERT_TRUE(spinUntil([&] { return list->showingTable(); }));
  s.choose("Group by", "None");

  // Bulk stop of the two running ones.
  s.clickCell(s.row(a), ContainerListModel::Select);
  s.clickCell(s.row(b), ContainerListModel::Select);
  ASSERT_TRUE(list->selectionMode());
  ASSERT_TRUE(testing::shows(list, "2 selected"));
  ASSERT_NE(list->bulkButton("Stop"), nullptr);
  list->bulkButton("Stop")->click();
  ASSERT_TRUE(spinUntil([&] { return s.snack("stop: 2 succeeded"); }, 90000));
  EXPECT_FALSE(list->selectionMode());
  EXPECT_EQ(engineState(f, a), "exited");
  EXPECT_EQ(engineState(f, b), "exited");
  ASSERT_TRUE(s.until([&] { return s.status(a) == "Stopped" && s.status(b) == "Stopped"; }));

  // Bulk remove asks first, then the engine no longer has them.
  s.clickCell(s.row(a), ContainerListModel::Select);
  s.clickCell(s.row(b), ContainerListModel::Select);
  list->bulkButton("Remove")->click();
  ASSERT_TRUE(confirmRemove(list, "Remove 2 container(s)?"));
  ASSERT_TRUE(spinUntil([&] { return s.snack("remove: 2 succeeded"); }, 90000));
  EXPECT_EQ(engineState(f, a), "gone");
  EXPECT_EQ(engineState(f, b), "gone");
  ASSERT_TRUE(s.until([&] { return s.row(a) < 0 && s.row(b) < 0; }));

  // A bulk start where one container went away behind the app's back.
  f.run({"true"}, p + "e");
  std::string e;
  ASSERT_TRUE(s.until([&] {
    for (const auto& n : s.names())
      if (n.toStdString().starts_with(p + "e")) e = n.toStdString();
    return !e.empty() && s.status(e) == "Stopped";
  }));
  s.clickCell(s.row(c), ContainerListModel::Select);
  s.clickCell(s.row(e), ContainerListModel::Select);
  std::string eKey =
      list->model()->index(s.row(e), 0).data(ContainerListModel::KeyRole).toString().toStdString();
  ASSERT_TRUE(docker(f.dockerHost, {"rm", "-f", e}));
  list->bulkButton("Start")->click();
  ASSERT_TRUE(spinUntil([&] { return s.snack("start: 1 succeeded, 1 failed"); }, 90000));
  EXPECT_TRUE(list->selectionMode());
  EXPECT_EQ(list->selected(), std::set<std::string>{eKey});
}

// A rename from the detail page shows in the server's list and in the app's at
// once: the agent's reply waits for a heartbeat that carries the new name, so
// nobody sees the old one until the next tick (the test fires none).
TEST(ContainerListAgainstQuorlane, RenameShowsAtOnce) {
  START_FLEET(f);
  std::string p = prefix();
  f.run(testsupport::IdleCommand(), p + "r");
  Screen s(f.api.get(), true);
  auto* list = s.list;
  QTest::keyClicks(list->searchField(), QString::fromStdString(p));
  s.tickers.fireOnce(ContainerListScreen::kSearchDebounce);
  std::string before;
  ASSERT_TRUE(s.until([&] {
    for (const auto& n : s.names())
      if (n.toStdString().starts_with(p + "r")) before = n.toStdString();
    return !before.empty() && s.status(before) == "Running";
  }));
  const std::string after = p + "renamed";
  f.containers.push_back(after);  // removed at the end under its new name

  s.clickCell(s.row(before), ContainerListModel::Name);
  ContainerDetailScreen* detail = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    return s.nav->depth() == 2 && (detail = dynamic_cast<ContainerDetailScreen*>(s.nav->top()));
  }));
  QAction* entry = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    for (QAction* a : detail->actionsMenu()->actions())
      if (a->text() == "Rename" && a->isEnabled()) entry = a;
    return entry != nullptr;
  }));
  entry->trigger();
  RenameContainerDialog* dialog = nullptr;
  ASSERT_TRUE(
      spinUntil([&] { return (dialog = testing::openDialogOf<RenameContainerDialog>(detail)); }));
  dialog->nameField()->setText(QString::fromStdString(after));
  const int loads = list->loads();
  dialog->confirmButton()->click();
  // The page closes on success and the list, shown again, loads once.
  ASSERT_TRUE(spinUntil([&] { return s.nav->depth() == 1; }, 90000));
  ASSERT_TRUE(spinUntil([&] { return list->loads() > loads && list->settled(); }));
  EXPECT_EQ(engineState(f, after), "running");
  EXPECT_EQ(s.names().join(",").toStdString(), after);
  EXPECT_EQ(s.status(after), "Running");

  ContainerFilter filter;
  filter.name = p;
  auto fleet = await(f.api->listContainers(filter));
  ASSERT_TRUE(fleet) << fleet.error().toString();
  std::vector<std::string> names;
  for (const auto& c : *fleet) names.push_back(c.info.name);
  EXPECT_EQ(names, std::vector<std::string>{after});
  testing::shoot(&s.root, "container-list-after-rename");
}

TEST(ContainerListAgainstQuorlane, RowActionsViewerAndDisconnectedServer) {
  START_FLEET(f);
  std::string p = prefix();
  // `sleep` as PID 1 ignores SIGTERM: a stop shows as the signal and then the kill.
  f.run({"sleep", "3600"}, p + "a");
  f.run({"true"}, p + "c");
  f.run(testsupport::IdleCommand(), p + "g");
  Screen s(f.api.get(), true);
  auto* list = s.list;
  QTest::keyClicks(list->searchField(), QString::fromStdString(p));
  s.tickers.fireOnce(ContainerListScreen::kSearchDebounce);
  std::string a, c, g;
  ASSERT_TRUE(s.until([&] {
    for (const auto& n : s.names()) {
      std::string name = n.toStdString();
      if (name.starts_with(p + "a")) a = name;
      if (name.starts_with(p + "c")) c = name;
      if (name.starts_with(p + "g")) g = name;
    }
    return !a.empty() && !c.empty() && !g.empty() && s.status(a) == "Running" &&
           s.status(c) == "Stopped" && s.status(g) == "Running";
  }));

  // Table: each action of the state table, followed on the engine. A restart
  // leaves the state as it was, so its step waits for a new start time: the
  // engine takes 10 s to stop `sleep` (it ignores SIGTERM as PID 1), and a
  // stop sent meanwhile would be undone by the restart's own start.
  struct Step {
    int slot;
    const char* engine;
    const char* shown;
    bool restarts;
  } steps[] = {{0, "exited", "Stopped", false},   // Stop
               {0, "running", "Running", false},  // Start
               {1, "paused", "Paused", false},    // Pause
               {1, "running", "Running", false},  // Resume
               {2, "running", "Running", true}};  // Restart
  for (const Step& st : steps) {
    ASSERT_TRUE(s.until([&] { return s.row(a) >= 0; }));
    const std::string startedBefore = engineField(f, a, "StartedAt");
    const bool stops = st.slot == 0 && std::string(st.engine) == "exited";
    std::optional<SignalWatch> watch;
    if (stops) {
      watch.emplace(f, a);
      ASSERT_TRUE(watch->live()) << watch->log();
    }
    // A double press: the row shows its action running and takes no second one.
    s.clickSlot(a, st.slot);
    EXPECT_TRUE(list->model()->busy(s.row(a))) << st.slot;
    s.clickSlot(a, st.slot);
    if (stops) {
      testing::shoot(&s.root, "container-list-row-action-running");
      s.root.resize(1280, 800);
      ASSERT_TRUE(spinUntil([&] { return list->showingTable(); }));
    }
    ASSERT_TRUE(spinUntil(
        [&] {
          return engineState(f, a) == st.engine &&
                 (!st.restarts || engineField(f, a, "StartedAt") != startedBefore);
        },
        60000))
        << st.slot << " " << engineState(f, a);
    ASSERT_TRUE(s.until([&] { return s.status(a) == st.shown; })) << st.shown;
    ASSERT_TRUE(spinUntil([&] { return list->rowsBusy().empty(); }, 30000));
    // One stop: one SIGTERM, then the kill.
    if (stops) {
      EXPECT_EQ(watch->untilStopped(), "15\n9\n");
    }
  }
  // The exited one offers Start only: Restart (slot 2) sends nothing.
  s.clickSlot(c, 2);
  drain();
  EXPECT_EQ(engineState(f, c), "exited");

  // Cards: the quick action stops, the menu removes after its confirmation.
  s.root.resize(500, 800);
  ASSERT_TRUE(spinUntil([&] { return list->showingCards(); }));
  auto cardClick = [&](const std::string& name, bool menu) {
    // Wait for the cards to be laid out at the new width, as a person would.
    QRect item;
    ASSERT_TRUE(spinUntil([&] {
      drain();
      item = list->cards()->visualRect(list->model()->index(s.row(name), ContainerListModel::Name));
      return item.isValid() && list->cards()->viewport()->rect().contains(item.center()) &&
             item.width() > 300;
    }));
    QPoint at =
        (menu ? ContainerCardDelegate::menuRect(item) : ContainerCardDelegate::quickRect(item))
            .center();
    QTest::mouseClick(list->cards()->viewport(), Qt::LeftButton, {}, at);
  };
  cardClick(a, false);
  ASSERT_TRUE(spinUntil([&] { return engineState(f, a) == "exited"; }, 60000));
  ASSERT_TRUE(s.until([&] { return s.status(a) == "Stopped"; }));
  cardClick(a, true);
  ASSERT_TRUE(spinUntil([&] { return list->openMenu() && list->openMenu()->isVisible(); }));
  QList<QAction*> entries;
  for (QAction* act : list->openMenu()->actions())
    if (!act->isSeparator()) entries << act;
  ASSERT_EQ(entries.size(), 1);  // an exited container: only Remove
  EXPECT_EQ(entries[0]->text(), "Remove");
  {
    // Its text, not only its icon, is in the danger colour.
    auto* entry = qobject_cast<QWidgetAction*>(entries[0]);
    ASSERT_TRUE(entry && entry->defaultWidget());
    const QImage img = entry->defaultWidget()->grab().toImage();
    int red = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 40; x < img.width(); ++x) {
        QColor c = img.pixelColor(x, y);
        if (c.red() > 180 && c.green() < 140 && c.blue() < 130) ++red;
      }
    EXPECT_GT(red, 10) << "no danger-coloured text in the Remove entry";
  }
  entries[0]->trigger();
  ASSERT_TRUE(confirmRemove(list, "Remove container?"));
  ASSERT_TRUE(spinUntil([&] { return engineState(f, a) == "gone"; }, 60000));
  s.root.resize(1280, 800);

  // A viewer: no ticks, and only Details and Logs.
  ASSERT_TRUE(await(f.api->createUser("viewer@example.com", "viewer-pass-1", "viewer")));
  ApiClient viewerApi(f.q.BaseURL());
  auto token = await(viewerApi.login("viewer@example.com", "viewer-pass-1"));
  ASSERT_TRUE(token);
  viewerApi.token = *token;
  Screen v(&viewerApi, false);
  QTest::keyClicks(v.list->searchField(), QString::fromStdString(p));
  v.tickers.fireOnce(ContainerListScreen::kSearchDebounce);
  ASSERT_TRUE(v.until([&] { return v.row(c) >= 0; }));
  EXPECT_FALSE(v.list->tableHeader()->showTick);
  EXPECT_FALSE(v.list->model()->index(v.row(c), 0).data(Qt::CheckStateRole).isValid());
  EXPECT_EQ(v.list->selectToggle(), nullptr);
  v.clickSlot(c, 1);  // Logs
  ASSERT_TRUE(spinUntil([&] { return v.nav->depth() == 2; }));
  auto* detail = dynamic_cast<ContainerDetailScreen*>(v.nav->top());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->tabs()->tabText(detail->tabs()->currentIndex()), "Logs");
  // Back on the list, it asks the server again at once, not at its next tick.
  const int loadsBefore = v.list->loads();
  v.nav->pop();
  EXPECT_TRUE(spinUntil([&] { return v.list->loads() > loadsBefore && v.list->settled(); }));

  // The agent goes quiet; 181 s after its last heartbeat the list says so.
  f.q.StopAgent();
  auto servers = await(f.api->listServers());
  ASSERT_TRUE(servers && !servers->empty() && (*servers)[0].lastHeartbeatAt);
  Instant last = *(*servers)[0].lastHeartbeatAt;
  s.offset = std::chrono::microseconds(last.micros() + 181'000'000 - Instant::now().micros());
  ASSERT_TRUE(s.until([&] { return s.status(c) == "Unknown" && s.status(g) == "Unknown"; }));
  auto detailOf = [&](const std::string& name) {
    return list->model()
        ->index(s.row(name), ContainerListModel::Name)
        .data(ContainerListModel::DetailRole)
        .toString();
  };
  EXPECT_EQ(detailOf(g), QString("Was running \u00B7 3 min ago"));
  EXPECT_EQ(detailOf(c), QString("Was stopped \u00B7 3 min ago"));
  EXPECT_FALSE(list->model()->viewAt(s.row(g))->live);
  int total = -1;
  for (const QString& t : list->summaryTexts())
    if (t.endsWith(" total")) total = t.section(' ', 0, 0).toInt();
  EXPECT_EQ(list->bannerTitle(), QString::fromStdString(disconnectedBannerTitle(total)));
  // Actions are off: Stop does nothing.
  s.clickSlot(g, 0);
  drain();
  EXPECT_EQ(engineState(f, g), "running");
  EXPECT_TRUE(snackBarHost(list)->history().empty());
}

// A fleet of 95,000 containers, whose answer (about 76 MB) is past what the
// app reads of a body held whole: its first rows show while the rest still
// comes, then every container, and a tick that comes while a refresh loads
// starts no second one. The servers and their inventories are made in the
// database, as the agents' heartbeats would have stored them.
TEST(ContainerListAgainstQuorlane, AFleetPastTheBodyCapShowsItsFirstRowsThenAll) {
  VL_REQUIRE_TEST_DATABASE(admin);
  testing::ensureApp();
  testing::Quorlane q;
  auto started = q.Start(admin);
  ASSERT_TRUE(started) << started.error().Message();
  q.SignInAsAdmin();
  constexpr int kServers = 1900, kEach = 50;
  ProcessOptions sql;
  sql.argv = {"/usr/bin/psql",
              "-X",
              "-q",
              "-v",
              "ON_ERROR_STOP=1",
              q.DatabaseURL(),
              "-c",
              "INSERT INTO servers (name, hostname, os, arch, agent_version, agent_token_hash, "
              "status, last_heartbeat_at, created_at) "
              "SELECT 'fleet-' || lpad(i::text, 4, '0'), 'fleet-' || i, 'linux', 'amd64', '1.0.0', "
              "md5(i::text), 'online', now(), now() FROM generate_series(1, " +
                  std::to_string(kServers) +
                  ") AS i;"
                  "INSERT INTO server_containers (server_id, container_id, name, state, image, "
                  "image_id, created_at, status, ports, networks, mounts) "
                  "SELECT s.id, md5(s.id::text || k) || md5(k::text || s.id::text), "
                  "'app-' || lpad(k::text, 2, '0'), "
                  "CASE WHEN k % 7 = 0 THEN 'exited' ELSE 'running' END, "
                  "'registry.example.com/team/service-' || (k % 30) || ':1.' || (k % 9), "
                  "'sha256:' || md5(k::text) || md5((k + 1)::text), now(), "
                  "CASE WHEN k % 7 = 0 THEN 'Exited (0) 2 hours ago' ELSE 'Up 3 hours (healthy)' "
                  "END, "
                  "jsonb_build_array(jsonb_build_object('ip', '0.0.0.0', 'privatePort', 8080, "
                  "'publicPort', 20000 + k, 'type', 'tcp')), "
                  "jsonb_build_array(jsonb_build_object('name', 'backend', 'ipAddress', "
                  "'172.18.0.' || k)), "
                  "jsonb_build_array(jsonb_build_object('type', 'volume', 'name', 'data-' || k, "
                  "'source', '/var/lib/docker/volumes/data-' || k || '/_data', 'destination', "
                  "'/var/lib/app/data', 'readWrite', true)) "
                  "FROM servers s, generate_series(1, " +
                  std::to_string(kEach) + ") AS k"};
  sql.merge_stderr = true;
  auto made = RunProcess(Context::Background(), sql);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stdout_data : made.error().Message());
  // The answer is past the cap of a body read whole.
  auto whole = q.Fetch("GET", "/api/containers");
  ASSERT_TRUE(whole && whole->status == 200);
  ASSERT_GT(whole->body.size(), static_cast<size_t>(ApiClient::kMaxBodyBytes));
  whole = {};

  ApiClient api(q.BaseURL());
  api.token = q.Token();
  Screen s(&api, true);
  auto* list = s.list;
  // The first rows come before the whole list has been read.
  ASSERT_TRUE(spinUntil([&] { return list->model()->rowCount() > 0; }, 120000)) << q.Logs();
  EXPECT_FALSE(list->settled());
  EXPECT_LE(list->model()->rowCount(), static_cast<int>(ApiClient::kFirstRows));
  EXPECT_EQ(list->model()->containerAt(0)->serverName, "fleet-0001");
  testing::shot(list->window(), "container-list-fleet-first-rows");
  ASSERT_TRUE(spinUntil([&] { return list->settled(); }, 180000)) << q.Logs();
  EXPECT_EQ(list->stateMessage(), nullptr);
  EXPECT_EQ(list->model()->rowCount(), kServers * kEach);
  EXPECT_EQ(list->footer()->text(), "Showing 95000 items");
  const FleetContainer* last = list->model()->containerAt(kServers * kEach - 1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->serverName, "fleet-1900");
  EXPECT_EQ(last->info.name, "app-50");
  ASSERT_TRUE(spinUntil([&] { return list->summaryTexts().contains("95000 total"); }));
  EXPECT_EQ(list->options().servers.size(), static_cast<size_t>(kServers));

  // A tick while a refresh loads is skipped; the next one after it loads.
  list->refresh(true);
  ASSERT_TRUE(list->loading());
  const int loads = list->loads();
  s.tickers.fire(ContainerListScreen::kRefreshPeriod);
  EXPECT_EQ(list->loads(), loads);
  EXPECT_EQ(list->skippedTicks(), 1);
  ASSERT_TRUE(spinUntil([&] { return list->settled() && !list->loading(); }, 180000));
  s.tickers.fire(ContainerListScreen::kRefreshPeriod);
  EXPECT_EQ(list->loads(), loads + 1);
  ASSERT_TRUE(spinUntil([&] { return list->settled() && !list->loading(); }, 180000));
  EXPECT_EQ(list->model()->rowCount(), kServers * kEach);
  testing::shot(list->window(), "container-list-fleet-95000");
}

}  // namespace
}  // namespace vl::app
