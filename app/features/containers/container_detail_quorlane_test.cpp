// The container detail screen, its create and recreate sheets, change
// dialogs and schedules against the real vl-quorlane, a real vl-agent and
// the test Docker Engine, used as a person would.

#include <QComboBox>
#include <QMenu>
#include <QTest>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/core/container_config_logic.h"
#include "app/core/image_view_logic.h"
#include "app/features/containers/container_change_dialogs.h"
#include "app/features/containers/container_detail_screen.h"
#include "app/features/containers/container_fleet_fixture.h"
#include "app/features/containers/container_openers.h"
#include "app/features/containers/container_schedules_screen.h"
#include "app/features/containers/container_sheets.h"
#include "app/features/containers/stream_test_util.h"
#include "app/features/images/image_list_screen.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/navigator.h"
#include "internal/shared/testsupport/idle_command.h"

namespace vl::app {
namespace {

using testing::await;
using testing::buttonIn;
using testing::docker;
using testing::drain;
using testing::Fleet;
using testing::openDialogNamed;
using testing::shoot;
using testing::shows;
using testing::spinUntil;

// A window with a navigator, as the shell gives the container pages.
struct Window {
  QWidget root;
  Navigator* nav;
  Window() {
    auto* l = new QVBoxLayout(&root);
    l->setContentsMargins(0, 0, 0, 0);
    nav = new Navigator(&root);
    l->addWidget(nav);
    // The blank page gives pushed pages something to return to when they are popped.
    nav->setFirstPage(new QWidget);
    root.resize(1280, 800);
    root.show();
    // Focus moves (the host-port check) need the window active.
    root.activateWindow();
    (void)QTest::qWaitForWindowActive(&root, 5000);
  }
};

// Returns a null value when the command fails, exits non-zero or prints something that is not a
// non-empty array. Parsing is set not to throw, so bad output ends up there too. Callers use
// is_object() to tell whether the container exists.
nlohmann::json inspect(Fleet& f, const std::string& name) {
  auto r = docker(f.dockerHost, {"inspect", name});
  if (!r || r->exit_code != 0) return nlohmann::json();
  auto j = nlohmann::json::parse(r->stdout_data, nullptr, false);
  return j.is_array() && !j.empty() ? j[0] : nlohmann::json();
}

// The container as the server's inventory reports it, once `ready` holds.
std::optional<ContainerInfo> reported(Fleet& f, const std::string& name,
                                      std::function<bool(const ContainerInfo&)> ready = {}) {
  std::optional<ContainerInfo> out;
  spinUntil(
      [&] {
        auto d = await(f.api->getServerDetail(f.serverId));
        // A failed request just means "not yet". If the time runs out, out is still empty, so
        // callers have to check the result before using it.
        if (!d) return false;
        for (const auto& c : d->containers)
          if (c.name == name && (!ready || ready(c))) out = c;
        return out.has_value();
      },
      60000);
  return out;
}

// Triggers the entry by its exact text without opening the menu. A missing label is recorded as a
// failure but does not end the test, so later steps still run.
void chooseMenu(ContainerDetailScreen& s, const QString& label) {
  for (QAction* a : s.actionsMenu()->actions())
    if (a->text() == label) {
      a->trigger();
      return;
    }
  ADD_FAILURE() << "no menu entry " << label.toStdString();
}

SnackBarHost* snacks(QWidget* w) {
  return snackBarHost(w);
}

// Searches the whole history, so a message that has already left the screen counts. For the same
// reason a text that was shown once would satisfy a second wait for it at once.
bool snackSays(QWidget* w, const QString& text) {
  const auto& h = snacks(w)->history();
  return std::find(h.begin(), h.end(), text) != h.end();
}

// Puts the focus into `e`, then moves it away, as a person tabbing on.
void leaveField(QLineEdit* e) {
  // A closed dialog leaves no window active offscreen; take it back first.
  e->window()->activateWindow();
  (void)QTest::qWaitForWindowActive(e->window(), 5000);
  e->setFocus();
  QApplication::processEvents();
  // Without the focus, clearFocus() would send no FocusOut, PortField would not start its check,
  // and a test expecting no conflict would pass for the wrong reason.
  EXPECT_TRUE(e->hasFocus());
  e->clearFocus();
}

// Follows one container from creation through stop, start, new limits, clone, rename, recreate and
// rollback to removal. Each stage relies on the state the one before left behind, so the order
// matters. Results are read back from the engine with inspect() as well as from the screen.
TEST(ContainerDetailAgainstQuorlane, CreateOperateChangeRecreateRollback) {
  START_FLEET(f);
  // The random suffix keeps the names apart from those of other runs on the same Docker Engine.
  const std::string hex = RandomHex(4);
  const std::string name = "vl-app-web-" + hex, volume = "vl-app-webdata-" + hex;
  const std::string second = "vl-app-detail:two-" + hex;
  // Lists the names up front, including those that clone and rename will produce later, so the
  // fleet knows them even if the test stops halfway.
  f.containers.insert(f.containers.end(), {name, name + "-clone", name + "-renamed"});
  const int port = testing::freePort();
  const QString portText = QString::number(port);
  Window w;
  AppEnv env;

  // Create from the images screen's "Run container from this image".
  auto* images = new ImageListScreen(f.api.get(), true, env);
  w.nav->setFirstPage(images);
  const ImageSummary* busybox = nullptr;
  // Waits for the list to load and for this tag on this fleet's server. The same tag reported by
  // another server does not count, because the container is inspected on f's engine later.
  ASSERT_TRUE(spinUntil([&] {
    if (images->loading() || !images->images()) return false;
    for (const auto& i : *images->images())
      for (const auto& t : i.repoTags)
        if (t == "busybox:latest" && i.serverId == f.serverId) busybox = &i;
    return busybox != nullptr;
  }));
  std::optional<std::string> created;
  // Wraps the create dialog so that the test learns the new id before the images screen does. done
  // is copied into the inner lambda because that runs after this one has returned.
  images->setCreateOpener([&](QWidget* from, CreateContainerRequest r,
                              std::function<void(std::optional<std::string>)> done) {
    showCreateContainerDialog(from, f.api.get(), env, std::move(r),
                              [&, done](std::optional<std::string> id) {
                                created = id;
                                done(id);
                              });
  });
  images->runFromImage(*busybox);
  CreateContainerSheet* sheet = openCreateSheet(&w.root);
  ASSERT_TRUE(sheet);
  ContainerConfigForm* form = sheet->form();
  EXPECT_EQ(sheet->serverLine()->text(), "Server: " + QString::fromStdString(busybox->serverName));
  EXPECT_EQ(form->image()->text(), QString::fromStdString(runImageReference(*busybox)));
  // Set explicitly because later checks compare the container's image with exactly this tag,
  // whatever reference the image screen proposed.
  form->image()->setText("busybox:latest");
  QTest::keyClicks(form->name(), QString::fromStdString(name));
  QTest::keyClicks(form->command(), "sleep 3600");
  form->addEnvButton()->click();
  QTest::keyClicks(form->envRows()[0].key, "A");
  // The value holds an equals sign on purpose: the engine must end up with "A=b=c", so only the
  // first sign may separate key and value.
  QTest::keyClicks(form->envRows()[0].value, "b=c");
  form->addVolumeButton()->click();
  QTest::keyClicks(form->volumeRows()[0].name, QString::fromStdString(volume));
  QTest::keyClicks(form->volumeRows()[0].target, "/data");
  form->addPortButton()->click();
  QTest::keyClicks(form->portFields()[0]->containerPort(), "80");
  QTest::keyClicks(form->portFields()[0]->hostPort(), portText);
  // Comes before the retry count is typed, as that field is visible only while "on-failure" is
  // selected.
  form->restartPolicy()->setCurrentIndex(form->restartPolicy()->findData("on-failure"));
  QTest::keyClicks(form->maxRetry(), "3");
  QTest::keyClicks(form->cpu(), "0.5");
  QTest::keyClicks(form->memoryLimit(), "256");
  shoot(&w.root, "container-create-sheet");
  // Puts the window back to the size Window gave it, so that the steps after a screenshot run at a
  // known size.
  w.root.resize(1280, 800);
  drain();
  form->submitButton()->click();
  // created is filled only when the dialog answers with an id. If that never happens, the form's
  // own error is printed with the failure.
  ASSERT_TRUE(spinUntil([&] { return created.has_value(); }, 120000))
      << form->errorText().toStdString();
  // A second local tag of the same image, for the recreate below.
  ASSERT_TRUE(docker(f.dockerHost, {"tag", "busybox:latest", second}));
  nlohmann::json j = inspect(f, name);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["Config"]["Image"], "busybox:latest");
  // The command was typed as one string and must arrive split at the space, as two arguments.
  EXPECT_EQ(j["Config"]["Cmd"], nlohmann::json({"sleep", "3600"}));
  EXPECT_NE(j["Config"]["Env"].dump().find("\"A=b=c\""), std::string::npos);
  // The key ends in "/tcp" because the row's protocol was left at its first entry.
  EXPECT_EQ(j["HostConfig"]["PortBindings"]["80/tcp"][0]["HostPort"], portText.toStdString());
  // NanoCpus counts billionths of a core: 0.5 × 1,000,000,000 = 500,000,000.
  EXPECT_EQ(j["HostConfig"]["NanoCpus"], 500000000);
  // The form takes megabytes of 1024 × 1024 bytes: 256 × 1,048,576 = 268,435,456.
  EXPECT_EQ(j["HostConfig"]["Memory"], 268435456);
  EXPECT_EQ(j["HostConfig"]["RestartPolicy"]["Name"], "on-failure");
  EXPECT_EQ(j["HostConfig"]["RestartPolicy"]["MaximumRetryCount"], 3);
  ASSERT_EQ(j["Mounts"].size(), 1u);
  EXPECT_EQ(j["Mounts"][0]["Name"], volume);
  EXPECT_EQ(j["Mounts"][0]["Destination"], "/data");

