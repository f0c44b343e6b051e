// The line diff of two 5,000-line files (every tenth line changed) and the
// Compose editor with a 4 MiB file: opening it and one keystroke.

#include <QApplication>
#include <QTest>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <memory>

#include "app/core/compose_logic.h"
#include "app/features/compose/compose_editor.h"

namespace {

// The peak resident set of this process so far, in MB.
double peakRssMb() {
  // VmHWM is a high-water mark in kB, so a value of 20480 comes back as 20. If the file cannot be
  // opened, the loop never runs and the result is 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::pair<std::string, std::string> twoFiles(int lines) {
  std::string a, b;
  for (int i = 0; i < lines; ++i) {
    std::string l = "    line " + std::to_string(i) + ": value-" + std::to_string(i * 7919 % 10007);
    a += l + "\n";
    b += (i % 10 == 0 ? l + " changed" : l) + "\n";
  }
  return {a, b};
}

void BM_LineDiff5000(benchmark::State& state) {
  auto [a, b] = twoFiles(5000);
  // Read after the inputs are built, so they are not counted as growth. The peak never falls, so a
  // diff that stays under an earlier peak reports 0.
  double before = peakRssMb();
  size_t rows = 0;
  for (auto _ : state) {
    auto d = vl::app::computeLineDiff(a, b);
    rows = d.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_growth_MB"] = peakRssMb() - before;
}
BENCHMARK(BM_LineDiff5000)->Unit(benchmark::kMillisecond);

QApplication& app() {
  static int argc = 1;
  static char name[] = "bench_app_compose";
  static char* argv[] = {name, nullptr};
  // Must be set before the QApplication is constructed, which is when Qt picks its platform
  // plugin. argc and argv are static because QApplication refers to them for its whole life.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication a(argc, argv);
  return a;
}

vl::app::ComposeFile bigFile() {
  vl::app::ComposeFile f;
  f.id = "f";
  f.name = "big";
  std::string c = "services:\n";
  // The last entry starts below 4194240 bytes and adds about 50, so the text ends just short of 4
  // MiB.
  for (int i = 0; c.size() < (4u << 20) - 64; ++i)
    c += "  svc" + std::to_string(i) + ":\n    image: registry.example/app:" + std::to_string(i) +
         "\n";
  f.content = c;
  return f;
}

void BM_EditorOpen4MiB(benchmark::State& state) {
  app();
  vl::app::ApiClient api("http://127.0.0.1:9");
  auto file = bigFile();
  for (auto _ : state) {
    auto editor = std::make_unique<vl::app::ComposeEditorScreen>(&api, file);
    editor->resize(1280, 800);
    editor->show();
    // One pass over the pending events, with no wait on loadingText(), so the text may still be
    // loading when the clock stops.
    QApplication::processEvents();
    benchmark::DoNotOptimize(editor->yamlField()->document()->blockCount());
    // Closing the page is not part of opening it.
    state.PauseTiming();
    editor.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EditorOpen4MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Until the text is in the editor and editable.
void BM_EditorText4MiB(benchmark::State& state) {
  app();
  vl::app::ApiClient api("http://127.0.0.1:9");
  auto file = bigFile();
  for (auto _ : state) {
    auto editor = std::make_unique<vl::app::ComposeEditorScreen>(&api, file);
    editor->resize(1280, 800);
    editor->show();
    while (editor->loadingText()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QApplication::processEvents();
    benchmark::DoNotOptimize(editor->yamlField()->document()->blockCount());
    state.PauseTiming();
    editor.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EditorText4MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EditorKeystroke4MiB(benchmark::State& state) {
  app();
  vl::app::ApiClient api("http://127.0.0.1:9");
  // Built and loaded before the timed loop, and shared by all 200 iterations, so each key lands in
  // the text the previous ones left.
  vl::app::ComposeEditorScreen editor(&api, bigFile());
  editor.resize(1280, 800);
  editor.show();
  while (editor.loadingText()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  QApplication::processEvents();
  QPlainTextEdit* yaml = editor.yamlField();
  yaml->setFocus();
  QTextCursor c = yaml->textCursor();
  // characterCount() is at least 1, so half of it is always a valid cursor position.
  c.setPosition(yaml->document()->characterCount() / 2);
  yaml->setTextCursor(c);
  for (auto _ : state) {
    QTest::keyClick(yaml, Qt::Key_A);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_EditorKeystroke4MiB)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
