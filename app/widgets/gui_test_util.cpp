/*
 * Gives widget tests one QApplication for the process and lets them control time, server answers
 * and file dialogs. Tickers share their Entry records with the ManualTickers that made them, so a
 * test fires callbacks by naming a period instead of waiting. Tickers, clock and route table are
 * captured by pointer or reference, so the test's objects have to outlive whatever uses them.
 * Dialog answers are queued and arrive once the event loop runs, for instance through drain().
 */
#include "app/widgets/gui_test_util.h"

#include <QAbstractButton>
#include <QLabel>

#include "app/features/shell/app_navigation.h"
#include "app/widgets/theme.h"

namespace vl::app::testing {

namespace {

QtMessageHandler previousHandler = nullptr;

// The offscreen platform's note about size hints says nothing about the app.
void quietHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (msg.contains("propagateSizeHints")) return;
  // Still null until qInstallMessageHandler has returned in SetUp; a message in between is
  // dropped.
  if (previousHandler) previousHandler(type, ctx, msg);
}

class GuiEnvironment : public ::testing::Environment {
 public:
  // The platform variable has to be set before QApplication is constructed, because the
  // constructor reads it to choose the platform plugin. A value that is already non-empty is kept.
  void SetUp() override {
    previousHandler = qInstallMessageHandler(quietHandler);
    // Headless whatever the runner's environment says.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because QApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "vl_app_gui_test";
    static char* argv[] = {name, nullptr};
    auto* app = new QApplication(argc, argv);
    AppTheme::apply(*app, AppTheme::dark());
    // Screens under test open other areas' screens as in the program.
    installAppNavigation();
  }
};

// Registered during static initialisation, so SetUp runs ahead of the first test. GoogleTest takes
// ownership of the environment.
[[maybe_unused]] ::testing::Environment* const kGui =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

class ManualTicker : public Ticker {
 public:
  explicit ManualTicker(std::shared_ptr<ManualTickers::Entry> e) : e_(std::move(e)) {}
  // The entry stays in the ManualTickers list, so this flag is what keeps a destroyed ticker from
  // being fired or counted.
  ~ManualTicker() override { e_->running = false; }
  void start(std::chrono::milliseconds period, std::function<void()> tick) override {
    arm(period, false, std::move(tick));
  }
  void startOnce(std::chrono::milliseconds delay, std::function<void()> fire) override {
    arm(delay, true, std::move(fire));
  }
  void stop() override { e_->running = false; }
  bool active() const override { return e_->running; }

 private:
  // An entry holds one arming at a time: startOnce(200ms) after start(1s) replaces it, and
  // fire(1s) then skips this ticker.
  void arm(std::chrono::milliseconds interval, bool once, std::function<void()> fn) {
    e_->period = interval;
    e_->tick = std::move(fn);
    e_->once = once;
    e_->running = true;
  }
  std::shared_ptr<ManualTickers::Entry> e_;
};

TickerFactory ManualTickers::factory() {
  return [this] {
    auto e = std::make_shared<Entry>();
    entries_.push_back(e);
    return std::make_unique<ManualTicker>(e);
  };
}

int ManualTickers::fire(std::chrono::milliseconds period) {
  int n = 0;
  // Loops over a copy because a tick may create tickers, and push_back could invalidate the
  // iteration; new ones wait for the next call. Periods must match exactly: fire(2000ms) leaves a
  // 1000ms ticker alone.
  auto snapshot = entries_;
  for (auto& e : snapshot)
    if (e->running && !e->once && e->period == period) {
      auto tick = e->tick;  // the tick may stop or replace its own ticker
      tick();
      ++n;
    }
  return n;
}

int ManualTickers::running(std::chrono::milliseconds period) const {
  int n = 0;
  for (auto& e : entries_) n += e->running && !e->once && e->period == period;
  return n;
}

int ManualTickers::fireOnce(std::chrono::milliseconds delay) {
  int n = 0;
  // Each entry is visited once per call, so a callback that arms its own ticker again leaves it
  // pending for the next fireOnce.
  auto snapshot = entries_;
  for (auto& e : snapshot)
    if (e->running && e->once && e->period == delay) {
      e->running = false;  // before the call: the callback may arm it again
      auto fn = e->tick;
      fn();
      ++n;
    }
  return n;
}

int ManualTickers::pendingOnce(std::chrono::milliseconds delay) const {
  int n = 0;
  for (auto& e : entries_) n += e->running && e->once && e->period == delay;
  return n;
}

AppEnv manualEnv(ManualTickers& tickers, TestClock& clock) {
  AppEnv env;
  env.tickers = tickers.factory();
  env.now = [&clock] { return clock.now; };
  return env;
}

// Nothing is escaped, so the strings must already be valid between JSON quotes; resources goes in
// as raw JSON.
std::string serverJson(const std::string& id, const std::string& name, const std::string& status,
                       std::optional<Instant> heartbeat, const std::string& resources) {
  std::string j = R"({"id":")" + id + R"(","name":")" + name +
                  R"(","hostname":"h","os":"linux","arch":"amd64","agentVersion":"1","status":")" +
                  status + R"(","createdAt":"2026-01-01T00:00:00Z")";
  if (heartbeat) j += R"(,"lastHeartbeatAt":")" + heartbeat->toIsoUtcMillis() + "\"";
  if (!resources.empty()) j += R"(,"lastResources":)" + resources;
  return j + "}";
}

