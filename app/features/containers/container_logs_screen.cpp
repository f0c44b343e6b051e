/*
 * Shows one container's log as a live stream that can be searched, limited to a time range,
 * combined with related containers, downloaded and summarised by AI. Each frame from the socket is
 * decoded into the store, and the lines that pass the filter become rows of the text view. The
 * numbers of the lines on view are kept beside the view, one for each text block and in the same
 * order, so both must change together. A new search redraws from the store alone, while a new
 * range or set of containers empties everything and opens a new stream. Pickers and dialogs answer
 * through callbacks that first check that the screen still exists.
 */
#include "app/core/qstring_text.h"
#include "app/features/containers/container_logs_screen.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "app/core/json_read.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// Shown both when the stream fails and when it ends. The advice works because setRange() opens a
// new stream whatever range it is given.
constexpr const char* kReconnectHint = "Pick a time range to reconnect";

// Qt counts in milliseconds, so the division drops the rest: 1'500'999 microseconds becomes 1500
// ms.
QDateTime localDateTime(Instant t) {
  return QDateTime::fromMSecsSinceEpoch(t.micros() / 1000, Qt::LocalTime);
}

// The way back from localDateTime(): the picked date and time are read as wall-clock time in this
// machine's zone, then scaled from milliseconds to microseconds.
Instant localInstant(QDate date, QTime time) {
  QDateTime dt(date, time, Qt::LocalTime);
  return Instant::fromMicros(dt.toMSecsSinceEpoch() * 1000, false);
}

QLabel* textLabel(const QString& text, QFont font, QWidget* parent, const char* role = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (role) l->setProperty("role", role);
  return l;
}

}  // namespace

// The style names this object because QLabel is a QFrame too: a bare QFrame rule would give every
// label inside the panel its own background and border.
LogAnalysisPanel::LogAnalysisPanel(const LogAnalysis& a, QWidget* parent) : QFrame(parent) {
  setObjectName("analysisPanel");
  setAttribute(Qt::WA_StyledBackground);
  const auto& s = AppTheme::scheme();
  setStyleSheet(QString("QFrame#analysisPanel { background: %1; border-bottom: 1px solid %2; }")
                    .arg(cssColor(s.surfaceContainerHigh), cssColor(s.outlineVariant)));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 12, 16, 12);
  col->setSpacing(6);
  auto* head = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(iconPixmap(Icon::sparkle, s.primary, 18, true, devicePixelRatioF()));
  head->addWidget(icon);
  head->addWidget(textLabel("AI summary", AppText::titleSmall(), this));
  head->addStretch(1);
  col->addLayout(head);
  col->addWidget(textLabel(qs(a.summary), AppText::base(13), this));
  // An empty part is left out together with its heading, so no heading stands over nothing.
  auto section = [&](const QString& label, const std::string& text) {
    if (text.empty()) return;
    col->addWidget(textLabel(label, AppText::labelLarge(), this));
    col->addWidget(textLabel(qs(text), AppText::base(13), this, "muted"));
  };
  section("Likely root cause", a.rootCause);
  section("Recommendation", a.recommendation);
}

