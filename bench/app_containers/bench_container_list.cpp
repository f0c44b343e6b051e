// The container list at fleet size, offscreen: a 2,000-container answer from
// its body to a painted table (decode, display status, grouping by server,
// model, layout and paint), a refresh in which every container changed
// state, applied in place (the scroll position and the ticks must stay), and
// the real screen over a whole fleet (1,000 and 15,000 servers of 50).

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <functional>

#include <benchmark/benchmark.h>

#include "app/core/container_list_logic.h"
#include "app/core/fake_server.h"
#include "app/core/json_read.h"
#include "app/features/containers/container_list_screen.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

namespace {

using namespace vl::app;
namespace fake = vl::app::testing;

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

// The most CPU time the UI thread spent on one event since the last reset:
// how long the app is unresponsive in one go, measured by the thread's own
// clock so that a busy machine's scheduling does not count.
class TimedApp final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* o, QEvent* e) override {
    if (depth_++ > 0 || QThread::currentThread() != thread()) {
      bool r = QApplication::notify(o, e);
      --depth_;
      return r;
    }
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    bool r = QApplication::notify(o, e);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    --depth_;
    int64_t ns = (b.tv_sec - a.tv_sec) * 1'000'000'000 + (b.tv_nsec - a.tv_nsec);
    if (ns > longest_) {
      longest_ = ns;
      if (std::getenv("VL_BENCH_WHO"))
        fprintf(stderr, "longest: %.1f ms, %s, event %d\n", ns / 1e6, o->metaObject()->className(),
                static_cast<int>(e->type()));
    }
    return r;
  }
  void reset() { longest_ = 0; }
  double longestMs() const { return static_cast<double>(longest_) / 1e6; }

 private:
  thread_local static int depth_;
  int64_t longest_ = 0;
};
thread_local int TimedApp::depth_ = 0;

struct StallWatch {
  void reset() { static_cast<TimedApp*>(QCoreApplication::instance())->reset(); }
  double longestMs() const {
    return static_cast<TimedApp*>(QCoreApplication::instance())->longestMs();
  }
};

// A fleet's answer as the control plane sends it: `each` containers on each
// server (about 730 bytes a container, as the agents' inventories are).
std::string fleetAnswer(int servers, int each) {
  std::string out = "[";
  out.reserve(static_cast<size_t>(servers) * static_cast<size_t>(each) * 760);
  char id[65];
  for (int s = 0; s < servers; ++s) {
    char server[40];
    std::snprintf(server, sizeof server, "%08x-0000-4000-8000-%012x", s, s);
    for (int k = 0; k < each; ++k) {
      std::snprintf(id, sizeof id, "%064x", (s * each + k) * 2654435761u);
      if (out.size() > 1) out += ',';
      bool running = k % 7 != 0;
      out +=
          R"({"serverId":")" + std::string(server) + R"(","serverName":"fleet-)" +
          std::to_string(10000 + s) + R"(","containerId":")" + id + R"(","name":"app-)" +
          std::to_string(k) + R"(","state":")" + (running ? "running" : "exited") +
          R"(","status":")" + (running ? "Up 3 hours (healthy)" : "Exited (0) 2 hours ago") +
          R"(","image":"registry.example.com/team/service-)" + std::to_string(k % 30) +
          R"(:1.4","imageId":"sha256:)" + std::string(id) +
          R"(","createdAt":"2025-03-01T08:05:09Z","ports":[{"ip":"0.0.0.0","privatePort":8080,"publicPort":)" +
          std::to_string(20000 + k) +
          R"(,"type":"tcp"}],"networks":[{"name":"backend","ipAddress":"172.18.0.)" +
          std::to_string(k) +
          R"("}],"mounts":[{"type":"volume","name":"data","source":"/var/lib/docker/volumes/data/_data","destination":"/var/lib/app/data","readWrite":true}],"updatedAt":"2025-03-01T09:00:00Z"})";
    }
  }
  return out + "]";
}

// The UI thread's part of showing a whole new list prepared off it: the model
// takes it and the table (with the cards' list beside it, hidden, as in the
// screen) is laid out and painted; and emptying it again.
void BM_ShowPreparedList(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0)), each = 50;
  auto decoded = decodeListBody<FleetContainer>(fleetAnswer(servers, each));
  if (!decoded) std::abort();
  auto list = std::make_shared<const std::vector<FleetContainer>>(std::move(*decoded));
  Table t;
  QListView cards;
  cards.setModel(t.model);
  cards.setLayoutMode(QListView::Batched);
  cards.setBatchSize(256);
  Instant now = Instant::now();
  for (auto _ : state) {
    state.PauseTiming();
    auto p = prepareContainerList(list, t.servers, ContainerGroupBy::none, now);
    state.ResumeTiming();
    t.model->setPrepared(std::move(p));
    t.table.viewport()->repaint();
    QApplication::processEvents();
    QElapsedTimer e;
    e.start();
    t.model->setPrepared({});
    QApplication::processEvents();
    state.counters["emptying_ms"] = static_cast<double>(e.nsecsElapsed()) / 1e6;
  }
  state.SetItemsProcessed(state.iterations() * servers * each);
}
BENCHMARK(BM_ShowPreparedList)->Arg(1000)->Arg(15000)->Unit(benchmark::kMillisecond);

