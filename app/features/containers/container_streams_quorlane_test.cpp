// The container stream tabs against the real vl-quorlane, a real vl-agent
// and the test Docker Engine: live logs with search, range and download; a
// busybox shell and the host shell; resources with insights; engine events.

#include <unistd.h>

#include <QCalendarWidget>
#include <QPushButton>
#include <QTest>
#include <QTextCharFormat>
#include <QTimeEdit>

#include <gtest/gtest.h>

#include "app/features/containers/container_events_screen.h"
#include "app/features/containers/container_fleet_fixture.h"
#include "app/features/containers/container_logs_screen.h"
#include "app/features/containers/container_resources_screen.h"
#include "app/features/containers/container_terminal_screen.h"
#include "app/features/containers/stream_test_util.h"
#include "app/features/shell/app_shell.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/theme.h"
#include "internal/shared/text/ids.h"

namespace vl::app {
namespace {

using testing::await;
using testing::buttonIn;
using testing::docker;
using testing::drain;
using testing::Fleet;
using testing::openDialogNamed;
using testing::Quorlane;
using testing::shoot;
using testing::spinUntil;

// One screen goes through three connections in a fixed order: live, ranged, live again. The checks
// on connects() for 2 and 3 count from the first one, so a step that opened another connection
// would shift them.
TEST(ContainerStreamsAgainstQuorlane, LogsLiveSearchRangeDownload) {
  START_FLEET(f);
  const std::string id =
      f.run({"sh", "-c", "i=0; while true; do i=$((i+1)); echo \"line $i\"; sleep 0.1; done"});
  ContainerLogsScreen s(f.api.get(), f.serverId, id, "ticker", std::nullopt);
  s.resize(1280, 800);
  s.show();
  // Live: the count keeps growing.
  if (!spinUntil([&] { return s.shownRows() >= 20; }, 60000)) {
    // The download asks for the same logs by another request, so the failure message shows whether
    // the lines are missing altogether or only from the stream.
    auto text = await(f.api->downloadContainerLogs(f.serverId, id, std::nullopt, std::nullopt));
    FAIL() << "status: " << s.statusText().value_or("").toStdString()
           << "\ndownload: " << (text ? text->substr(0, 200) : text.error().toString()) << "\n"
           << f.q.Logs();
  }
  // Growth is measured from a count taken now: a stream that sent its first lines and then stalled
  // would pass the wait above but not this one.
  const size_t seen = s.store().lines().size();
  ASSERT_TRUE(spinUntil([&] { return s.store().lines().size() >= seen + 10; }, 30000));
  EXPECT_EQ(s.store().lines().front().message, "line 1");
  EXPECT_TRUE(s.store().lines().front().timestamp.has_value());

  // Splitting an empty text still gives one empty row, so the loop below also fails when the
  // search finds nothing.
  s.searchField()->setText("line 1");
  for (const QString& row : s.shownText().split('\n'))
    EXPECT_TRUE(row.contains("line 1")) << row.toStdString();
  s.regexButton()->click();
  s.searchField()->setText("5$");
  EXPECT_GT(s.shownRows(), 0);
  for (const QString& row : s.shownText().split('\n'))
    EXPECT_TRUE(row.endsWith("5")) << row.toStdString();
  s.searchField()->clear();

  // A range from the current minute: the stream reopens with `since`.
  s.pickRange();
  AppDialog* d = nullptr;
  // pickRange() has returned while its dialogs are still open, so the test answers them one by
  // one: date, start time, then whether to set an end. The pointer stays null until the named
  // dialog is up.
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("datePicker")); }));
  d->findChild<QCalendarWidget*>()->setSelectedDate(QDate::currentDate());
  buttonIn(d, "OK")->click();
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("timePicker")); }));
  // The start is cut to the whole minute, so 10:15:42 becomes 10:15:00. It therefore never lies
  // ahead of the lines being written, and lines already written in this minute belong to the
  // range.
  const QTime now = QTime::currentTime();
  d->findChild<QTimeEdit*>()->setTime(QTime(now.hour(), now.minute()));
  buttonIn(d, "OK")->click();
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("Set an end time too?")); }));
  buttonIn(d, "No end time")->click();
  ASSERT_TRUE(spinUntil([&] { return s.connects() == 2; }));
  // This has to stop the test on failure, because the loop over the lines below dereferences the
  // start.
  ASSERT_TRUE(s.since());
  EXPECT_FALSE(s.until());
  EXPECT_TRUE(s.streamAddress().query().contains("since="));
  EXPECT_TRUE(s.clearRangeButton()->isVisible());
  EXPECT_EQ(s.rangeButton()->toolTip(), "Date/time range set");
  // Without some lines to look at, the loop below would pass on an empty store. Lines kept from
  // the first connection that are older than the start would fail in it.
  ASSERT_TRUE(spinUntil([&] { return s.store().lines().size() >= 5; }, 30000));
  for (const auto& l : s.store().lines()) EXPECT_GE(*l.timestamp, *s.since());

  s.clearRangeButton()->click();
  ASSERT_TRUE(spinUntil([&] { return s.connects() == 3; }));
  EXPECT_FALSE(s.streamAddress().query().contains("since="));
  EXPECT_FALSE(s.clearRangeButton()->isVisible());
  // The reopened stream has to deliver again once the range is gone, not merely change its
  // address.
  ASSERT_TRUE(spinUntil([&] { return s.store().lines().size() >= 20; }, 30000));

  s.download();
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("downloadDialog")); }, 30000));
  EXPECT_EQ(d->windowTitle(), "ticker — logs");
  const QString text = d->findChild<QPlainTextEdit*>("downloadText")->toPlainText();
  EXPECT_TRUE(text.contains("line 1\n")) << text.left(200).toStdString();
  buttonIn(d, "Close")->click();
}