ContainerLogsScreen::ContainerLogsScreen(ApiClient* api, std::string serverId,
                                         std::string containerId, QString displayName,
                                         std::optional<std::string> deploymentId, AppEnv env,
                                         QWidget* parent)
    : QWidget(parent),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)),
      displayName_(std::move(displayName)),
      deploymentId_(std::move(deploymentId)),
      env_(std::move(env)) {
  const auto& s = AppTheme::scheme();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QWidget(this);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(4);
  search_ = new QLineEdit(bar);
  search_->setObjectName("logSearch");
  search_->setClearButtonEnabled(true);
  search_->addAction(makeIcon(Icon::search, s.onSurfaceVariant, 18), QLineEdit::LeadingPosition);
  row->addWidget(search_, 1);
  regex_ = new StreamIconButton(Icon::regex, "Plain text search", bar);
  range_ = new StreamIconButton(Icon::calendar, "Set date/time range", bar);
  clearRange_ = new QPushButton("Clear range", bar);
  clearRange_->setProperty("variant", "text");
  combine_ = new StreamIconButton(Icon::merge, "Combine logs from related containers", bar);
  download_ = new StreamIconButton(Icon::download, "Download logs", bar);
  analyze_ = new StreamIconButton(Icon::sparkle, "AI-assisted summary & root cause", bar);
  analyzeSpinner_ = new Spinner(18, 2, bar);
  for (QWidget* w : std::initializer_list<QWidget*>{regex_, range_, clearRange_, combine_,
                                                    download_, analyze_, analyzeSpinner_})
    row->addWidget(w);
  outer->addWidget(bar);

  status_ = new StatusStrip(this);
  outer->addWidget(status_);
  // Stays empty until analyze() puts a panel in it, which keeps that panel's place between the
  // status strip and the log.
  analysisHolder_ = new QVBoxLayout;
  analysisHolder_->setContentsMargins(0, 0, 0, 0);
  outer->addLayout(analysisHolder_);

  const bool dark = s.dark;
  view_ = monoTextView(this, dark ? QColor(Qt::black) : QColor::fromRgba(0xFFF5F5F5),
                       dark ? QColor(0xE6, 0xE9, 0xEC) : QColor(0x20, 0x25, 0x2B));
  view_->setObjectName("logView");
  view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // The strip that says the stream ended takes room above it: the last line stays in view.
  keepAtBottom(view_);
  outer->addWidget(view_, 1);

  connect(search_, &QLineEdit::textChanged, this, [this] { setSearch(); });
  connect(regex_, &QToolButton::clicked, this, [this] {
    // The flip comes first because setSearch() builds the filter and the toolbar's texts from this
    // flag.
    regexMode_ = !regexMode_;
    setSearch();
  });
  connect(range_, &QToolButton::clicked, this, [this] { pickRange(); });
  connect(clearRange_, &QPushButton::clicked, this, [this] { clearRange(); });
  connect(combine_, &QToolButton::clicked, this, [this] { pickCombine(); });
  connect(download_, &QToolButton::clicked, this, [this] { download(); });
  connect(analyze_, &QToolButton::clicked, this, [this] { analyze(); });
  updateToolbar();

  // Runs only now because it clears the view and the status strip, which must exist by then. The
  // AI question below is independent of it: the log starts at once, and the analyse button stays
  // hidden until the answer is yes. A failed answer counts as no.
  connectStream();
  api_->aiConfigured().then(this, [this](ApiResult<bool> r) {
    aiAvailable_ = r.value_or(false);
    updateToolbar();
  });
}

// Derives the whole toolbar from the fields, so it has to be called after any change to the search
// mode, the range, the combine set or the AI state. The analyse button and its spinner take turns:
// one of them shows when AI is available, neither when it is not or not known yet.
void ContainerLogsScreen::updateToolbar() {
  search_->setPlaceholderText(regexMode_ ? "Search (regex)" : "Search logs");
  regex_->setToolTip(regexMode_ ? "Regex search on" : "Plain text search");
  regex_->setLit(regexMode_);
  range_->setToolTip(since_ ? "Date/time range set" : "Set date/time range");
  range_->setLit(since_.has_value());
  clearRange_->setVisible(since_.has_value());
  combine_->setLit(!combineSet_.empty());
  const bool ai = aiAvailable_.value_or(false);
  analyze_->setVisible(ai && !analysing_);
  analyzeSpinner_->setVisible(ai && analysing_);
}

// Starts over with an empty log, since lines from the old request may not belong to the new range
// or set of containers. The range and combine set go into the address, so callers must store them
// before calling this.
void ContainerLogsScreen::connectStream() {
  if (stream_) {
    stream_->cancel();
    stream_->deleteLater();
  }
  store_.clear();
  shown_.clear();
  view_->clear();
  setStatus(std::nullopt);
  // Fixed for each connection: appendRows() uses it to decide whether rows carry a container
  // prefix, also when a search redraws them later.
  combined_ = !combineSet_.empty();
  ++connects_;
  stream_ = new StreamSocket(this);
  stream_->onText = [this](const QString& t) { onStreamText(t); };
  // Nothing reopens a closed stream on its own: the strip says how to.
  stream_->onError = [this](const QString& e) {
    status_->setStatus("Disconnected: " + e, kReconnectHint);
  };
  // A status already on the strip is kept, so an error reported before the end is not replaced by
  // the general text; only the hint is added.
  stream_->onDone = [this] {
    status_->setStatus(status_->status().value_or("Log stream ended"), kReconnectHint);
  };
  address_ = api_->containerLogsStreamUri(serverId_, containerId_, since_, until_, combineSet_);
  stream_->open(address_);
}