// The real screen over a whole fleet served by a scripted server: how soon
// its first rows and the whole list show, and the longest the UI thread is
// busy in one go while it loads, while a search is typed and answered, when
// it is grouped by server, when a row is ticked and when it scrolls. Goal:
// none of those stretches past a frame's budget (16 ms) but the model's
// reset for a whole new list.
void BM_ScreenAtFleetSize(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0)), each = 50;
  // The scripted server answers on a thread of its own, as a remote one would
  // cost the UI thread nothing to make its answer.
  QThread serving;
  serving.start();
  QObject there;
  there.moveToThread(&serving);
  fake::FakeServer* made = nullptr;
  QMetaObject::invokeMethod(
      &there, [&] { made = new fake::FakeServer(); }, Qt::BlockingQueuedConnection);
  fake::FakeServer& server = *made;
  const std::string fleet = fleetAnswer(servers, each);
  std::string list = "[";
  fake::TestClock clock;
  for (int s = 0; s < servers; ++s) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", s, s);
    if (s) list += ',';
    list += fake::serverJson(id, "fleet-" + std::to_string(10000 + s), "online", clock.now);
  }
  list += "]";
  server.route = [&](const fake::RecordedRequest& r) -> std::optional<fake::Response> {
    if (r.requestLine.starts_with("GET /api/servers")) return fake::Response{200, list};
    if (r.requestLine.starts_with("GET /api/containers?")) return fake::Response{200, "[]"};
    if (r.requestLine.starts_with("GET /api/containers")) return fake::Response{200, fleet};
    return fake::Response{404, "{}"};
  };
  ApiClient api(server.baseUrl());
  api.token = "t";
  for (auto _ : state) {
    fake::ManualTickers tickers;
    Navigator nav;
    auto* screen = new ContainerListScreen(&api, true, fake::manualEnv(tickers, clock));
    nav.setFirstPage(screen);
    nav.resize(1280, 800);
    nav.show();
    StallWatch watch;
    watch.reset();
    QElapsedTimer t;
    t.start();
    auto spin = [](const std::function<bool()>& done) {
      while (!done()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    spin([&] { return screen->model()->rowCount() > 0; });
    state.counters["first_rows_ms"] = static_cast<double>(t.elapsed());
    spin([&] {
      return screen->settled() && !screen->loading() && !screen->summaryTexts().isEmpty();
    });
    state.counters["whole_list_ms"] = static_cast<double>(t.elapsed());
    state.counters["load_longest_ui_ms"] = watch.longestMs();
    state.counters["rows"] = screen->model()->rowCount();

    auto measure = [&](const char* name, const std::function<void()>& act,
                       const std::function<bool()>& done) {
      QApplication::processEvents();
      watch.reset();
      act();
      spin(done);
      QApplication::processEvents();
      state.counters[name] = watch.longestMs();
    };
    // A search typed, its debounce run and its (empty) answer shown.
    measure(
        "search_longest_ui_ms",
        [&] {
          QTest::keyClicks(screen->searchField(), "app-1");
          tickers.fireOnce(ContainerListScreen::kSearchDebounce);
        },
        [&] { return screen->settled() && screen->stateMessage(); });
    measure(
        "clear_search_longest_ui_ms", [&] { screen->clearSearch(); },
        [&] { return screen->settled() && screen->model()->rowCount() > 0; });
    measure(
        "group_by_server_longest_ui_ms", [&] { screen->setGroupBy(ContainerGroupBy::server); },
        [&] { return screen->model()->isGroup(0); });
    measure(
        "tick_a_row_longest_ui_ms",
        [&] {
          screen->toggleSelected(containerSelectionKey(*screen->model()->containerAt(1)), true);
        },
        [] { return true; });
    measure(
        "scroll_longest_ui_ms",
        [&] {
          auto* bar = screen->table()->verticalScrollBar();
          bar->setValue(bar->maximum() / 2);
          screen->table()->viewport()->repaint();
        },
        [] { return true; });
  }
  QMetaObject::invokeMethod(
      &there, [&] { delete made; }, Qt::BlockingQueuedConnection);
  serving.quit();
  serving.wait();
  state.SetItemsProcessed(state.iterations() * servers * each);
}
BENCHMARK(BM_ScreenAtFleetSize)
    ->Arg(1000)
    ->Arg(15000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  TimedApp app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