  // The Overview of what the server reports, env values masked until asked.
  auto info = reported(f, name, [](const ContainerInfo& c) {
    // Running alone is not enough: the page opened from this record is checked for its port and
    // its mount, so both must have been reported.
    return c.state == "running" && !c.ports.empty() && !c.mounts.empty();
  });
  ASSERT_TRUE(info);
  // Empty means the page is still open; once it closes, the value says whether anything was
  // changed.
  std::optional<bool> closed;
  openContainerDetail(w.nav, f.api.get(), env, f.serverId, "local", *info, true, 0,
                      [&](bool changed) { closed = changed; });
  auto* s = dynamic_cast<ContainerDetailScreen*>(w.nav->top());
  ASSERT_TRUE(s);
  // detail() has two layers: it is empty until an answer arrives, and the answer itself may be an
  // error. The failure message prints that error.
  ASSERT_TRUE(spinUntil([&] { return s->detail() && s->showValuesButton(); }))
      << (s->detail() && !*s->detail() ? s->detail()->error().toString() : "");
  EXPECT_TRUE(shows(s, "0.0.0.0:" + portText));
  EXPECT_TRUE(shows(s, "/data (rw)"));
  EXPECT_TRUE(shows(s, "\u2022\u2022\u2022\u2022"));
  // Must be checked before the button is clicked, since the same text is expected on the page
  // right after.
  EXPECT_FALSE(shows(s, "b=c"));
  EXPECT_TRUE(shows(s, "0.50 cores"));
  EXPECT_TRUE(shows(s, "sleep 3600"));
  s->showValuesButton()->click();
  EXPECT_TRUE(shows(s, "b=c"));
  shoot(&w.root, "container-detail-admin");
  w.root.resize(1280, 800);

