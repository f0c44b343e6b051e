// A directory of 5,000 entries in the volume file browser: the sort alone
// (directories first, UTF-16 code-unit order); a listing to a painted list
// (sort, model reset, layout and paint of what is on screen); and the same
// from the answer's JSON text.

#include <QApplication>
#include <QListView>

#include <benchmark/benchmark.h>

#include "app/core/json_read.h"
#include "app/core/volume_logic.h"
#include "app/features/volumes/volume_files_screen.h"

namespace {

using namespace vl::app;

std::vector<VolumeFileEntry> directory(int n) {
  std::vector<VolumeFileEntry> out;
  out.reserve(static_cast<size_t>(n));
  // Names in no particular order, mixed case, some beyond ASCII.
  for (int i = 0; i < n; ++i) {
    unsigned k = 2654435761u * static_cast<unsigned>(i + 1);
    std::string name = (k % 3 == 0   ? "Report-"
                        : k % 3 == 1 ? "data_"
                                     : "\xc3\xa9t\xc3\xa9-") +
                       std::to_string(k % 100000) + (i % 7 == 0 ? "" : ".log");
    out.push_back({name, i % 7 == 0, i % 50 == 0, 1000 + i * 37});
  }
  return out;
}

// The browser's list as the screen sets it up, shown at 900 x 700.
VolumeFileListModel* shownList(QListView& list) {
  list.setUniformItemSizes(true);
  auto* model = new VolumeFileListModel(&list);
  list.setModel(model);
  list.setItemDelegate(new VolumeFileDelegate(&list));
  list.resize(900, 700);
  list.show();
  QApplication::processEvents();
  return model;
}

void BM_SortEntries(benchmark::State& state) {
  auto entries = directory(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sortVolumeEntries(entries));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortEntries)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_SortResetAndPaint(benchmark::State& state) {
  auto entries = directory(static_cast<int>(state.range(0)));
  QListView list;
  VolumeFileListModel* model = shownList(list);
  for (auto _ : state) {
    model->setListing(entries, false);
    list.viewport()->repaint();
    QApplication::processEvents();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortResetAndPaint)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_DecodeSortResetAndPaint(benchmark::State& state) {
  auto entries = directory(static_cast<int>(state.range(0)));
  nlohmann::json body = nlohmann::json::array();
  for (const auto& e : entries)
    body.push_back({{"name", e.name},
                    {"isDirectory", e.isDirectory},
                    {"isSymlink", e.isSymlink},
                    {"sizeBytes", e.sizeBytes}});
  std::string text = body.dump();
  QListView list;
  VolumeFileListModel* model = shownList(list);
  for (auto _ : state) {
    auto decoded = decodeListBody<VolumeFileEntry>(text);
    model->setListing(std::move(*decoded), false);
    list.viewport()->repaint();
    QApplication::processEvents();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeSortResetAndPaint)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