std::string userJson(const std::string& id, const std::string& email, const std::string& role) {
  return R"({"id":")" + id + R"(","email":")" + email + R"(","role":")" + role +
         R"(","createdAt":"2025-03-07T12:00:00Z"})";
}

void serveRoutes(FakeServer& server, RouteTable& table) {
  server.route = [&table](const RecordedRequest& r) -> std::optional<Response> {
    // "GET /a?x=1 HTTP/1.1" loses its version here and its query below, leaving the key "GET /a".
    std::string line = r.requestLine.substr(0, r.requestLine.rfind(' '));
    if (auto q = line.find('?'); q != std::string::npos) line.resize(q);
    auto it = table.find(line);
    if (it == table.end()) return Response{404, R"({"error":"not found"})"};
    return it->second;
  };
}

bool showsText(QWidget* root, const QString& text) {
  // Break opportunities a wrapping label was given are not part of what it reads.
  for (QLabel* l : root->findChildren<QLabel*>())
    if (l->isVisibleTo(root) && QString(l->text()).remove(QChar(0x200B)) == text) return true;
  for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
    if (b->isVisibleTo(root) && drawnText(b->text()) == text) return true;
  return false;
}

void drain() {
  for (int i = 0; i < 5; ++i) {
    // processEvents called outside an event loop leaves deferred deletions pending, so they are
    // sent explicitly. Later rounds pick up deletions requested while earlier events were handled.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

void FakeFileDialogs::openFile(QWidget*, const QString&, const QString&,
                               std::function<void(std::optional<PickedFile>)> done) {
  ++opens;
  std::optional<PickedFile> pick = std::move(nextPick);
  // A moved-from optional still counts as holding a value, so without the reset the next open
  // would not be a cancel.
  nextPick.reset();
  QMetaObject::invokeMethod(
      qApp, [done = std::move(done), pick = std::move(pick)]() mutable { done(std::move(pick)); },
      Qt::QueuedConnection);
}

void FakeFileDialogs::saveFile(QWidget*, const QString& title, const QString& proposedName,
                               QByteArray bytes, std::function<void(SaveOutcome)> done) {
  saves.push_back({title, proposedName, std::move(bytes)});
  // The answer is copied now, so changing saveAnswer afterwards does not alter one already queued.
  QMetaObject::invokeMethod(
      qApp, [done = std::move(done), answer = saveAnswer] { done(answer); }, Qt::QueuedConnection);
}

PickedFile pickedBytes(const QString& name, const QByteArray& bytes) {
  PickedFile f;
  f.name = name;
  f.length = bytes.size();
  f.read = [bytes](qint64 limit) -> std::expected<QByteArray, QString> {
    // The extra byte lets a caller see that the content exceeds its limit: 10 bytes read with
    // limit 4 give 5, with limit 10 they give 10.
    return bytes.left(limit + 1);
  };
  return f;
}

}  // namespace vl::app::testing