// A chosen start brings every line since it, not just the newest few: 3,000
// lines written at once, then a slow tick, in the stream and in the download.
TEST(ContainerStreamsAgainstQuorlane, ARangeBringsItsWholeWindow) {
  START_FLEET(f);
  // The burst gives lines with known first and last numbers. The endless tick keeps the container
  // running, so the stream stays open after the burst is read.
  const std::string id =
      f.run({"sh", "-c",
             "seq 1 3000 | sed 's/^/burst /'; i=0; while true; do i=$((i+1)); echo \"tick $i\"; "
             "sleep 0.5; done"});
  ContainerLogsScreen s(f.api.get(), f.serverId, id, "burst", std::nullopt);
  s.resize(1280, 800);
  s.show();
  // Without a range the stream starts with its newest 200 lines.
  ASSERT_TRUE(spinUntil([&] { return s.store().lines().size() >= 200; }, 60000))
      << s.statusText().value_or("").toStdString() << f.q.Logs();
  ASSERT_TRUE(s.store().lines().front().timestamp);
  // If the default stream already began with "burst 1", the range further down would prove
  // nothing.
  EXPECT_NE(s.store().lines().front().message, "burst 1");
  // Two minutes before the first line shown: the window holds every line written.
  const QDateTime started =
      QDateTime::fromMSecsSinceEpoch(s.store().lines().front().timestamp->micros() / 1000)
          .addSecs(-120);
  s.pickRange();
  AppDialog* d = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("datePicker")); }));
  // Days after today cannot be picked, and look it; today looks pickable.
  auto* calendar = d->findChild<QCalendarWidget*>();
  // Today is read from the calendar's own limit, so the two format checks agree with it even if
  // midnight passes during the test.
  const QDate today = calendar->maximumDate();
  // The expected alpha goes through a colour as well, so both sides carry the same rounding of
  // 0.38.
  EXPECT_EQ(calendar->dateTextFormat(today.addDays(1)).foreground().color().alphaF(),
            withAlpha(AppTheme::scheme().onSurface, 0.38).alphaF());
  // A format without a foreground brush leaves the calendar's normal colour in place.
  EXPECT_FALSE(calendar->dateTextFormat(today).hasProperty(QTextFormat::ForegroundBrush));
  // The date comes from the computed start, not from today: at 00:01, two minutes earlier is 23:59
  // on the day before.
  calendar->setSelectedDate(started.date());
  buttonIn(d, "OK")->click();
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("timePicker")); }));
  // Dropping the seconds can only move the start earlier, which widens the window and loses no
  // line.
  d->findChild<QTimeEdit*>()->setTime(QTime(started.time().hour(), started.time().minute()));
  buttonIn(d, "OK")->click();
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("Set an end time too?")); }));
  buttonIn(d, "No end time")->click();
  ASSERT_TRUE(spinUntil([&] { return s.connects() == 2; }));
  ASSERT_TRUE(spinUntil([&] { return s.store().lines().size() >= 3000; }, 60000))
      << s.store().lines().size() << " lines";
  EXPECT_EQ(s.store().lines().front().message, "burst 1");
  // With "burst 1" at index 0, finding "burst 3000" at index 2999 means that exactly 2,998 lines
  // lie between them, so none is missing or doubled without another making up for it.
  EXPECT_EQ(s.store().lines()[2999].message, "burst 3000");
  EXPECT_FALSE(s.statusText());
  shoot(&s, "container-logs-range-whole-window");

  s.download();
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("downloadDialog")); }, 30000));
  const QString text = d->findChild<QPlainTextEdit*>("downloadText")->toPlainText();
  // The closing line break matters here too: "burst 10" and "burst 1000" also begin with "burst
  // 1".
  EXPECT_TRUE(text.contains(" [stdout] burst 1\n")) << text.left(200).toStdString();
  EXPECT_TRUE(text.contains(" [stdout] burst 3000\n"));
  EXPECT_FALSE(text.startsWith("[cut at"));
  buttonIn(d, "Close")->click();
}

