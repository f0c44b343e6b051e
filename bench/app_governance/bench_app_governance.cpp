// The governance screens at size, offscreen, fed by the app's fake server:
// the audit trail scrolled through 10,000 events (100 pages of 100, the next
// page asked for by the view when the scroll nears the end), per scroll frame
// and per page append; and a Git report of 2,000 deployments, from the answer
// to a painted list, then one scroll frame of it; in the app's dark theme.

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include "app/core/fake_server.h"
#include "app/features/governance/git_report_screen.h"
#include "app/features/governance/governance_screen.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace {

using namespace vl::app;
using nlohmann::json;
using vl::app::testing::FakeServer;
using vl::app::testing::RecordedRequest;
using vl::app::testing::Response;
using vl::app::testing::spinUntil;

constexpr int kEvents = 10000;
// One wheel notch: three rows of 56 px.
constexpr int kScrollStep = 168;

// The page before `before` (newest first), as the server cuts it.
std::string auditPage(int64_t before) {
  json out = json::array();
  for (int64_t id = before - 1; id >= std::max<int64_t>(1, before - 100); --id)
    out.push_back({{"id", id},
                   {"actorEmail", "ann@example.com"},
                   {"localSession", false},
                   {"action", "deployment.redeploy"},
                   {"entityType", "deployment"},
                   {"summary", "Redeployed shop-" + std::to_string(id % 300) + " on edge-" +
                                   std::to_string(id % 12)},
                   {"createdAt", "2026-03-01T10:00:00Z"}});
  return out.dump();
}

struct Times {
  std::vector<double> ms;
  void add(const QElapsedTimer& t) { ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6); }
  double mean() const {
    double s = 0;
    for (double v : ms) s += v;
    return ms.empty() ? 0 : s / static_cast<double>(ms.size());
  }
  double quantile(double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  }
};

void BM_AuditScrollThrough(benchmark::State& state) {
  FakeServer server;
  // Every page is held until released, so the append is timed from the
  // answer's release, not from the request.
  server.route = [](const RecordedRequest& r) -> std::optional<Response> {
    if (r.requestLine.find("GET /api/audit-events") != 0) return Response{404, "{}"};
    int64_t before = kEvents + 1;
    if (auto at = r.requestLine.find("before="); at != std::string::npos)
      before = std::stoll(r.requestLine.substr(at + 7));
    return Response{200, auditPage(before), "application/json", true};
  };
  ApiClient api(server.baseUrl());
  api.token = "t";
  Navigator nav;
  auto* view = new AuditTrailView(&api);
  nav.setFirstPage(view);
  nav.resize(1280, 860);
  nav.show();
  QScrollBar* bar = view->list()->verticalScrollBar();
  QWidget* viewport = view->list()->viewport();
  Times frames, appends;
  // The answer to the request the view has sent: released, decoded, appended, painted.
  auto append = [&] {
    if (!spinUntil([&] { return server.heldCount() == 1; })) std::abort();
    QElapsedTimer t;
    t.start();
    server.releaseHeld();
    if (!spinUntil([&] { return !view->pager().loading(); })) std::abort();
    QApplication::processEvents();
    viewport->repaint();
    appends.add(t);
  };
  bool first = true;
  for (auto _ : state) {
    if (!first) view->reload();
    first = false;
    append();
    while (!view->pager().reachedEnd() || bar->value() < bar->maximum()) {
      QElapsedTimer t;
      t.start();
      bar->setValue(bar->value() + kScrollStep);
      QApplication::processEvents();
      viewport->repaint();
      frames.add(t);
      if (view->pager().loading()) append();
    }
    if (view->pager().events().size() != kEvents || !view->errorText().isEmpty())
      state.SkipWithError("not every event arrived");
  }
  // Whether an append costs more as the list grows: the last pass's first and last ten pages.
  auto meanOf = [&](size_t from, size_t n) {
    double sum = 0;
    for (size_t i = from; i < from + n; ++i) sum += appends.ms[i];
    return sum / static_cast<double>(n);
  };
  const size_t pass = appends.ms.size() / static_cast<size_t>(state.iterations());
  if (pass >= 21) {
    state.counters["append_ms_first10"] = meanOf(appends.ms.size() - pass, 10);
    state.counters["append_ms_last10"] = meanOf(appends.ms.size() - 11, 10);
  }
  state.counters["frames"] = static_cast<double>(frames.ms.size());
  state.counters["frame_ms_mean"] = frames.mean();
  state.counters["frame_ms_p99"] = frames.quantile(0.99);
  state.counters["frame_ms_max"] = frames.quantile(1.0);
  state.counters["appends"] = static_cast<double>(appends.ms.size());
  state.counters["append_ms_mean"] = appends.mean();
  state.counters["append_ms_p99"] = appends.quantile(0.99);
  state.counters["append_ms_max"] = appends.quantile(1.0);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_AuditScrollThrough)->Iterations(2)->Unit(benchmark::kMillisecond);