// An error in a frame wins: its text goes to the strip and any lines in the same frame are
// ignored. Otherwise the lines are stored, rows whose lines have left the store are removed, and
// the new ones are drawn.
void ContainerLogsScreen::onStreamText(const QString& text) {
  auto chunk = decodeBody<LogChunk>(text.toStdString());
  if (!chunk) return;  // a frame that is not a chunk changes nothing
  if (chunk->error && !chunk->error->empty()) {
    setStatus(qs(*chunk->error));
    return;
  }
  if (chunk->lines.empty()) return;
  const uint64_t from = store_.endNumber();
  store_.append(std::move(chunk->lines));
  // Read before the rows change, because adding rows moves the maximum. With a maximum of 100, a
  // value of 98 still counts as the bottom and 97 does not.
  QScrollBar* sb = view_->verticalScrollBar();
  // Follow new lines only while the user is at the bottom.
  const bool atBottom = sb->value() >= sb->maximum() - 2;
  dropRows();
  // A large chunk can push out its own first lines. If the new lines are 100 to 149 and the store
  // now begins at 120, drawing starts at 120.
  appendRows(std::max(from, store_.firstNumber()));
  if (atBottom) sb->setValue(sb->maximum());
}

void ContainerLogsScreen::setStatus(std::optional<QString> text) {
  status_->setStatus(text);
}

// Filters what is already stored, so the stream keeps running and lines hidden by one search can
// return with the next.
void ContainerLogsScreen::setSearch() {
  filter_ = LogFilter(search_->text().toStdString(), regexMode_);
  updateToolbar();
  rebuildRows();
}

// Draws every stored line again through the current filter and ends at the newest, wherever the
// user had scrolled to.
void ContainerLogsScreen::rebuildRows() {
  shown_.clear();
  view_->clear();
  appendRows(store_.firstNumber());
  view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

// Removes the rows whose lines the store has let go. The shown numbers ascend, so these are all at
// the front: with 3, 7, 12 and 15 shown and a store that begins at 10, n is 2 and the first two
// blocks go.
void ContainerLogsScreen::dropRows() {
  size_t n = 0;
  while (n < shown_.size() && shown_[n] < store_.firstNumber()) ++n;
  if (n == 0) return;
  // Handled apart because the cursor cannot move past the last block: n blocks allow only n - 1
  // steps, and the last row would be left behind.
  if (n == shown_.size()) {
    shown_.clear();
    view_->clear();
    return;
  }
  // Selecting from the start of the first block to the start of block n takes the block breaks
  // along, so the first row that stays moves to the top without a blank row above it.
  QTextCursor c(view_->document());
  c.movePosition(QTextCursor::Start);
  c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(n));
  c.removeSelectedText();
  shown_.erase(shown_.begin(), shown_.begin() + static_cast<std::ptrdiff_t>(n));
}

