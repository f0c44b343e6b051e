// A cluster overview at the server's cut, 500 objects per kind, drawn by the
// cluster screen: the answer's JSON text parsed, the rows built, the sections
// laid out and the visible part painted at 1200 x 800.

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include "app/features/kubernetes/kubernetes_cluster_screen.h"

namespace {

using namespace vl::app;

// Builds the text from the index alone, so equal n gives equal text. With n = 500, each of the 20
// namespaces gets 25 deployments, 25 pods and 25 events.
std::string overviewText(int n) {
  Json o;
  o["namespaces"] = Json::array();
  for (int i = 0; i < 20; ++i) o["namespaces"].push_back("team-" + std::to_string(i));
  Json nodes = Json::array(), deps = Json::array(), pods = Json::array(), events = Json::array();
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i), ns = "team-" + std::to_string(i % 20);
    Json gpu = Json::object();
    // Three nodes in four keep an empty object here rather than null, so both GPU and non-GPU rows
    // are drawn.
    if (i % 4 == 0) gpu["nvidia.com/gpu"] = "4";
    nodes.push_back({{"name", "node-" + k},
                     {"ready", i % 9 != 0},
                     {"cpu", "32"},
                     {"memory", "128Gi"},
                     {"gpu", gpu},
                     {"usage", {{"cpu", "12"}, {"memory", "40Gi"}}}});
    deps.push_back({{"namespace", ns},
                    {"name", "service-" + k},
                    {"image", "registry.example.com/team/service:" + k},
                    {"ready", 2},
                    {"replicas", 3},
                    {"status", "Progressing"},
                    {"managed", i % 2 == 0},
                    {"cpu", "500m"},
                    {"memory", "1Gi"},
                    {"gpuResource", ""},
                    {"gpuCount", 0}});
    // Pod i sits on node i % 50, so at 500 pods the first 50 nodes carry ten each and the others
    // none. Every tenth pod has a crash reason although its phase is Running.
    pods.push_back({{"namespace", ns},
                    {"name", "service-" + k + "-7d9f8b6c5-x2k4q"},
                    {"phase", "Running"},
                    {"reason", i % 10 == 0 ? "CrashLoopBackOff" : ""},
                    {"node", "node-" + std::to_string(i % 50)}});
    events.push_back({{"namespace", ns},
                      {"reason", "Pulled"},
                      {"object", "Pod/service-" + k},
                      {"message", "Successfully pulled image in 1.2s"}});
  }
  o["nodes"] = nodes;
  o["deployments"] = deps;
  o["pods"] = pods;
  o["events"] = events;
  o["truncated"] = true;
  return o.dump();
}

void BM_OverviewDrawn(benchmark::State& state) {
  // Made once, outside the timed loop, so that only parsing the text is measured and not
  // generating it.
  std::string text = overviewText(static_cast<int>(state.range(0)));
  // Nothing listens there: the screen's own first load fails at once.
  ApiClient api("http://127.0.0.1:9");
  Navigator nav;
  auto* screen = new KubernetesClusterScreen(&api, Json{{"id", "c1"}, {"name", "big"}}, true);
  nav.setFirstPage(screen);
  nav.resize(1200, 800);
  nav.show();
  QElapsedTimer t;
  // The first load has to end before timing starts, or its failure would be handled inside an
  // iteration. The wait gives up after 10 s and the benchmark then runs anyway.
  t.start();
  while (screen->loading() && t.elapsed() < 10000) QApplication::processEvents();
  for (auto _ : state) {
    screen->present(Json::parse(text));
    // With no event loop running, processEvents() leaves deleteLater() objects alive. Sending
    // their events explicitly keeps them from piling up across iterations and charges their
    // deletion to the iteration.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    // repaint() paints before it returns, whereas update() would only schedule it.
    nav.repaint();
  }
  // Four kinds of n objects: 500 counts as 2,000 items per iteration. The 20 namespaces are left
  // out.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_OverviewDrawn)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must precede the QApplication constructor, which picks the platform plugin. It replaces any
  // value already in the environment.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