  // The port is taken for that server, but not by the container itself.
  {
    // The outer optional says whether the dialog has answered, the inner one whether it gave an
    // id. Cancelling has to set the outer and leave the inner empty.
    std::optional<std::optional<std::string>> none;
    showCreateContainerDialog(&w.root, f.api.get(), env, {f.serverId, std::string("local"), {}},
                              [&](std::optional<std::string> id) { none = id; });
    ContainerConfigForm* other = openCreateSheet(&w.root)->form();
    other->addPortButton()->click();
    PortField* row = other->portFields()[0];
    QTest::keyClicks(row->containerPort(), "80");
    QTest::keyClicks(row->hostPort(), portText);
    leaveField(row->hostPort());
    // The check is a request to the server, so the warning appears some time after the field was
    // left.
    ASSERT_TRUE(spinUntil([&] { return row->conflict().has_value(); }));
    EXPECT_EQ(*row->conflict(), "Port " + portText + "/tcp is already in use");
    EXPECT_TRUE(shows(other, "Port " + portText + "/tcp is already in use"));
    other->cancelButton()->click();
    ASSERT_TRUE(spinUntil([&] { return none.has_value(); }));
    EXPECT_FALSE(*none);
  }

  // Stop: reported, the inspection reloaded; Force-kill asks first.
  const int gen = s->detailGeneration();
  chooseMenu(*s, "Stop");
  ASSERT_TRUE(spinUntil([&] { return snackSays(s, "stop succeeded"); }, 90000))
      << (snacks(s)->history().empty() ? "" : snacks(s)->history().back().toStdString());
  EXPECT_GT(s->detailGeneration(), gen);
  EXPECT_TRUE(s->changed());
  // The status row follows the fresh inspection, not the record the screen
  // was opened with: stopped, as the engine now says.
  auto pillOf = [&] { return s->findChild<StatusPill*>("containerPill"); };
  // pillOf() searches again on each poll, so no pointer is held across a reload that may replace
  // the pill.
  ASSERT_TRUE(spinUntil([&] {
    return s->detail() && *s->detail() && pillOf() && pillOf()->label() == "Stopped";
  })) << (pillOf() ? pillOf()->label().toStdString() : "no pill");
  const std::string stopped = (**s->detail()).status.value_or("");
  // Only the start is compared, because the exit code and the elapsed time after it vary.
  EXPECT_TRUE(stopped.starts_with("Exited (")) << stopped;
  EXPECT_TRUE(shows(s, QString::fromStdString(stopped)));
  // The status from the record the page was opened with must be gone; otherwise the page would
  // show both the old and the new state.
  EXPECT_FALSE(shows(s, QString::fromStdString(info->status.value_or("Up"))));
  shoot(&w.root, "container-detail-stopped");
  w.root.resize(1280, 800);
  chooseMenu(*s, "Force-kill");
  AppDialog* d = nullptr;
  // The assignment inside the condition is intended: polling ends when a dialog is found, and d
  // then points to it.
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("killDialog")); }));
  EXPECT_TRUE(shows(d, "Force-kill container?"));
  // Cancelling leaves the container as it was, stopped, which the Start below relies on.
  buttonIn(d, "Cancel")->click();
  chooseMenu(*s, "Start");
  ASSERT_TRUE(spinUntil([&] { return snackSays(s, "start succeeded"); }, 90000));
  ASSERT_TRUE(spinUntil([&] {
    return s->detail() && *s->detail() && pillOf() && pillOf()->label() == "Running";
  })) << (pillOf() ? pillOf()->label().toStdString() : "no pill");
  EXPECT_TRUE((**s->detail()).status.value_or("").starts_with("Up "));

  // Limits and restart policy.
  ASSERT_TRUE(spinUntil([&] { return s->detail() && s->resizeButton(); }));
  s->resizeButton()->click();
  ResourceLimitsDialog* limits = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (limits = testing::openDialogOf<ResourceLimitsDialog>(s)); }));
  // The dialog must start from the current limits: 500,000,000 billionths read as "0.50" and
  // 268,435,456 bytes as "256".
  EXPECT_EQ(limits->cpu()->text(), "0.50");
  EXPECT_EQ(limits->memoryLimit()->text(), "256");
  limits->cpu()->setText("1");
  limits->memoryLimit()->setText("512");
  testing::shot(limits, "container-limits-dialog");
  limits->confirmButton()->click();
  // The dialog closing is the sign that the change was accepted. The page then needs time to
  // reload before its button and new values can be used.
  ASSERT_TRUE(spinUntil([&] { return !testing::openDialogOf<ResourceLimitsDialog>(s); }, 90000));
  ASSERT_TRUE(spinUntil([&] { return s->detail() && s->changeButton(); }, 30000));
  EXPECT_TRUE(shows(s, "1.00 cores"));
  s->changeButton()->click();
  RestartPolicyDialog* policy = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (policy = testing::openDialogOf<RestartPolicyDialog>(s)); }));
  EXPECT_EQ(policy->policy()->currentData().toString(), "on-failure");
  policy->policy()->setCurrentIndex(policy->policy()->findData("always"));
  testing::shot(policy, "container-restart-policy-dialog");
  policy->confirmButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !testing::openDialogOf<RestartPolicyDialog>(s); }, 90000));
  j = inspect(f, name);
  // The new limits in the engine's units: 1 × 1,000,000,000 and 512 × 1,048,576 = 536,870,912.
  EXPECT_EQ(j["HostConfig"]["NanoCpus"], 1000000000);
  EXPECT_EQ(j["HostConfig"]["Memory"], 536870912);
  EXPECT_EQ(j["HostConfig"]["RestartPolicy"]["Name"], "always");

  // Clone keeps the page on this container.
  chooseMenu(*s, "Clone");
  CloneContainerDialog* clone = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (clone = testing::openDialogOf<CloneContainerDialog>(s)); }));
  // The proposed name is kept, so the clone gets a name that was registered with the fleet at the
  // start.
  EXPECT_EQ(clone->nameField()->text(), QString::fromStdString(name + "-clone"));
  testing::shot(clone, "container-clone-dialog");
  clone->confirmButton()->click();
  ASSERT_TRUE(spinUntil([&] { return snackSays(s, "Container cloned"); }, 90000));
  EXPECT_TRUE(inspect(f, name + "-clone").is_object());
  EXPECT_EQ(w.nav->top(), s);

  // Back after changes answers true.
  w.nav->maybePop();
  // After this the page has closed and s must not be used until it is set again by the next
  // opening.
  ASSERT_TRUE(spinUntil([&] { return closed.has_value(); }));
  EXPECT_TRUE(*closed);

  // Rename closes the page; the engine has the new name.
  info = reported(f, name, [](const ContainerInfo& c) {
    return c.image == "busybox:latest" && c.state == "running";
  });
  // Asks the engine as well as the server's inventory. If the inspection fails, the lookups on the
  // null value give null, which is not true, so the wait simply goes on.
  ASSERT_TRUE(spinUntil([&] { return inspect(f, name)["State"]["Running"] == true; }, 60000));
  ASSERT_TRUE(info);
  // Without the reset, the answer of the page closed before would end the next wait immediately.
  closed.reset();
  openContainerDetail(w.nav, f.api.get(), env, f.serverId, "local", *info, true, 0,
                      [&](bool changed) { closed = changed; });
  s = dynamic_cast<ContainerDetailScreen*>(w.nav->top());
  chooseMenu(*s, "Rename");
  RenameContainerDialog* rename = nullptr;
  ASSERT_TRUE(
      spinUntil([&] { return (rename = testing::openDialogOf<RenameContainerDialog>(s)); }));
  rename->nameField()->setText(QString::fromStdString(name + "-renamed"));
  testing::shot(rename, "container-rename-dialog");
  rename->confirmButton()->click();
  // QPointer turns null when the dialog is deleted, so a timeout can report either the error still
  // shown in it or that it has gone.
  QPointer<RenameContainerDialog> renaming(rename);
  ASSERT_TRUE(spinUntil([&] { return closed.has_value(); }, 90000))
      << (renaming ? renaming->errorText().toStdString() : "dialog gone");
  EXPECT_TRUE(*closed);
  EXPECT_TRUE(inspect(f, name + "-renamed").is_object());
  // The old name has to be unknown to the engine, which tells a rename from a copy.
  EXPECT_FALSE(inspect(f, name).is_object());

  const std::string renamed = name + "-renamed";

  // Recreate onto a second tag of the image keeps the volume.
  info = reported(f, renamed, [](const ContainerInfo& c) { return c.state == "running"; });
  ASSERT_TRUE(info);
  closed.reset();
  openContainerDetail(w.nav, f.api.get(), env, f.serverId, "local", *info, true, 0,
                      [&](bool changed) { closed = changed; });
  s = dynamic_cast<ContainerDetailScreen*>(w.nav->top());
  ASSERT_TRUE(spinUntil([&] { return s->detail() && s->recreateButton(); }));
  s->recreateButton()->click();
  RecreateContainerSheet* recreate = openRecreateSheet(&w.root);
  ASSERT_TRUE(recreate);
  ContainerConfigForm* rf = recreate->form();
  // The sheet is filled from the existing container, so its one volume and one port must be there
  // without any typing.
  ASSERT_EQ(rf->volumeRows().size(), 1u);
  EXPECT_EQ(rf->volumeRows()[0].name->text(), QString::fromStdString(volume));
  ASSERT_EQ(rf->portFields().size(), 1u);
  leaveField(rf->portFields()[0]->hostPort());
  // No event marks the absence of a conflict, so the test allows the reply some time before it
  // looks.
  QTest::qWait(300);
  drain();
  EXPECT_FALSE(rf->portFields()[0]->conflict());  // its own port
  EXPECT_TRUE(
      shows(rf, "The command (sleep 3600) is not carried over; enter it again to keep it."));
  // The form does not bring the old command along, as the notice checked above says, so it is
  // typed again to keep the container sleeping.
  rf->command()->setText("sleep 3600");
  shoot(&w.root, "container-recreate-sheet");
  w.root.resize(1280, 800);
  drain();
  // Both tags name the same image, so the changed reference in Config.Image is what shows that the
  // container was made anew.
  rf->image()->setText(QString::fromStdString(second));
  rf->submitButton()->click();
  ASSERT_TRUE(spinUntil([&] { return closed.has_value(); }, 120000))
      << rf->errorText().toStdString();
  EXPECT_TRUE(*closed);
  // Found under the same name as before, so the recreated container has also kept its name.
  j = inspect(f, renamed);
  EXPECT_EQ(j["Config"]["Image"], second);
  ASSERT_EQ(j["Mounts"].size(), 1u);
  EXPECT_EQ(j["Mounts"][0]["Name"], volume);

  // Rollback brings the first image back.
  info = reported(f, renamed, [&](const ContainerInfo& c) { return c.image == second; });
  ASSERT_TRUE(info);
  closed.reset();
  openContainerDetail(w.nav, f.api.get(), env, f.serverId, "local", *info, true, 0,
                      [&](bool changed) { closed = changed; });
  s = dynamic_cast<ContainerDetailScreen*>(w.nav->top());
  // The button is null at first, so the wait also covers the time until the page offers a
  // rollback.
  ASSERT_TRUE(spinUntil([&] { return s->rollbackButton() != nullptr; }));
  // The image the container ran before the recreate has to be at the front of the history.
  EXPECT_EQ(s->rollbackHistory().front().previousImage, "busybox:latest");
  s->rollbackButton()->click();
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("rollbackDialog")); }));
  EXPECT_TRUE(shows(d,
                    "Recreates this container on its previous image:\n\nbusybox:latest\n\n"
                    "Every other setting (name, ports, volumes, restart policy) stays the "
                    "same."));
  buttonIn(d, "Rollback")->click();
  ASSERT_TRUE(spinUntil([&] { return closed.has_value(); }, 120000));
  EXPECT_TRUE(*closed);
  EXPECT_EQ(inspect(f, renamed)["Config"]["Image"], "busybox:latest");

  // Remove asks, sends force for the running container and closes with true.
  info = reported(f, renamed, [](const ContainerInfo& c) { return c.image == "busybox:latest"; });
  ASSERT_TRUE(info);
  // Cleared once more so that the wait after Remove can end only with this page's own answer.
  closed.reset();
  openContainerDetail(w.nav, f.api.get(), env, f.serverId, "local", *info, true, 0,
                      [&](bool changed) { closed = changed; });
  s = dynamic_cast<ContainerDetailScreen*>(w.nav->top());
  chooseMenu(*s, "Remove");
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("removeDialog")); }));
  EXPECT_TRUE(shows(d,
                    "This permanently deletes the container (forced \u2014 it will be stopped "
                    "first if running). Any data outside a named volume is lost."));
  buttonIn(d, "Remove")->click();
  ASSERT_TRUE(spinUntil([&] { return closed.has_value(); }, 90000));
  EXPECT_TRUE(*closed);
  // inspect() gives a null value for a name the engine no longer knows, so this confirms the
  // removal outside the app.
  EXPECT_FALSE(inspect(f, name + "-renamed").is_object());
  (void)docker(f.dockerHost, {"volume", "rm", "-f", volume});
  (void)docker(f.dockerHost, {"rmi", second});
}

