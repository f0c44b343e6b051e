// The SQL console's answer at the server's bound, offscreen: an 8 MB CSV
// from the fake server's release of the answer to the painted result view
// (received, kept, shown whole), then one jump to its last line, painted.

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTabWidget>
#include <algorithm>
#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include "app/core/fake_server.h"
#include "app/features/databases/postgres_admin_screen.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace {

using namespace vl::app;
using vl::app::testing::FakeServer;
using vl::app::testing::RecordedRequest;
using vl::app::testing::Response;
using vl::app::testing::spinUntil;

constexpr size_t kCsvBytes = 8 * 1024 * 1024 - 1;

// Rows of an orders export, cut to just under 8 MiB (the server's bound).
std::string bigCsv() {
  std::string out = "id,email,created_at,amount,status,note\n";
  for (int i = 1; out.size() < kCsvBytes; ++i)
    out += std::to_string(i) + ",customer-" + std::to_string(i % 5000) +
           "@example.com,2026-12-16 10:" + std::to_string(10 + i % 50) + ":00+00," +
           std::to_string(i % 900) + ".50,shipped,\"left at the door, rang twice\"\n";
  out.resize(kCsvBytes);
  out += '\n';
  return out;
}

DatabaseInstance instance() {
  DatabaseInstance i;
  i.id = "db1";
  i.name = "orders";
  i.engine = "postgresql";
  i.databaseName = "app";
  return i;
}

double ms(const QElapsedTimer& t) {
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

struct Page {
  FakeServer server;
  ApiClient api{server.baseUrl()};
  Navigator nav;
  PostgresAdminScreen* screen;
  explicit Page(const std::string& csv) {
    server.route = [csv](const RecordedRequest& r) -> std::optional<Response> {
      if (r.requestLine.rfind("POST /api/databases/db1/postgres/query ", 0) == 0)
        return Response{200, csv, "text/csv; charset=utf-8", true};
      if (r.requestLine.find("/sizes") != std::string::npos)
        return Response{200, R"({"databases":[],"tables":[]})"};
      if (r.requestLine.find("/alerts") != std::string::npos ||
          r.requestLine.find("/sessions") != std::string::npos ||
          r.requestLine.find("/slow-queries") != std::string::npos)
        return Response{200, "[]"};
      return Response{200, R"({"serverVersion":"16.4"})"};
    };
    api.token = "t";
    nav.setFirstPage(new QWidget());
    screen = new PostgresAdminScreen(&api, instance(), true);
    nav.push(screen);
    nav.resize(1280, 900);
    nav.show();
    screen->tabs()->setCurrentIndex(3);
    QApplication::processEvents();
  }
};

// From the released answer to the first painted frame of the result.
void BM_CsvAnswerFirstPaint(benchmark::State& state) {
  const std::string csv = bigCsv();
  Page page(csv);
  for (auto _ : state) {
    page.screen->runSql();
    if (!spinUntil([&] { return page.server.heldCount() == 1; })) std::abort();
    QElapsedTimer t;
    t.start();
    page.server.releaseHeld();
    if (!spinUntil([&] { return page.screen->csvResult().has_value() && !page.screen->busy(); }))
      std::abort();
    const double shown = ms(t);
    QApplication::processEvents();
    const double events = ms(t);
    page.nav.repaint();
    state.SetIterationTime(ms(t) / 1000);
    state.counters["shown_ms"] = shown;
    state.counters["events_ms"] = events - shown;
    state.counters["paint_ms"] = ms(t) - events;
    if (page.screen->resultView()->text().size() < static_cast<qsizetype>(kCsvBytes))
      state.SkipWithError("the answer is not shown whole");
    // The next run starts from an answer shown, as a second query would.
    while (page.server.heldCount()) page.server.releaseHeld();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(csv.size()));
}
BENCHMARK(BM_CsvAnswerFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A jump from the first line to the last one, painted.
void BM_CsvAnswerScrollToEnd(benchmark::State& state) {
  Page page(bigCsv());
  page.screen->runSql();
  if (!spinUntil([&] { return page.server.heldCount() == 1; })) std::abort();
  page.server.releaseHeld();
  if (!spinUntil([&] { return page.screen->csvResult().has_value() && !page.screen->busy(); }))
    std::abort();
  PlainTextView* view = page.screen->resultView();
  QScrollBar* bar = view->verticalScrollBar();
  for (auto _ : state) {
    bar->setValue(0);
    QApplication::processEvents();
    view->viewport()->repaint();
    QElapsedTimer t;
    t.start();
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    view->viewport()->repaint();
    state.SetIterationTime(ms(t) / 1000);
    if (bar->value() != bar->maximum() || bar->maximum() < 50000)
      state.SkipWithError("not at the end");
  }
}
BENCHMARK(BM_CsvAnswerScrollToEnd)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Where the first paint's time goes: the answer received and kept, without a view.
void BM_CsvAnswerReceived(benchmark::State& state) {
  Page page(bigCsv());
  for (auto _ : state) {
    bool done = false;
    page.api.postgresQuery("db1", "SELECT 1", "").then(&page.nav, [&](ApiResult<std::string> r) {
      done = r.has_value() && r->size() > kCsvBytes;
    });
    if (!spinUntil([&] { return page.server.heldCount() == 1; })) std::abort();
    QElapsedTimer t;
    t.start();
    page.server.releaseHeld();
    if (!spinUntil([&] { return done; })) std::abort();
    state.SetIterationTime(ms(t) / 1000);
  }
}
BENCHMARK(BM_CsvAnswerReceived)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Where the first paint's time goes: the text put into the view and painted,
// without the request.
void BM_CsvTextIntoView(benchmark::State& state) {
  const QString text = QString::fromStdString(bigCsv());
  Page page("");
  PlainTextView* view = page.screen->resultView();
  view->parentWidget()->show();
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    view->setText(text);
    double set = ms(t);
    QApplication::processEvents();
    view->viewport()->repaint();
    state.SetIterationTime(ms(t) / 1000);
    state.counters["set_ms"] = set;
  }
}
BENCHMARK(BM_CsvTextIntoView)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  AppTheme::apply(app, AppTheme::dark());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
