// bench_app_streams: the terminal output buffer fed 50 MB of mixed shell
// output, and the logs view fed 100,000 lines in 200-line chunks with its
// memory along the way and the time of a plain and a regex search.
// Run offscreen: QT_QPA_PLATFORM=offscreen build/bench/app_streams/bench_app_streams

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/core/terminal_output_buffer.h"
#include "app/features/containers/container_logs_screen.h"
#include "app/widgets/theme.h"

using namespace vl::app;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Prompts, coloured listings, progress lines rewritten with CR, UTF-8 text
// and an OSC title: what a shell session sends.
QByteArray shellOutput(size_t bytes) {
  QByteArray piece;
  for (int i = 0; i < 40; ++i) {
    piece += "\x1b]0;root@box: /srv\x07root@box:/srv# ls -l --color\r\n";
    piece += "drwxr-xr-x 2 root root 4096 Dec 16 08:00 \x1b[01;34mbin\x1b[0m\r\n";
    piece += "-rw-r--r-- 1 root root  220 Dec 16 08:00 r\xc3\xa9sum\xc3\xa9.txt\r\n";
    for (int p = 0; p <= 100; p += 10)
      piece += "\rDownloading layer " + QByteArray::number(i) + " [" + QByteArray(p / 10, '#') +
               QByteArray(10 - p / 10, ' ') + "] " + QByteArray::number(p) + "%\x1b[K";
    piece += "\r\n\tdone\x1b[5D\x1b[C ok\r\n";
  }
  QByteArray out;
  out.reserve(static_cast<qsizetype>(bytes + piece.size()));
  while (static_cast<size_t>(out.size()) < bytes) out += piece;
  return out;
}

QString chunk(int from, int n) {
  nlohmann::json lines = nlohmann::json::array();
  for (int i = from; i < from + n; ++i)
    lines.push_back({{"containerId", "c1aaaaaaaaaa"},
                     {"timestampUnixNano", 1797408000000000000LL},
                     {"message", (i % 17 == 0 ? "ERROR request " : "GET /api/items?page=") +
                                     std::to_string(i) + " served in 12 ms by worker-3"}});
  return QString::fromStdString(nlohmann::json{{"lines", lines}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  AppTheme::apply(app, AppTheme::dark());

  // The buffer: 50 MB in 16 KiB frames, as the exec stream delivers them.
  const QByteArray data = shellOutput(50u << 20);
  TerminalOutputBuffer buffer;
  QElapsedTimer t;
  t.start();
  constexpr qsizetype kFrame = 16 * 1024;
  for (qsizetype at = 0; at < data.size(); at += kFrame)
    buffer.addBytes(QByteArrayView(data).sliced(at, std::min(kFrame, data.size() - at)));
  const double secs = static_cast<double>(t.nsecsElapsed()) / 1e9;
  std::printf("buffer: %.1f MB in %.3f s = %.1f MB/s; %zu lines, %zu code points held\n",
              data.size() / 1048576.0, secs, data.size() / 1048576.0 / secs, buffer.lineCount(),
              buffer.codePoints());
  t.restart();
  const QString text = buffer.toString();
  std::printf("buffer: whole text (%lld chars) in %.1f ms\n", static_cast<long long>(text.size()),
              static_cast<double>(t.nsecsElapsed()) / 1e6);

  // The log view.
  ApiClient api("http://127.0.0.1:9");  // nothing listens: the stream just fails
  ContainerLogsScreen logs(&api, "s1", "c1aaaaaaaaaa", "web", std::nullopt);
  logs.resize(1280, 800);
  logs.show();
  app.processEvents();
  t.restart();
  for (int i = 0; i < 100'000; i += 200) {
    logs.onStreamText(chunk(i, 200));
    if ((i + 200) % 20'000 == 0) {
      app.processEvents();
      std::printf("logs: %6d lines fed, %d held, %d rows, RSS %ld KiB\n", i + 200,
                  static_cast<int>(logs.store().lines().size()), logs.shownRows(), rssKiB());
    }
  }
  std::printf("logs: 100,000 lines in %.0f ms\n", static_cast<double>(t.nsecsElapsed()) / 1e6);
  auto search = [&](const char* what, bool regex) {
    if (logs.regexButton()->lit() != regex) logs.regexButton()->click();
    t.restart();
    logs.searchField()->setText(what);
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    std::printf("logs: %s search \"%s\": %d rows in %.1f ms\n", regex ? "regex" : "plain", what,
                logs.shownRows(), ms);
    logs.searchField()->clear();
  };
  search("error", false);
  search("worker-3", false);
  search("page=9+5 ", true);
  search("^ERROR request \\d+7 ", true);
  return 0;
}
