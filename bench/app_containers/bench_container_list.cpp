// The container list at fleet size, offscreen: a 2,000-container answer from
// its body to a painted table (decode, display status, grouping by server,
// model, layout and paint), and a refresh in which every container changed
// state, applied in place: the scroll position and the ticks must stay.

#include <QApplication>
#include <QScrollBar>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "app/core/container_list_logic.h"
#include "app/core/json_read.h"
#include "app/features/containers/container_list_screen.h"

namespace {

using namespace vl::app;

std::string answer(int n, bool flipped) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    bool running = (i % 3 != 0) != flipped;
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i * 2654435761u);
    out += std::string(i ? "," : "") + R"({"serverId":"server-)" + std::to_string(i % 8) +
           R"(","serverName":"Server )" + std::to_string(i % 8) + R"(","containerId":")" + id +
           R"(","name":"app-)" + std::to_string(i) + R"(","state":")" +
           (running ? "running" : "exited") + R"(","status":")" +
           (running ? "Up 3 hours" : "Exited (0) 2 hours ago") +
           R"(","image":"registry.example.com/team/app:1.)" + std::to_string(i % 30) +
           R"(","ports":[{"privatePort":80,"publicPort":)" + std::to_string(8000 + i) +
           R"(,"type":"tcp"}],"tags":["team-)" + std::to_string(i % 5) + R"("]})";
  }
  return out + "]";
}

struct Table {
  DataTable table;
  ContainerListModel* model;
  std::set<std::string> selected;
  ServersById servers;
  Table() {
    model = new ContainerListModel(&table);
    table.setHorizontalHeader(new ContainerTableHeader(&table));
    table.setModel(model);
    table.setItemDelegate(new ContainerTableDelegate(&table));
    table.setRowHeight(56);
    table.resize(1280, 700);
    table.show();
  }
  // What the screen does with an answer: decode, views, groups, model, paint.
  void show(const std::string& body) {
    auto list = decodeListBody<FleetContainer>(body);
    if (!list) std::abort();
    Instant now = Instant::now();
    std::vector<ContainerDisplayView> views;
    views.reserve(list->size());
    for (const FleetContainer& c : *list) views.push_back(containerDisplayView(c, servers, now));
    auto groups = groupContainers(*list, ContainerGroupBy::server);
    model->setList(std::move(*list), std::move(views), std::move(groups), true);
    model->setSelection(&selected, !selected.empty(), false);
    table.viewport()->repaint();
    QApplication::processEvents();
  }
};

void BM_AnswerToTable(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string bodies[] = {answer(n, false), answer(n, true)};
  size_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Table>();
    QApplication::processEvents();
    state.ResumeTiming();
    t->show(bodies[k++ % 2]);
    benchmark::DoNotOptimize(t->model->rowCount());
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AnswerToTable)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_RefreshChangedRowsInPlace(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string bodies[] = {answer(n, false), answer(n, true)};
  Table t;
  t.show(bodies[0]);
  t.selected = {"server-1:" + t.model->list()[1].info.containerId,
                "server-2:" + t.model->list()[2].info.containerId};
  t.table.verticalScrollBar()->setValue(t.table.verticalScrollBar()->maximum() / 2);
  int scroll = t.table.verticalScrollBar()->value();
  size_t k = 1;
  for (auto _ : state) t.show(bodies[k++ % 2]);
  if (t.table.verticalScrollBar()->value() != scroll) state.SkipWithError("scroll moved");
  if (t.model->tick(t.model->rowOf(*t.selected.begin())) != TickState::on)
    state.SkipWithError("ticks lost");
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RefreshChangedRowsInPlace)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