// Returns the buffer's text whether or not the needle came in time. Callers must test the result
// themselves, and can print what did arrive when the test fails.
QString waitFor(ContainerTerminalScreen& t, const QString& needle, int ms = 30000) {
  spinUntil([&] { return t.buffer().toString().contains(needle); }, ms);
  return t.buffer().toString();
}

// The container's shell runs in a block of its own, so its page and the screen the page owns are
// destroyed before the application shell opens the host terminal.
TEST(ContainerStreamsAgainstQuorlane, ContainerAndHostShells) {
  START_FLEET(f);
  const std::string id = f.run({"sleep", "600"});
  {
    QWidget page;
    auto* lay = new QVBoxLayout(&page);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* t =
        new ContainerTerminalScreen(f.api.get(), f.serverId, id, "shell-box", false, {}, &page);
    lay->addWidget(t);
    page.resize(1280, 800);
    page.show();
    ASSERT_TRUE(spinUntil([&] { return t->opened(); }, 30000)) << f.q.Logs();
    // The terminal echoes what is typed, so the sum is left to the shell: the typed text holds
    // "hi-$((1+2))", and only a command that really ran prints "hi-3" at the start of a line.
    t->input()->setText("echo hi-$((1+2))");
    QTest::keyClick(t->input(), Qt::Key_Return);
    EXPECT_TRUE(waitFor(*t, "\nhi-3").contains("\nhi-3")) << t->buffer().toString().toStdString();
    ASSERT_TRUE(t->lastGrid());
    // The shell reports its terminal as rows, then columns. Equality with lastGrid() shows that
    // the size the screen sent took effect at the far end.
    t->input()->setText("stty size");
    QTest::keyClick(t->input(), Qt::Key_Return);
    const QString size =
        QString::number(t->lastGrid()->rows) + " " + QString::number(t->lastGrid()->columns);
    EXPECT_TRUE(waitFor(*t, "\n" + size).contains("\n" + size))
        << size.toStdString() << "\n"
        << t->buffer().toString().toStdString();

    // A flood, then ^C brings the prompt back. The flood's tail may still
    // fill the server's relay of 64 chunks when the shell answers, and a
    // chunk that finds it full is lost: one answer can go missing while the
    // shell is back, so ask again until one arrives.
    t->input()->setText("yes");
    QTest::keyClick(t->input(), Qt::Key_Return);
    // Either sign proves that the flood arrived: more than 2,000 lines held, or a first held line
    // that is no longer number 0.
    ASSERT_TRUE(spinUntil(
        [&] { return t->buffer().firstLineNumber() > 0 || t->buffer().lineCount() > 2000; },
        30000));
    t->ctrlCButton()->click();
    bool back = false;
    // Ten tries of three seconds each. The answer may come from any of them, so the loop ends at
    // the first one seen.
    for (int i = 0; i < 10 && !back; ++i) {
      t->input()->setText("echo back-$((2+2))");
      QTest::keyClick(t->input(), Qt::Key_Return);
      back = QTest::qWaitFor([&] { return t->buffer().toString().contains("\nback-4"); }, 3000);
    }
    EXPECT_TRUE(back) << t->buffer().toString().right(2000).toStdString();
    // The shown text is checked apart from the buffer, so pending output is flushed to the view
    // first.
    t->flushOutput();
    EXPECT_TRUE(t->shownText().contains("back-4"));
    t->input()->setText("clear; echo hello from busybox; ls /");
    QTest::keyClick(t->input(), Qt::Key_Return);
    waitFor(*t, "usr");
    t->flushOutput();
    shoot(&page, "container-terminal");

    t->input()->setText("exit 3");
    QTest::keyClick(t->input(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return t->ended(); }, 30000));
    // This leaves time for the connection's close to arrive after the exit code; the close must
    // not overwrite the status.
    QTest::qWait(300);
    EXPECT_EQ(t->statusText(), QString("Session ended (exit code 3)"));
    EXPECT_FALSE(t->input()->isEnabled());
    t->reconnectButton()->click();
    ASSERT_TRUE(spinUntil([&] { return t->opened(); }, 30000));
    EXPECT_FALSE(t->ended());
    EXPECT_FALSE(t->buffer().toString().contains("hi-3"));
    t->input()->setText("echo fresh-$((3+4))");
    QTest::keyClick(t->input(), Qt::Key_Return);
    EXPECT_TRUE(waitFor(*t, "\nfresh-7").contains("\nfresh-7"));
  }

  // The status bar's "Terminal": a host shell on the agent's machine.
  AppShell shell(
      f.api.get(), false, [] {}, [](bool) {}, AppEnv{});
  shell.resize(1280, 800);
  shell.show();
  ASSERT_TRUE(spinUntil([&] { return shell.ready(); }));
  // The id selects the agent, while the name is only seen in the two titles checked below.
  Server server;
  server.id = f.serverId;
  server.name = "this-machine";
  shell.openTerminal(server);
  ContainerTerminalScreen* host = nullptr;
  // The screens are plain widgets (no meta-object of their own): look by type.
  ASSERT_TRUE(spinUntil([&] {
    for (QWidget* w : shell.findChildren<QWidget*>())
      if ((host = dynamic_cast<ContainerTerminalScreen*>(w))) return true;
    return false;
  }));
  EXPECT_EQ(host->titleLabel()->text(), "Host shell — this-machine");
  Page* page = nullptr;
  // Climbs from the terminal to the nearest enclosing page; the pointer stays null if no parent is
  // one.
  for (QWidget* w = host; w && !page; w = w->parentWidget()) page = dynamic_cast<Page*>(w);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title()->text(), "Host terminal · this-machine");
  ASSERT_TRUE(spinUntil([&] { return host->opened(); }, 30000));
  // The array starts zeroed and the call is given one byte less, so even a cut-off name ends in a
  // null byte.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  // Agent and test share one machine, so the shell must print the name that gethostname()
  // returned. The line break before it keeps a prompt that contains the name from counting.
  host->input()->setText("hostname");
  QTest::keyClick(host->input(), Qt::Key_Return);
  EXPECT_TRUE(waitFor(*host, QString("\n") + name).contains(QString("\n") + name))
      << name << "\n"
      << host->buffer().toString().toStdString();
  host->flushOutput();
  shoot(&shell, "host-terminal");
}