void ContainerLogsScreen::appendRows(uint64_t from) {
  const auto& lines = store_.lines();
  const uint64_t first = store_.firstNumber();
  const QColor text = view_->palette().color(QPalette::Text);
  QTextCharFormat timeFmt, idFmt, msgFmt;
  timeFmt.setForeground(QColor::fromRgba(kLogTimeColor));
  idFmt.setForeground(QColor::fromRgba(kLogContainerColor));
  QTextCursor c(view_->document());
  c.movePosition(QTextCursor::End);
  c.beginEditBlock();
  for (uint64_t n = from; n < store_.endNumber(); ++n) {
    const LogLine& l = lines[static_cast<size_t>(n - first)];
    if (!filter_.matches(l.message)) continue;
    // An empty document already has one block, which the first row uses. A break before it would
    // leave a blank row and put the blocks one off from the shown numbers.
    if (!shown_.empty()) c.insertBlock();
    shown_.push_back(n);
    if (l.timestamp) c.insertText(qs(logTimeText(*l.timestamp)) + " ", timeFmt);
    if (combined_) c.insertText(qs(logContainerPrefix(l.containerId)) + " ", idFmt);
    QString m = qs(l.message);
    m.remove(QLatin1Char('\r'));
    // A newline would make insertText() start another block, and dropRows() would then remove too
    // little. A line separator breaks the line within its block.
    m.replace(QLatin1Char('\n'), QChar::LineSeparator);  // one row per line
    auto sev = logSeverityColor(l.message);
    // Set for each line, since the format is reused and the colour of an earlier error would
    // otherwise carry over.
    msgFmt.setForeground(sev ? QColor::fromRgba(*sev) : text);
    c.insertText(m, msgFmt);
  }
  c.endEditBlock();
}

void ContainerLogsScreen::setRange(std::optional<Instant> since, std::optional<Instant> until) {
  since_ = since;
  until_ = until;
  updateToolbar();
  connectStream();
}