// Creates, disables and deletes a recurring schedule through the page and checks the server's list
// after each change. It then tries a one-time schedule that lies in the past.
TEST(ContainerDetailAgainstQuorlane, Schedules) {
  START_FLEET(f);
  const std::string id = f.run(testsupport::IdleCommand(), "vl-app-sched-");
  // run() returns the container's id; the name it was given is the last one in the fleet's list.
  const std::string name = f.containers.back();
  Window w;
  AppEnv env;
  auto* page =
      new ContainerSchedulesScreen(f.api.get(), f.serverId, id, QString::fromStdString(name), env);
  w.nav->push(page);
  ASSERT_TRUE(spinUntil([&] { return page->messageText().has_value(); }));
  EXPECT_EQ(*page->messageText(), "No schedules for this container.");

  // The default: a recurring stop at 20:00 local, Monday to Friday, fixed
  // in UTC; the half-hour zone moves it.
  for (const char* zone : {"NST3:30NDT,M3.2.0,M11.1.0", "UTC0"}) {
    // Changes the time zone of the whole test process, and tzset() makes the C library take it
    // over. The second pass leaves it at UTC for the rest of the test.
    setenv("TZ", zone, 1);
    tzset();
    // On the second pass the first zone's schedule is removed, so that entry 0 is the new one. It
    // is deleted behind the page's back, hence the refresh.
    if (!page->schedules().empty()) {
      ASSERT_TRUE(await(f.api->deleteSchedule(page->schedules()[0].id)));
      page->refresh();
      ASSERT_TRUE(spinUntil([&] { return page->messageText().has_value(); }));
    }
    page->addButton()->click();
    ScheduleDialog* dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (dialog = testing::openDialogOf<ScheduleDialog>(page)); }));
    if (std::string(zone) == "UTC0") testing::shot(dialog, "container-schedule-dialog");
    dialog->createButton()->click();
    ASSERT_TRUE(spinUntil([&] { return page->schedules().size() == 1; }));
    const QDate today = QDateTime::currentDateTime().date();
    // Takes the offset that applies at 20:00 today and not the one right now, as a clock change
    // may lie between the two.
    const int offset = QDateTime(today, QTime(20, 0), Qt::LocalTime).offsetFromUtc();
    // The first zone is 3:30 behind UTC in standard time, so 20:00 becomes 23:30 UTC, or 22:30 in
    // daylight time. The minute is 30 either way. Days count from 0 for Monday here and from 1 in
    // the cron text.
    const std::string cron = std::string(zone) == "UTC0"
                                 ? "0 20 * * 1,2,3,4,5"
                                 : scheduleCronAtOffset({0, 1, 2, 3, 4}, 20, 0, offset);
    if (std::string(zone) != "UTC0") {
      EXPECT_TRUE(cron.starts_with("30 ")) << zone << ": " << cron;
    }
    EXPECT_EQ(page->schedules()[0].cronExpr, cron);
    EXPECT_TRUE(shows(page, "Stop \u2014 Recurring (" + QString::fromStdString(cron) + ", UTC)"))
        << zone;
    // The expected time comes from the server's own nextRunAt, so the test need not work out the
    // next run itself.
    EXPECT_TRUE(shows(page, "Never run \u2022 next: " + QString::fromStdString(scheduleTimeText(
                                                            page->schedules()[0].nextRunAt))));
  }
  shoot(&w.root, "container-schedules");
  w.root.resize(1280, 800);

  // The switch and the delete take effect.
  page->enabledSwitch(0)->click();
  ASSERT_TRUE(
      spinUntil([&] { return !page->schedules().empty() && !page->schedules()[0].enabled; }));
  // Asks the server directly, to make sure the switch changed the stored schedule and not just the
  // page.
  auto listed = await(f.api->listSchedules(id));
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_FALSE((*listed)[0].enabled);
  page->deleteButton(0)->click();
  AppDialog* confirm = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (confirm = openDialogNamed("deleteScheduleDialog")); }));
  EXPECT_TRUE(shows(confirm, QString::fromStdString("Remove the stop schedule for " + name + "?")));
  buttonIn(confirm, "Delete")->click();
  // An unset message does not equal the text, so the wait goes on until the page has found the
  // list empty.
  ASSERT_TRUE(spinUntil([&] { return page->messageText() == "No schedules for this container."; }));
  listed = await(f.api->listSchedules(id));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // A one-time schedule in the past: the server's refusal stays in the dialog.
  page->addButton()->click();
  ScheduleDialog* dialog = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (dialog = testing::openDialogOf<ScheduleDialog>(page)); }));
  // Selects the one-time type. onChanged is called by hand so that the dialog's handler runs for
  // the new selection.
  dialog->typeSelector()->setSelected(1);
  dialog->typeSelector()->onChanged(1);
  dialog->createButton()->click();
  // Checked without waiting, because the missing date is refused as soon as the button is clicked.
  EXPECT_EQ(dialog->errorText(), "Pick a date and time");
  // Noon yesterday is about twelve hours ago or more at any time of day, so the server must see it
  // as past.
  dialog->setOneTimeDate(QDate::currentDate().addDays(-1));
  dialog->setOneTimeTime(QTime(12, 0));
  dialog->createButton()->click();
  // The earlier refusal may still be showing, so a non-empty text is not enough; it must also
  // differ from that one.
  ASSERT_TRUE(spinUntil([&] {
    return !dialog->errorText().isEmpty() && dialog->errorText() != "Pick a date and time";
  }));
  EXPECT_EQ(dialog->errorText().trimmed().toStdString(),
            "Failed to create schedule: ApiException(400): runOnceAt must be in the future");
  // The dialog has to stay open with its input, so that the time can be corrected and sent again.
  EXPECT_TRUE(dialog->isVisible());
}

}  // namespace
}  // namespace vl::app