TEST(ContainerStreamsAgainstQuorlane, ResourcesInsightsAndEvents) {
  START_FLEET(f);
  const std::string running = f.run({"sleep", "600"});
  // This command exits at once, which leaves a container that exists but does not run.
  const std::string stopped = f.run({"true"});
  {
    ContainerResourcesScreen s(f.api.get(), f.serverId, stopped, "exited",
                               f.api->inspectContainer(f.serverId, stopped));
    s.show();
    ASSERT_TRUE(spinUntil([&] { return !s.loading(); }));
    EXPECT_EQ(s.placeholderText(), QString(kNotRunningText));
  }
  ContainerResourcesScreen s(f.api.get(), f.serverId, running, "running",
                             f.api->inspectContainer(f.serverId, running));
  s.resize(1280, 800);
  s.show();
  ASSERT_TRUE(spinUntil([&] { return !s.loading(); }));
  // The history may already hold points, so only growth beyond this count shows that a live sample
  // came in.
  const size_t history = s.cpu().values().size();
  // A heartbeat carries the container's statistics: tiles and a live point.
  ASSERT_TRUE(spinUntil([&] { return s.cpu().values().size() > history; }, 90000)) << f.q.Logs();
  EXPECT_TRUE(s.latest());
  EXPECT_FALSE(s.placeholderText());
  EXPECT_TRUE(spinUntil([&] { return testing::showsText(&s, "Processes"); }));
  // The container is only moments old, so the insights that arrive must come with the note about
  // too little history.
  ASSERT_TRUE(spinUntil([&] { return s.insightsPanel()->insights().has_value(); }));
  EXPECT_TRUE(spinUntil([&] {
    return testing::showsText(&s, "Recommendations need about 30 minutes of usage history.");
  }));

  // Stop and start: the newest events first, in their colours.
  ASSERT_TRUE(docker(f.dockerHost, {"stop", "-t", "1", f.containers[0]}));
  // containers[0] is the first one started, the same as `running`. Its sleep does not react to the
  // stop signal, so the one-second limit above saves the engine's longer default wait. The stop
  // has finished before this start, which fixes the order of the events.
  ASSERT_TRUE(docker(f.dockerHost, {"start", f.containers[0]}));
  ContainerEventsScreen events(f.api.get(), f.serverId, running);
  events.resize(1280, 800);
  events.show();
  // Gives the first row with that action, or -1 if there is none. Rows run newest first, so for
  // "start" this is the restart and not the container's original start further down.
  auto index = [&](const std::string& action) {
    for (size_t i = 0; i < events.rows().size(); ++i)
      if (events.rows()[i].action == action) return static_cast<int>(i);
    return -1;
  };
  ASSERT_TRUE(spinUntil(
      [&] {
        // Events reach the server some time after the engine acts, so the list is loaded again
        // until the stop is in it, but never while a load is still running.
        if (!events.loading() && index("stop") < 0) events.load();
        return !events.loading() && index("stop") >= 0;
      },
      30000))
      << events.messageText().value_or("").toStdString();
  const int start = index("start"), stop = index("stop"), die = index("die");
  ASSERT_GE(start, 0);
  EXPECT_LT(start, stop);  // the restart's start is newer than the stop
  EXPECT_GE(die, 0);
  // Neighbours may share a timestamp; they just must not go from older to newer.
  for (size_t i = 1; i < events.rows().size(); ++i)
    EXPECT_GE(events.rows()[i - 1].timestamp, events.rows()[i].timestamp);
  EXPECT_EQ(eventColor("start"), kHealthyColor);
  shoot(&events, "container-events");
}

}  // namespace
}  // namespace vl::app
