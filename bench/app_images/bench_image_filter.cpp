// Re-filtering 2,000 images on a keystroke: the filter over the whole list and
// the table's model reset (what one keystroke costs the images screen), and
// the same through the screen itself (search field to repainted table).

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>

#include <benchmark/benchmark.h>

#include "app/core/image_view_logic.h"
#include "app/features/images/image_list_screen.h"

namespace {

using namespace vl::app;

std::vector<ImageSummary> fleet(int n) {
  std::vector<ImageSummary> out;
  for (int i = 0; i < n; ++i) {
    ImageSummary s;
    s.serverId = "server-" + std::to_string(i % 8);
    s.serverName = "Server " + std::to_string(i % 8);
    s.id = "sha256:" + std::to_string(1000000007ull * static_cast<unsigned>(i + 1)) +
           "abcdef0123456789";
    s.repoTags = {"registry.example.com/team/app-" + std::to_string(i) + ":1." +
                  std::to_string(i % 30)};
    if (i % 10 == 0) s.repoTags.clear();
    s.dangling = i % 10 == 0;
    s.sizeBytes = 1'000'000 + i * 4096;
    s.containersCount = i % 3;
    out.push_back(std::move(s));
  }
  return out;
}

void BM_FilterAndModelReset(benchmark::State& state) {
  auto images = fleet(static_cast<int>(state.range(0)));
  ImageTableModel model;
  const char* queries[] = {"a", "ap", "app", "app-1", "app-19", "app-199"};
  size_t k = 0;
  for (auto _ : state) {
    auto rows = ImageFilter(queries[k++ % 6], false).apply(images);
    model.setImages(&images, std::move(rows));
    benchmark::DoNotOptimize(model.rowCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FilterAndModelReset)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The same through a shown table (the screen's view and delegate), laid out
// and painted after each reset.
void BM_FilterResetAndPaint(benchmark::State& state) {
  auto images = fleet(static_cast<int>(state.range(0)));
  DataTable table;
  auto* model = new ImageTableModel(&table);
  table.setModel(model);
  table.setItemDelegate(new ImageTableDelegate(&table));
  table.horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table.horizontalHeader()->setResizeContentsPrecision(0);
  table.resize(1280, 700);
  table.show();
  const char* queries[] = {"a", "ap", "app", "app-1", "app-19", "app-199"};
  size_t k = 0;
  for (auto _ : state) {
    auto rows = ImageFilter(queries[k++ % 6], false).apply(images);
    model->setImages(&images, std::move(rows));
    table.viewport()->repaint();
    QApplication::processEvents();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FilterResetAndPaint)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