// Asks for the start date, its time, then whether an end is wanted, each step opened from the
// answer to the last. Cancelling the date changes nothing; leaving out the time means 00:00, and
// dismissing the last question means no end. Without a range set, the calendar opens on the day it
// was an hour ago: at 00:30 that is yesterday.
void ContainerLogsScreen::pickRange() {
  const Instant now = env_.now();
  const QDateTime nowLocal = localDateTime(now);
  const QDate initial =
      localDateTime(since_.value_or(Instant::fromMicros(now.micros() - 3'600'000'000LL, false)))
          .date();
  QPointer<ContainerLogsScreen> self(this);
  askDate(this, "Show logs since", nowLocal.date().addDays(-90), nowLocal.date(), initial,
          [self, nowLocal](std::optional<QDate> date) {
            if (!date || !self) return;
            const QTime initialTime =
                self->since_ ? localDateTime(*self->since_).time() : nowLocal.time();
            askTime(self, initialTime, [self, date](std::optional<QTime> time) {
              if (!self) return;
              const Instant start = localInstant(*date, time.value_or(QTime(0, 0)));
              auto* ask = new AppDialog(self, "Set an end time too?");
              auto* body = new QLabel(
                  "Optional — leave unset to keep following logs live from this point.", ask);
              body->setWordWrap(true);
              body->setProperty("role", "muted");
              ask->content()->addWidget(body);
              auto* no = ask->addButton("No end time", "text");
              auto* yes = ask->addButton("Set end time", "filled");
              QObject::connect(no, &QPushButton::clicked, ask, [ask] { ask->answer(false); });
              QObject::connect(yes, &QPushButton::clicked, ask, [ask] { ask->answer(true); });
              openDialog(ask, [self, start](std::optional<bool> a) {
                if (!self) return;
                if (a.value_or(false))
                  self->askEnd(start);
                else
                  self->setRange(start, std::nullopt);
              });
            });
          });
}

// The start is already chosen here, so cancelling the date still applies it, with an open end.
// Leaving out the time means 23:59 on the chosen day.
void ContainerLogsScreen::askEnd(Instant start) {
  const QDateTime nowLocal = localDateTime(env_.now());
  const QDate startDate = localDateTime(start).date();
  const QDate initial = until_ ? localDateTime(*until_).date() : nowLocal.date();
  QPointer<ContainerLogsScreen> self(this);
  askDate(this, "Show logs until", startDate, nowLocal.date(), initial,
          [self, start, nowLocal](std::optional<QDate> date) {
            if (!self) return;
            if (!date) {
              self->setRange(start, std::nullopt);
              return;
            }
            const QTime initialTime =
                self->until_ ? localDateTime(*self->until_).time() : nowLocal.time();
            askTime(self, initialTime, [self, start, date](std::optional<QTime> time) {
              if (!self) return;
              self->setRange(start, localInstant(*date, time.value_or(QTime(23, 59))));
            });
          });
}

void ContainerLogsScreen::clearRange() {
  setRange(std::nullopt, std::nullopt);
}

void ContainerLogsScreen::pickCombine() {
  ContainerFilter f;
  f.serverId = serverId_;
  api_->listContainers(f).then(this, [this](ApiResult<std::vector<FleetContainer>> r) {
    auto entries =
        r ? combineCandidates(*r, containerId_, deploymentId_) : std::vector<CombineCandidate>{};
    if (entries.empty()) {
      showSnackBar(this, "No other containers found in this deployment");
      return;
    }
    auto* d = new AppDialog(this, "Combine logs");
    d->setObjectName("combineDialog");
    d->setFixedWidth(360);
    // A copy shared by the boxes and the answer below: ticks change only this copy, and the
    // screen's own set is replaced, and the stream reopened, on Apply alone.
    auto working = std::make_shared<std::vector<std::string>>(combineSet_);
    for (const auto& e : entries) {
      auto* box = new QCheckBox(qs(e.label), d);
      box->setChecked(std::ranges::find(*working, e.id) != working->end());
      // The id is captured by value because the list of entries is local to this callback, while a
      // box can be toggled for as long as the dialog is open.
      connect(box, &QCheckBox::toggled, d, [working, id = e.id](bool on) {
        auto it = std::ranges::find(*working, id);
        if (on && it == working->end()) working->push_back(id);
        if (!on && it != working->end()) working->erase(it);
      });
      d->content()->addWidget(box);
    }
    auto* cancel = d->addButton("Cancel", "text");
    auto* apply = d->addButton("Apply", "filled");
    connect(cancel, &QPushButton::clicked, d, [d] { d->answer(false); });
    connect(apply, &QPushButton::clicked, d, [d] { d->answer(true); });
    QPointer<ContainerLogsScreen> self(this);
    openDialog(d, [self, working](std::optional<bool> a) {
      if (!self || !a.value_or(false)) return;
      self->combineSet_ = *working;
      self->updateToolbar();
      self->connectStream();
    });
  });
}

// Fetches the text anew for this container and the current range; the search and the combined
// containers do not affect it. The result is shown in a dialog and no file is written.
void ContainerLogsScreen::download() {
  api_->downloadContainerLogs(serverId_, containerId_, since_, until_)
      .then(this, [this](ApiResult<std::string> r) {
        if (!r) {
          showSnackBar(this, "Failed to fetch logs: " + qs(r.error().toString()));
          return;
        }
        auto* d = new AppDialog(this, displayName_ + " — logs");
        d->setObjectName("downloadDialog");
        const auto& s = AppTheme::scheme();
        auto* text = monoTextView(d, s.surfaceContainerLowest, s.onSurface);
        text->setObjectName("downloadText");
        text->setPlainText(qs(*r));
        text->setFixedSize(600, 500);
        text->setLineWrapMode(QPlainTextEdit::NoWrap);
        d->content()->addWidget(text);
        auto* close = d->addButton("Close", "text");
        connect(close, &QPushButton::clicked, d, [d] { d->answer(false); });
        openDialog(d, {});
      });
}

// One analysis at a time: the flag turns away a second call until the answer is in. The old panel
// goes at once, so a failure leaves none. The request names only the container, so neither range
// nor search narrows it.
void ContainerLogsScreen::analyze() {
  if (analysing_) return;
  analysing_ = true;
  analysis_.reset();
  if (analysisPanel_) {
    analysisPanel_->deleteLater();
    analysisPanel_ = nullptr;
  }
  updateToolbar();
  api_->analyzeContainerLogs(serverId_, containerId_).then(this, [this](ApiResult<LogAnalysis> r) {
    if (r) {
      analysis_ = *r;
      analysisPanel_ = new LogAnalysisPanel(*r, this);
      analysisHolder_->addWidget(analysisPanel_);
    } else {
      showSnackBar(this, "AI analysis failed: " + qs(r.error().toString()));
    }
    // Cleared after success and failure alike, otherwise the spinner would stay and no further
    // analysis could start.
    analysing_ = false;
    updateToolbar();
  });
}

}  // namespace vl::app
