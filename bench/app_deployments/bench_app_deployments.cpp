// The deployment history from the server's answer to the painted list (the
// answer's JSON read into summaries, the model reset, the shown list laid out
// and painted), and one event appended to a timeline of 10,000 (the event
// log, the model's insert and the repaint).

#include <QApplication>
#include <QListView>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/core/deployment_view.h"
#include "app/core/json_read.h"
#include "app/features/deployments/deployment_history_screen.h"
#include "app/features/deployments/deployment_status_screen.h"

namespace {

using namespace vl::app;

// The list's answer as the server writes it.
std::string answer(int n) {
  nlohmann::json rows = nlohmann::json::array();
  const char* envs[] = {"development", "test", "staging", "production"};
  const char* phases[] = {"running", "failed", "awaiting_approval", "stopped"};
  // The fields cycle with different periods, so neighbouring rows differ. Row 2 is awaiting
  // approval in staging with one pending request and no change request; row 0 is running,
  // unhealthy and carries CHG-0. The number added to the id keeps its last group at twelve digits.
  for (int i = 0; i < n; ++i)
    rows.push_back({{"id", "6f1c2a9e-0b1d-4e2f-9a3b-" + std::to_string(100000000000 + i)},
                    {"composeFileId", "c1"},
                    {"serverId", "s" + std::to_string(i % 8)},
                    {"phase", phases[i % 4]},
                    {"deployEnvironment", envs[i % 4]},
                    {"tags", nlohmann::json::array()},
                    {"scales", nlohmann::json::object()},
                    {"changeRequest", i % 3 ? "" : "CHG-" + std::to_string(i)},
                    {"healthStatus", i % 5 ? "healthy" : "unhealthy"},
                    {"currentRevision", i % 7},
                    {"createdAt", "2026-03-01T10:00:00Z"},
                    {"updatedAt", "2026-03-01T10:00:00Z"},
                    {"serverName", "edge-" + std::to_string(i % 8)},
                    {"sourceName", "shop-" + std::to_string(i)},
                    {"createdByEmail", "admin@example.com"},
                    {"pendingRequests", i % 4 == 2 ? 1 : 0},
                    {"latestGitCommit", "0123456789abcdef"}});
  return rows.dump();
}

void BM_HistoryAnswerToPaintedList(benchmark::State& state) {
  const std::string body = answer(static_cast<int>(state.range(0)));
  QListView list;
  auto* model = new HistoryModel(&list);
  list.setModel(model);
  list.setItemDelegate(new HistoryDelegate(&list));
  // One size for all rows spares the view from asking the delegate for each row's size during
  // layout, which would weigh on the 10,000-row run.
  list.setUniformItemSizes(true);
  list.resize(1280, 700);
  list.show();
  for (auto _ : state) {
    auto j = Json::parse(body);
    std::vector<DeploymentSummary> rows;
    rows.reserve(j.size());
    // The result is dereferenced directly, so answer() must write rows that fromJson can read.
    for (const auto& e : j) rows.push_back(*DeploymentSummary::fromJson(e));
    model->setRows(std::move(rows));
    // repaint() paints before it returns, which puts the painting inside the timed pass;
    // processEvents() then runs what the reset left queued.
    list.viewport()->repaint();
    QApplication::processEvents();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HistoryAnswerToPaintedList)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond);

// Everything follows from the id: 0 gives a healthy event without a service, 1 gives "pulling" for
// "web". Creation times rise by one microsecond per id.
DeploymentEvent event(int64_t id) {
  DeploymentEvent e;
  e.id = id;
  e.phase = id % 3 ? "pulling" : "healthy";
  e.service = id % 2 ? "web" : "";
  e.message = "event " + std::to_string(id);
  e.createdAt = Instant::fromMicros(1'790'000'000'000'000 + id);
  return e;
}

void BM_TimelineAppendOne(benchmark::State& state) {
  // Declared before the view, which holds a pointer to it, so that it is destroyed after the view.
  DeploymentEventLog log;
  TimelineView view(&log);
  view.resize(1000, 600);
  view.show();
  int64_t id = 0;
  for (; id < state.range(0); ++id) {
    // The event goes into the log first, since appended() is not handed the event itself.
    log.add(event(id));
    view.appended();
  }
  // Runs the work queued by the filling, so the first timed append does not pay for it.
  QApplication::processEvents();
  for (auto _ : state) {
    // The ids carry on from the filling, and the timeline grows by one event with each pass.
    log.add(event(id++));
    view.appended();
    view.list()->viewport()->repaint();
    QApplication::processEvents();
  }
}
BENCHMARK(BM_TimelineAppendOne)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Qt chooses its platform plugin when the application object is constructed, so this must come
  // first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