std::string gitReport(int n) {
  static const char* envs[] = {"development", "test", "staging", "production"};
  json rows = json::array();
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    json commits = json::array();
    for (int c = 0; c < 3; ++c)
      commits.push_back(
          {{"hash", "2222222bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb" + std::to_string(10 + c)},
           {"message", "Fix checkout for order " + std::to_string(c)},
           {"author", "Ann"},
           {"date", "2026-03-02T08:00:00Z"}});
    rows.push_back({{"deploymentId", "d-" + k},
                    {"composeFileId", "f-" + k},
                    {"sourceName", "app-" + std::to_string(i / 4)},
                    {"serverName", "edge-" + std::to_string(i % 12)},
                    {"environment", envs[i % 4]},
                    {"phase", "running"},
                    {"repository", "https://git.example.com/team/app-" + std::to_string(i / 4)},
                    {"ref", "main"},
                    // Shown: the screen lists only what is not up to date by default.
                    {"status", i % 5 == 0 ? "pending" : "behind"},
                    {"pendingRequests", i % 5 == 0 ? 1 : 0},
                    {"deployedCommit", "1111111aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                    {"deployedAt", "2026-03-01T10:00:00Z"},
                    {"latestCommit", "2222222bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb10"},
                    {"deployedCommitInfo",
                     {{"hash", "1111111aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                      {"message", "Release 1." + k},
                      {"author", "Bo"},
                      {"date", "2026-03-01T09:00:00Z"}}},
                    {"latestCommitInfo", commits[0]},
                    {"commitsBehind", commits}});
  }
  return json{{"checkedAt", "2026-03-03T09:05:00Z"}, {"deployments", rows}}.dump();
}

struct GitReportPage {
  FakeServer server;
  ApiClient api{server.baseUrl()};
  Navigator nav;
  GitReportScreen* screen;
  explicit GitReportPage(int n) {
    server.respond({200, gitReport(n)});
    api.token = "t";
    screen = new GitReportScreen(&api, true);
    nav.setFirstPage(screen);
    nav.resize(1280, 860);
    nav.show();
    settle();
  }
  // Milliseconds spent in each step of the last settle(), to name what is slow.
  double answerMs = 0, deleteMs = 0, eventsMs = 0, paintMs = 0;
  void settle() {
    QElapsedTimer t;
    t.start();
    // The answer is decoded and the list is made in the reply's callback.
    if (!spinUntil([&] { return !screen->loading(); })) std::abort();
    answerMs = lap(t);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    deleteMs = lap(t);
    QApplication::processEvents();
    eventsMs = lap(t);
    nav.repaint();
    paintMs = lap(t);
  }
  static double lap(QElapsedTimer& t) {
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    t.restart();
    return ms;
  }
  QScrollBar* bar() const {
    auto* list = screen->findChild<QAbstractScrollArea*>("gitReportList");
    return list ? list->verticalScrollBar() : nullptr;
  }
};

void BM_GitReportDecodeBuildPaint(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  GitReportPage page(n);
  double answer = 0, retire = 0, events = 0, paint = 0;
  for (auto _ : state) {
    page.screen->check();
    page.settle();
    answer += page.answerMs;
    retire += page.deleteMs;
    events += page.eventsMs;
    paint += page.paintMs;
  }
  const auto it = static_cast<double>(state.iterations());
  state.counters["answer_and_build_ms"] = answer / it;
  state.counters["old_body_delete_ms"] = retire / it;
  state.counters["layout_events_ms"] = events / it;
  state.counters["paint_ms"] = paint / it;
  if (page.screen->listedRows().size() != static_cast<size_t>(n))
    state.SkipWithError("rows missing");
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GitReportDecodeBuildPaint)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_GitReportScrollFrame(benchmark::State& state) {
  GitReportPage page(static_cast<int>(state.range(0)));
  QScrollBar* bar = page.bar();
  if (!bar || bar->maximum() <= 0) {
    state.SkipWithError("no scrolling list");
    return;
  }
  int step = kScrollStep;
  double events = 0, paint = 0;
  Times frames;
  for (auto _ : state) {
    if (bar->value() + step > bar->maximum() || bar->value() + step < 0) step = -step;
    QElapsedTimer t, whole;
    t.start();
    whole.start();
    bar->setValue(bar->value() + step);
    QApplication::processEvents();
    events += GitReportPage::lap(t);
    page.nav.repaint();
    paint += GitReportPage::lap(t);
    frames.add(whole);
  }
  const auto it = static_cast<double>(state.iterations());
  state.counters["scroll_events_ms"] = events / it;
  state.counters["paint_ms"] = paint / it;
  // The first frames after the load also pay for what the load left pending.
  state.counters["first_frame_ms"] = frames.ms.empty() ? 0 : frames.ms.front();
  state.counters["frame_ms_p50"] = frames.quantile(0.5);
  state.counters["frame_ms_p99"] = frames.quantile(0.99);
  state.counters["frame_ms_max"] = frames.quantile(1.0);
}
BENCHMARK(BM_GitReportScrollFrame)->Arg(2000)->MinTime(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The screens as the app shows them: its theme styles the scroll bars and
  // lists, and Qt's unstyled scroll bar costs a frame far more than the app's.
  AppTheme::apply(app, AppTheme::dark());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
