/*
 * Shows the administration page of one PostgreSQL instance: four tabs drawn from the answers of an
 * ApiClient, and dialogs that collect what a change needs. Data flows one way: refresh starts a
 * load for each slot, the answer lands in that slot's outcome, and redraw rebuilds the whole tab
 * from what its slots hold. Actions that call the server go through run, which admits one at a
 * time, disables the gated buttons meanwhile, and ends in a message on failure or a refresh on
 * success. The SQL tab is the exception: it is built once, before the first refresh, so typed text
 * and the last result survive reloads. Dialogs are chained by callbacks, and a cancelled step ends
 * the chain before a request is sent.
 */
#include "app/core/qstring_text.h"
#include "app/features/databases/postgres_admin_screen.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "app/core/csv_export.h"
#include "app/core/postgres_admin_view.h"
#include "app/features/databases/database_widgets.h"
#include "app/features/databases/secret_dialogs.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// An error that came from the API shows the server's own text alone; other failures have no such
// text and fall back to toString.
QString failureText(const ApiError& e) {
  return qs(e.isApi() ? e.error : e.toString());
}

// The plain text format matters here and in the other labels: a QLabel otherwise guesses, and a
// name or message containing markup such as <b> would be rendered instead of shown as it is.
QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(AppText::titleMedium());
  l->setTextFormat(Qt::PlainText);
  return l;
}

// With `small` false the label keeps the default font, which the "nothing here" lines use; the
// grey look hangs on the "role" property, not on the font.
QLabel* muted(const QString& text, QWidget* parent, bool small = true) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  if (small) l->setFont(AppText::bodySmall());
  l->setProperty("role", "muted");
  return l;
}

// The layout takes `inner` over as a child of the new widget, so callers may build it with a null
// parent. The equal stretches above and below keep it in the middle of a tab of any height.
QWidget* centred(QWidget* inner, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(24, 24, 24, 24);
  v->addStretch(1);
  v->addWidget(inner, 0, Qt::AlignHCenter);
  v->addStretch(1);
  return w;
}

QLabel* centredText(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignCenter);
  l->setMaximumWidth(640);
  return l;
}

// The Maximum width policy keeps the button at its natural size; otherwise a wide row could
// stretch it.
QPushButton* outlined(Icon icon, const QString& text, QWidget* parent) {
  auto* b = new QPushButton(makeIcon(icon, AppTheme::scheme().primary, 18), text, parent);
  b->setProperty("variant", "outlined");
  b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return b;
}

// One card: the label at the start, the value at the end.
QWidget* valueCard(const PgRow& row, QWidget* parent) {
  QFrame* card = makeCard(parent);
  card->setObjectName("card");
  auto* h = new QHBoxLayout(card);
  h->setContentsMargins(16, 12, 16, 12);
  auto* label = new QLabel(qs(row.label), card);
  label->setTextFormat(Qt::PlainText);
  auto* value = new QLabel(qs(row.value), card);
  value->setTextFormat(Qt::PlainText);
  value->setFont(AppText::labelLarge());
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  h->addWidget(label, 1);
  h->addWidget(value);
  return card;
}

// Read-only text that can be selected, as high as its wrapped lines up to
// `maxLines` (further lines scroll inside).
class SelectableLines : public QPlainTextEdit {
 public:
  SelectableLines(const QString& text, int maxLines, QWidget* parent)
      : QPlainTextEdit(text, parent), maxLines_(maxLines) {
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setFont(AppText::mono(12));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setStyleSheet("QPlainTextEdit { background: transparent; border: 0; }");
    document()->setDocumentMargin(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    fit();
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QPlainTextEdit::resizeEvent(e);
    // A new width moves the line breaks, so the height has to be worked out again after the base
    // class has resized the viewport.
    fit();
  }

 private:
  // Measures the text as it wraps at the current width and fixes the height to match. Seven
  // wrapped lines with maxLines_ 4 and a line spacing of 15 give 4 * 15 + 6 = 66 pixels; an empty
  // text still gets one line. The minimum width of 40 keeps the measurement sensible before the
  // widget has been laid out.
  void fit() {
    int width = std::max(40, viewport()->width());
    QFontMetrics fm(font());
    // The rectangle is very tall so that only the width constrains the text. Wrapping anywhere is
    // allowed because a long identifier or literal in a query may have no space to break at.
    QRect r = fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap | Qt::TextWrapAnywhere,
                              toPlainText());
    // The inner max guards the division against a font that reports no line spacing.
    int lines = std::clamp(r.height() / std::max(1, fm.lineSpacing()), 1, maxLines_);
    setFixedHeight(lines * fm.lineSpacing() + 6);
  }
  int maxLines_;
};

// A builder runs inside futureView, before it returns, so it may capture local pointers such as
// the tab's column. It gets a reference into the slot's outcome, which the next answer replaces: a
// handler that runs later must copy what it needs.
template <class T>
using Builder = std::function<QWidget*(const T&)>;

// A load drawn in its place: a spinner until its first outcome, then the
// builder's view of the value, the conflict view of a 409 when there is one,
// or "Could not load: " and the failure.
template <class T>
QWidget* futureView(const std::optional<ApiResult<T>>& outcome, QWidget* parent,
                    const Builder<T>& builder,
                    const std::function<QWidget*(const ApiError&)>& onConflict = {}) {
  // Tested before the general failure branch, which would otherwise turn the 409 into "Could not
  // load: ". Without an onConflict callback a 409 is treated like every other failure.
  if (outcome && !*outcome && onConflict && outcome->error().isApi() &&
      outcome->error().statusCode == 409)
    return onConflict(outcome->error());
  // Reloads leave the old outcome in its slot until the new one arrives, so the spinner shows only
  // before the first answer and later refreshes do not flicker.
  if (!outcome) {
    auto* w = new QWidget(parent);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 12, 0, 12);
    h->addStretch(1);
    h->addWidget(new Spinner(28, 3, w));
    h->addStretch(1);
    w->setObjectName("loading");
    return w;
  }
  // The builder is called only for a value. Callers that have already ruled a value out, as the
  // tab builders do for their main load, can therefore pass an empty one.
  if (*outcome) return builder(**outcome);
  auto* l = centredText("Could not load: " + failureText(outcome->error()), parent);
  l->setObjectName("loadError");
  return l;
}

// The tab's column: centred, at most 900 pixels wide.
QWidget* column(QVBoxLayout*& col) {
  // The page is returned without a parent, for setTabContent to hand to a scroll area. `col` is
  // the layout to fill, and its parentWidget() is the inner column that the tab's widgets should
  // have as parent.
  auto* page = new QWidget();
  auto* outer = new QHBoxLayout(page);
  outer->setContentsMargins(16, 16, 16, 16);
  auto* inner = new QWidget(page);
  inner->setMaximumWidth(900);
  col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  outer->addStretch(1);
  // The 100 to 1 stretch gives the column nearly all the width until it reaches its 900 pixel
  // maximum; after that the two side stretches share the rest equally and centre it.
  outer->addWidget(inner, 100);
  outer->addStretch(1);
  return page;
}

const QString kDot = QString(" ") + QChar(0x00B7) + " ";

}  // namespace

// The title reads instance.name before the instance is moved into its member: base classes are
// initialised first, so the order is sound whatever the parameter list looks like.
PostgresAdminScreen::PostgresAdminScreen(ApiClient* api, DatabaseInstance instance,
                                         bool canAdminister, AppEnv env, QWidget* parent)
    : Page(qs(instance.name) + kDot + "PostgreSQL", parent),
      api_(api),
      instance_(std::move(instance)),
      canAdminister_(canAdminister),
      env_(std::move(env)) {
  setObjectName("postgresAdmin");
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->maybePop();
  });
  addRefreshAction([this] { refresh(); });
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("postgresTabs");
  tabs_->setDocumentMode(true);
  tabs_->tabBar()->setUsesScrollButtons(true);
  tabs_->tabBar()->setExpanding(false);
  // "&&": a single "&" would mark a shortcut letter.
  const char* titles[] = {"Monitoring", "Sessions", "Storage", "SQL && admin"};
  // The index doubles as the Tab value used with scrolls_ and contents_, so the titles must stay
  // in the order of that enum.
  for (int t = 0; t < 4; ++t) {
    scrolls_[t] = new QScrollArea(tabs_);
    scrolls_[t]->setWidgetResizable(true);
    scrolls_[t]->setFrameShape(QFrame::NoFrame);
    tabs_->addTab(scrolls_[t], titles[t]);
  }
  body()->addWidget(tabs_, 1);
  // Built here and not by redraw, which skips this tab. It must come before anything that uses the
  // editor, the run button or the result view, since buildSql creates them.
  setTabContent(sqlTab, buildSql());
  refresh();
}

PostgresAdminScreen::~PostgresAdminScreen() = default;

// ---- Loads

template <class T>
void PostgresAdminScreen::load(Load<T>& slot, Pending<T> pending, Tab tab) {
  // Each load takes a new number and an answer counts only while its number is the latest. After
  // two quick refreshes the slot is at 2, so a late answer numbered 1 is dropped and cannot
  // overwrite newer data.
  int gen = ++slot.generation;
  // The slot is captured by reference and must therefore be a member of the page, never a local
  // variable.
  pending.then(this, [this, &slot, gen, tab](ApiResult<T> r) {
    if (gen != slot.generation) return;
    // A failure is stored just like a value, so a failed reload replaces the data shown before
    // with its error.
    slot.outcome = std::move(r);
    redraw(tab);
  });
}

// Starts the loads side by side; each answer redraws its own tab, in whatever order they arrive.
// Nothing here touches busy_, so the page can be idle again while answers are still coming in and
// tabs are still being rebuilt.
void PostgresAdminScreen::refresh() {
  const std::string& id = instance_.id;
  load(overview_, api_->postgresOverview(id), monitoringTab);
  load(metrics_, api_->postgresMetrics(id), monitoringTab);
  load(alerts_, api_->postgresAlerts(id), monitoringTab);
  if (canAdminister_) {
    load(sessions_, api_->postgresSessions(id), sessionsTab);
    load(slowQueries_, api_->postgresSlowQueries(id), sessionsTab);
  } else {
    // Never asked: the server refuses these to others anyway.
    ++sessions_.generation;
    // Raising the generation makes an answer still under way count as stale, so it cannot replace
    // the empty lists set below.
    ++slowQueries_.generation;
    sessions_.outcome = std::vector<Json>{};
    slowQueries_.outcome = std::vector<Json>{};
  }
  load(sizes_, api_->postgresSizes(id), storageTab);
  // Draws at once what the slots hold now: spinners on the first call, the previous data on later
  // ones. For a user who may not administer, this is also the only thing that fills the Sessions
  // tab, because no load will redraw it.
  redraw(monitoringTab);
  redraw(sessionsTab);
  redraw(storageTab);
}

// ---- Running actions

void PostgresAdminScreen::run(std::function<void(Done)> action) {
  // A second action while one is running is dropped without a message, and since the action is
  // never called, its request is not sent. An accepted action has to call Done in the end, or the
  // page stays busy.
  if (busy_) return;
  setBusy(true);
  // The answer may come after the page has been closed; the QPointer is then null and the callback
  // does nothing.
  QPointer<PostgresAdminScreen> self(this);
  action([self](std::optional<QString> failure) {
    if (!self) return;
    if (failure)
      self->message(*failure);
    else
      self->refresh();
    // Cleared after the refresh, so the buttons it has just rebuilt start disabled and are enabled
    // here together with the others. On failure nothing is reloaded, because the tabs are taken to
    // be still current.
    self->setBusy(false);
  });
}

template <class T>
void PostgresAdminScreen::runCall(std::function<Pending<T>()> call,
                                  std::function<void(T&)> onValue) {
  // Turns a request into an action for run: a failure becomes its text, a value goes to onValue
  // and then counts as success. `call` is a function and not a started request, so a busy page
  // sends nothing.
  run([this, call = std::move(call), onValue = std::move(onValue)](Done done) {
    call().then(this, [done, onValue](ApiResult<T> r) {
      if (!r) return done(failureText(r.error()));
      // Runs before done, so a success message or a new CSV is in place before the refresh begins.
      // An empty onValue means the refresh is the only sign of success.
      if (onValue) onValue(*r);
      done(std::nullopt);
    });
  });
}

void PostgresAdminScreen::message(const QString& text) {
  showSnackBar(this, text);
}

// Changes to busy_ go through here so that the flag and the buttons cannot disagree.
void PostgresAdminScreen::setBusy(bool busy) {
  busy_ = busy;
  syncGated();
}

// Registers a button that must be off while an action runs. `allowed` is remembered with it, so a
// button the user may not use stays off when the page becomes idle. The button is returned so the
// call can sit inside addWidget.
QAbstractButton* PostgresAdminScreen::gated(QAbstractButton* b, bool allowed) {
  gated_.emplace_back(b, allowed);
  b->setEnabled(allowed && !busy_);
  return b;
}

void PostgresAdminScreen::syncGated() {
  // Redrawing a tab replaces its buttons, and the pointers to deleted ones become null. They are
  // removed first, because the loop below dereferences every entry that is left.
  std::erase_if(gated_, [](const auto& g) { return g.first.isNull(); });
  for (auto& [b, allowed] : gated_) b->setEnabled(allowed && !busy_);
}

// Asks for one line of text. `done` gets the trimmed text, or nothing when the dialog is
// cancelled, dismissed or left blank: "  reports_57 " arrives as "reports_57", while three spaces
// count as a cancel. It is not called at all once the page is gone.
void PostgresAdminScreen::ask(const QString& title, const QString& label, const QString& initial,
                              std::function<void(std::optional<QString>)> done) {
  auto* d = new AppDialog(window(), title);
  d->setObjectName("askDialog");
  d->setMinimumWidth(420);
  auto* field = new FormField(label, false, d);
  field->edit()->setText(initial);
  d->content()->addWidget(field);
  auto* cancel = d->addButton("Cancel", "text");
  auto* ok = d->addButton("Continue", "filled");
  // Shared between the accept handler and the closing callback, so the callback does not have to
  // read the field of a dialog that is already closing.
  auto text = std::make_shared<QString>();
  connect(cancel, &QPushButton::clicked, d, [d] { d->answer(false); });
  auto accept = [d, field, text] {
    *text = field->text().trimmed();
    d->answer(true);
  };
  connect(ok, &QPushButton::clicked, d, accept);
  // Enter in the field does the same as Continue.
  connect(field->edit(), &QLineEdit::returnPressed, d, accept);
  QPointer<PostgresAdminScreen> self(this);
  openDialog(d, [self, text, done = std::move(done)](std::optional<bool> yes) {
    if (!self) return;
    if (yes == true && !text->isEmpty())
      done(*text);
    else
      done(std::nullopt);
  });
  field->edit()->setFocus();
}

// Wraps the shared confirmation so that `done` runs only while this page exists; callers can then
// use `this` in it freely.
void PostgresAdminScreen::confirm(const QString& title, const QString& text,
                                  std::function<void(bool)> done) {
  QPointer<PostgresAdminScreen> self(this);
  databaseConfirm(window(), title, text, "Confirm", false,
                  [self, done = std::move(done)](bool yes) {
                    if (self) done(yes);
                  });
}

void PostgresAdminScreen::choosePermission(std::function<void(std::optional<QString>)> done) {
  auto* d = new AppDialog(window(), "Permission");
  d->setObjectName("permissionDialog");
  d->setMinimumWidth(320);
  // Stays empty until a level is clicked, which is how a dismissed dialog is told from the choice
  // "none": the latter is a real level and is sent to the server.
  auto picked = std::make_shared<std::optional<QString>>();
  for (const char* level : {"read", "write", "none"}) {
    auto* b = new QPushButton(level, d);
    b->setProperty("variant", "text");
    b->setStyleSheet("text-align: left;");
    connect(b, &QPushButton::clicked, d, [d, picked, level] {
      *picked = QString(level);
      d->answer(true);
    });
    d->content()->addWidget(b);
  }
  QPointer<PostgresAdminScreen> self(this);
  // The dialog's own yes or no is ignored, since `picked` already tells whether a choice was made.
  openDialog(d, [self, picked, done = std::move(done)](std::optional<bool>) {
    if (self) done(*picked);
  });
}

// ---- Drawing

void PostgresAdminScreen::setTabContent(Tab tab, QWidget* content) {
  QScrollArea* scroll = scrolls_[tab];
  int keep = scroll->verticalScrollBar()->value();
  // The old content is taken out first because QScrollArea::setWidget would delete it on the spot.
  if (contents_[tab]) retireWidget(scroll->takeWidget());
  contents_[tab] = content;
  scroll->setWidget(content);
  // A widget given to a scroll area that is already visible stays hidden until it is shown
  // explicitly.
  content->show();
  // Only now does the new content set the scroll range; a position beyond the end of shorter
  // content is clamped by the scroll bar.
  scroll->verticalScrollBar()->setValue(keep);
}

void PostgresAdminScreen::redraw(Tab tab) {
  switch (tab) {
    case monitoringTab:
      setTabContent(tab, buildMonitoring());
      break;
    case sessionsTab:
      setTabContent(tab, buildSessions());
      break;
    case storageTab:
      setTabContent(tab, buildStorage());
      break;
    // Rebuilding this tab would discard the typed statement and the result, and leave the member
    // pointers to its widgets dangling.
    case sqlTab:
      break;
  }
}

QWidget* PostgresAdminScreen::buildMonitoring() {
  // The overview decides for the whole tab: until it has a value, its spinner or error stands
  // alone, even if the metrics or alerts have already answered. Those two show their own state in
  // place further down.
  if (!overview_.outcome || !*overview_.outcome)
    return centred(futureView<Json>(overview_.outcome, nullptr, {}), nullptr);
  const Json& o = **overview_.outcome;
  QVBoxLayout* col;
  QWidget* page = column(col);
  QWidget* in = col->parentWidget();
  col->addWidget(heading(qs(pgServerHeading(o)), in));
  for (const auto& r : pgOverviewCountersRows(o)) col->addWidget(valueCard(r, in));
  col->addWidget(futureView<Json>(metrics_.outcome, in, [in](const Json& m) {
    auto* w = new QWidget(in);
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    for (const auto& r : pgMetricsRows(m)) v->addWidget(valueCard(r, w));
    return w;
  }));
  for (const auto& r : pgOverviewRows(o)) col->addWidget(valueCard(r, in));
  col->addWidget(futureView<std::vector<Json>>(alerts_.outcome, in, [in](const auto& alerts) {
    auto* w = new QWidget(in);
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 8, 0, 0);
    v->setSpacing(8);
    v->addWidget(heading("Active alerts", w));
    if (alerts.empty()) v->addWidget(muted("No active alerts", w, false));
    for (const Json& a : alerts) {
      QFrame* card = makeCard(w);
      card->setObjectName("card");
      auto* h = new QHBoxLayout(card);
      h->setContentsMargins(16, 12, 16, 12);
      h->setSpacing(12);
      auto* icon = new QLabel(card);
      icon->setPixmap(iconPixmap(Icon::warning, QColor::fromRgba(0xFFE0A93B), 22));
      h->addWidget(icon, 0, Qt::AlignTop);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(2);
      auto* kind = new QLabel(qs(pgShown(a, "kind")), card);
      kind->setFont(AppText::titleSmall());
      kind->setTextFormat(Qt::PlainText);
      texts->addWidget(kind);
      texts->addWidget(muted(qs(pgShown(a, "message")), card));
      h->addLayout(texts, 1);
      v->addWidget(card);
    }
    return w;
  }));
  auto* test = outlined(Icon::cable, "Test connection", in);
  test->setObjectName("testConnection");
  connect(test, &QPushButton::clicked, this, [this] { testConnection(); });
  col->addSpacing(8);
  col->addWidget(gated(test), 0, Qt::AlignLeft);
  col->addStretch(1);
  return page;
}

QWidget* PostgresAdminScreen::buildSessions() {
  // Comes before the look at the slots: for these users they hold empty lists, which would
  // otherwise read as a server with no sessions.
  if (!canAdminister_)
    return centred(
        centredText(
            "Session and query details are available to the database owner and administrators.",
            nullptr),
        nullptr);
  if (!sessions_.outcome || !*sessions_.outcome)
    return centred(futureView<std::vector<Json>>(sessions_.outcome, nullptr, {}), nullptr);
  const auto& sessions = **sessions_.outcome;
  QVBoxLayout* col;
  QWidget* page = column(col);
  QWidget* in = col->parentWidget();
  col->addWidget(heading(QString::number(sessions.size()) + " sessions", in));
  if (sessions.empty()) col->addWidget(muted("No client sessions.", in, false));
  for (const Json& s : sessions) {
    QFrame* card = makeCard(in);
    card->setObjectName("sessionCard");
    // Kept as text so that a card can be found by its process without parsing the title.
    card->setProperty("pid", qs(pgShown(s, "pid")));
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(16, 12, 8, 12);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto* title = new QLabel(qs(pgSessionTitle(s)), card);
    title->setFont(AppText::titleSmall());
    title->setTextFormat(Qt::PlainText);
    texts->addWidget(title);
    texts->addWidget(muted(qs(pgSessionSubtitle(s)), card));
    texts->addWidget(new SelectableLines(qs(pgShown(s, "query")), 4, card));
    h->addLayout(texts, 1);
    auto* end = databaseToolIcon(Icon::cancelCircle, "Terminate session", card, 20);
    end->setObjectName("terminateSession");
    // The session is captured by copy. `s` refers into sessions_.outcome, which the next answer
    // replaces while this button or its dialog may still be open.
    connect(end, &QToolButton::clicked, this, [this, s] { terminateSession(s); });
    h->addWidget(gated(end), 0, Qt::AlignTop);
    col->addWidget(card);
  }
  col->addSpacing(8);
  col->addWidget(heading("Slow query history", in));
  col->addWidget(futureView<std::vector<Json>>(
      slowQueries_.outcome, in,
      [in](const std::vector<Json>& list) {
        auto* w = new QWidget(in);
        auto* v = new QVBoxLayout(w);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(8);
        if (list.empty()) v->addWidget(muted("No queries recorded yet.", w, false));
        for (const Json& e : list) {
          QFrame* card = makeCard(w);
          card->setObjectName("slowQueryCard");
          auto* h = new QHBoxLayout(card);
          h->setContentsMargins(16, 12, 16, 12);
          auto* texts = new QVBoxLayout();
          texts->setSpacing(4);
          auto* title = new QLabel(qs(pgSlowQueryTitle(e)), card);
          title->setFont(AppText::titleSmall());
          title->setTextFormat(Qt::PlainText);
          texts->addWidget(title);
          texts->addWidget(new SelectableLines(qs(pgShown(e, "query")), 4, card));
          h->addLayout(texts, 1);
          auto* max = muted(qs(pgSlowQueryMax(e)), card);
          // The title and query take the spare width, so this figure keeps to a single line
          // instead of being squeezed into several.
          max->setWordWrap(false);
          h->addWidget(max, 0, Qt::AlignTop);
          v->addWidget(card);
        }
        return w;
      },
      [in](const ApiError& e) {
        auto* w = new QWidget(in);
        w->setObjectName("insightsNotice");
        auto* h = new QHBoxLayout(w);
        h->setContentsMargins(0, 4, 0, 4);
        h->setSpacing(10);
        auto* icon = new QLabel(w);
        icon->setObjectName("infoIcon");
        icon->setPixmap(iconPixmap(Icon::info, AppTheme::scheme().primary, 20));
        h->addWidget(icon, 0, Qt::AlignTop);
        auto* text = new QLabel(failureText(e), w);
        text->setWordWrap(true);
        text->setTextFormat(Qt::PlainText);
        h->addWidget(text, 1);
        return w;
      }));
  auto* enable = outlined(Icon::insights, "Enable query insights", in);
  enable->setObjectName("enableInsights");
  connect(enable, &QPushButton::clicked, this, [this] { enableInsights(); });
  col->addWidget(gated(enable), 0, Qt::AlignLeft);
  col->addStretch(1);
  return page;
}

QWidget* PostgresAdminScreen::buildStorage() {
  if (!sizes_.outcome || !*sizes_.outcome)
    return centred(futureView<Json>(sizes_.outcome, nullptr, {}), nullptr);
  const Json& sizes = **sizes_.outcome;
  QVBoxLayout* col;
  QWidget* page = column(col);
  QWidget* in = col->parentWidget();
  // Shared by databases and tables, which differ only in what sits at the end: a delete button, a
  // total, or nothing when `end` is null. The card's layout becomes the owner's route to `end`,
  // moving it from the column to the card.
  auto rowCard = [in](const QString& title, const QString& detail, QWidget* end) {
    QFrame* card = makeCard(in);
    card->setObjectName("card");
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(16, 10, 8, 10);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* t = new QLabel(title, card);
    t->setTextFormat(Qt::PlainText);
    t->setFont(AppText::titleSmall());
    texts->addWidget(t);
    texts->addWidget(muted(detail, card));
    h->addLayout(texts, 1);
    if (end) h->addWidget(end);
    return card;
  };
  col->addWidget(heading("Databases", in));
  // The rows arrive with the decision on deletion already made from the instance's own database
  // name and the user's rights; this loop only follows it.
  for (const auto& d : pgDatabaseRows(sizes, instance_.databaseName, canAdminister_)) {
    QToolButton* del = nullptr;
    if (d.deletable) {
      del = databaseToolIcon(Icon::deleteOutline, "Delete database", in, 20);
      del->setObjectName("deleteDatabase");
      del->setProperty("database", qs(d.name));
      // The name is copied because the row exists only for this pass of the loop, long before the
      // click.
      connect(del, &QToolButton::clicked, this, [this, name = d.name] { deleteDatabase(name); });
      gated(del);
    }
    QWidget* card = rowCard(qs(d.name), qs(d.size), del);
    card->setProperty("database", qs(d.name));
    col->addWidget(card);
  }
  if (canAdminister_) {
    auto* create = outlined(Icon::add, "Create database", in);
    create->setObjectName("createDatabase");
    connect(create, &QPushButton::clicked, this, [this] { createDatabase(); });
    col->addWidget(gated(create), 0, Qt::AlignLeft);
  }
  col->addSpacing(8);
  col->addWidget(heading("Largest tables", in));
  for (const auto& t : pgTableRows(sizes)) {
    auto* total = new QLabel(qs(t.total), in);
    total->setFont(AppText::labelLarge());
    total->setContentsMargins(0, 0, 8, 0);
    col->addWidget(rowCard(qs(t.title), qs(t.detail), total));
  }
  col->addStretch(1);
  return page;
}

// Builds the console once and stores the widgets that other methods use later. The result box is
// created up front but stays hidden until showResult has something to put in it.
QWidget* PostgresAdminScreen::buildSql() {
  QVBoxLayout* col;
  QWidget* page = column(col);
  QWidget* in = col->parentWidget();
  col->setSpacing(10);
  col->addWidget(heading("SQL console", in));
  auto* dbLabel = new QLabel("Database", in);
  dbLabel->setProperty("role", "fieldLabel");
  col->addWidget(dbLabel);
  databaseText_ = new QLineEdit(in);
  databaseText_->setObjectName("sqlDatabase");
  databaseText_->setAccessibleName("Database");
  // Only a placeholder: if the field is left alone, runSql sends an empty database name, not this
  // text.
  databaseText_->setPlaceholderText(qs(instance_.databaseName));
  col->addWidget(databaseText_);
  sqlText_ = new QPlainTextEdit(in);
  sqlText_->setObjectName("sqlText");
  sqlText_->setPlaceholderText("Enter SQL");
  sqlText_->setFont(AppText::mono(13));
  sqlText_->setPlainText("SELECT current_database(), now();");
  sqlText_->document()->setDocumentMargin(8);
  // Fits the editor to its text between 5 and 12 lines. A plain text document reports its height
  // in lines, not pixels, hence the multiplication: the one-line default is raised to 5, and with
  // a line spacing of 17 and a frame of 1 that makes 5 * 17 + 2 + 16 = 103 pixels. Twenty lines
  // stop at 12 and scroll.
  auto fitEditor = [this] {
    QFontMetrics fm(sqlText_->font());
    int lines = static_cast<int>(sqlText_->document()->documentLayout()->documentSize().height());
    lines = std::clamp(lines, 5, 12);
    sqlText_->setFixedHeight(lines * fm.lineSpacing() + 2 * sqlText_->frameWidth() +
                             static_cast<int>(2 * sqlText_->document()->documentMargin()));
  };
  connect(sqlText_, &QPlainTextEdit::textChanged, this, fitEditor);
  // Called by hand once, because the default statement was set before the signal was connected.
  fitEditor();
  col->addWidget(sqlText_);
  col->addWidget(muted(
      "Queries run as the database administrator. Results are limited to 8 MB and 30 seconds.",
      in));
  run_ = new QPushButton(makeIcon(Icon::play, AppTheme::scheme().onPrimary, 18), "Run SQL", in);
  run_->setObjectName("runSql");
  run_->setProperty("variant", "filled");
  connect(run_, &QPushButton::clicked, this, [this] { runSql(); });
  // Without the right to administer, the button stays off even when the page is idle; runSql
  // checks the same flag again.
  col->addWidget(gated(run_, canAdminister_), 0, Qt::AlignLeft);

  resultBox_ = new QWidget(in);
  resultBox_->setObjectName("csvResultBox");
  auto* rv = new QVBoxLayout(resultBox_);
  rv->setContentsMargins(0, 8, 0, 0);
  rv->setSpacing(8);
  auto* head = new QHBoxLayout();
  head->addWidget(heading("CSV result", resultBox_), 1);
  auto* copy = databaseToolIcon(Icon::copy, "Copy CSV", resultBox_, 20);
  copy->setObjectName("copyCsv");
  connect(copy, &QToolButton::clicked, this, [this] { copyCsv(); });
  head->addWidget(copy);
  rv->addLayout(head);
  auto* download = outlined(Icon::download, "Download CSV", resultBox_);
  download->setObjectName("downloadCsv");
  connect(download, &QPushButton::clicked, this, [this] { downloadCsv(); });
  rv->addWidget(download, 0, Qt::AlignLeft);
  // The whole answer, however long: only the lines on screen are drawn.
  result_ = new PlainTextView(resultBox_);
  result_->setObjectName("csvResult");
  const auto& sc = AppTheme::scheme();
  result_->setStyleSheet(
      QString("QAbstractScrollArea#csvResult { background: %1; border: 1px solid %2;"
              " border-radius: 8px; }")
          .arg(cssColor(sc.surfaceContainerLow), cssColor(sc.outlineVariant)));
  rv->addWidget(result_);
  resultBox_->hide();
  col->addWidget(resultBox_);

  if (canAdminister_) {
    col->addSpacing(8);
    col->addWidget(makeDivider(in));
    auto* admin = heading("Administration", in);
    admin->setObjectName("administrationHeading");
    col->addWidget(admin);
    struct Entry {
      Icon icon;
      const char* label;
      const char* name;
      // A pointer to the member function to start, so the three buttons can share one loop. The
      // click handler copies it, since the table is gone once buildSql returns.
      void (PostgresAdminScreen::*act)();
    } entries[] = {
        {Icon::personAdd, "Create user", "createUser", &PostgresAdminScreen::createUser},
        {Icon::adminPanel, "Assign permissions", "assignPermissions",
         &PostgresAdminScreen::assignPermissions},
        {Icon::networkCable, "Set connection limit", "setConnectionLimit",
         &PostgresAdminScreen::setConnectionLimit},
    };
    auto* buttons = new QWidget(in);
    auto* flow = new QHBoxLayout(buttons);
    flow->setContentsMargins(0, 0, 0, 0);
    flow->setSpacing(8);
    for (const auto& e : entries) {
      auto* b = outlined(e.icon, e.label, buttons);
      b->setObjectName(e.name);
      connect(b, &QPushButton::clicked, this, [this, act = e.act] { (this->*act)(); });
      flow->addWidget(gated(b));
    }
    flow->addStretch(1);
    col->addWidget(buttons);
  }
  col->addStretch(1);
  return page;
}

// Shows the stored CSV, sized between 3 and 20 lines: a count of 2 still gets the height of 3, and
// 500 gets that of 20.
void PostgresAdminScreen::showResult() {
  if (!csvResult_) return;
  result_->setText(
      QString::fromUtf8(csvResult_->data(), static_cast<qsizetype>(csvResult_->size())));
  result_->setFixedHeight(result_->heightForLines(std::clamp(result_->lineCount(), 3, 20)));
  resultBox_->show();
}

// ---- Monitoring

void PostgresAdminScreen::testConnection() {
  // The message is shown from onValue, so it appears before the refresh that follows a successful
  // action and reloads the Monitoring, Sessions and Storage tabs.
  runCall<Json>([this] { return api_->testPostgresConnection(instance_.id); },
                [this](Json& answer) { message(qs(pgConnectedText(answer))); });
}

// ---- Sessions

void PostgresAdminScreen::terminateSession(const Json& session) {
  confirm("Terminate session?", "PID " + qs(pgShown(session, "pid")) + " will be disconnected.",
          [this, session](bool yes) {
            if (!yes) return;
            auto pid = pgSessionPid(session);
            if (!pid) {
              // A process number that cannot be read is reported through run like a failed call:
              // the message appears, nothing is sent and nothing is reloaded.
              run([](Done done) { done("invalid pid"); });
              return;
            }
            runCall<Nothing>(
                [this, p = *pid] { return api_->postgresTerminateSession(instance_.id, p); });
          });
}

void PostgresAdminScreen::enableInsights() {
  runCall<Nothing>([this] { return api_->enablePostgresInsights(instance_.id); },
                   [this](Nothing&) { message("Query insights enabled"); });
}

// ---- Storage

void PostgresAdminScreen::createDatabase() {
  // There is no success message: the new database shows up in the Storage tab when the refresh
  // brings the new sizes.
  ask("Create database", "Database name", {}, [this](std::optional<QString> name) {
    if (!name) return;
    runCall<Nothing>(
        [this, n = name->toStdString()] { return api_->postgresCreateDatabase(instance_.id, n); });
  });
}

// The name is copied into both callbacks, because the button that supplied it may be rebuilt while
// the confirmation is open.
void PostgresAdminScreen::deleteDatabase(const std::string& name) {
  confirm(
      "Delete " + qs(name) + "?",
      "This permanently deletes the logical database and disconnects its sessions.",
      [this, name](bool yes) {
        if (!yes) return;
        runCall<Nothing>([this, name] { return api_->postgresDeleteDatabase(instance_.id, name); });
      });
}

// ---- SQL console

void PostgresAdminScreen::runSql() {
  // The button is already off for these users; this keeps the rule for any other caller too.
  if (!canAdminister_) return;
  // The statement goes out exactly as typed, while the database name is trimmed, so "
  // reports_57\t" becomes "reports_57". Both are read now, before the request, so later typing
  // does not affect it.
  std::string sql = sqlText_->toPlainText().toStdString();
  std::string database = databaseText_->text().trimmed().toStdString();
  runCall<std::string>(
      [this, sql, database] { return api_->postgresQuery(instance_.id, sql, database); },
      [this](std::string& csv) {
        // Replaced only on success: a refused statement leaves the previous CSV on screen and
        // available to copy or download.
        csvResult_ = std::move(csv);
        showResult();
      });
}

void PostgresAdminScreen::copyCsv() {
  if (!csvResult_) return;
  QGuiApplication::clipboard()->setText(QString::fromStdString(*csvResult_));
  message("CSV copied");
}

// Saves the stored CSV without going through run, since no request is made: the page does not turn
// busy and nothing is reloaded. The clock comes from env_, so the file name can be made
// predictable.
void PostgresAdminScreen::downloadCsv() {
  if (!csvResult_) return;
  auto path = downloadQueryCsv(*csvResult_, pgCsvFileName(env_.now()));
  if (path)
    message("CSV downloaded to " + qs(*path));
  else
    message("Could not download CSV: " + qs(path.error().Message()));
}

// Three questions in a row, each opened from the callback of the one before: name, database
// (filled in with the instance's own), level. Dismissing any of them ends the chain with no user
// created.
void PostgresAdminScreen::createUser() {
  QString own = qs(instance_.databaseName);
  ask("Create user", "Username", {}, [this, own](std::optional<QString> user) {
    if (!user) return;
    ask("User database", "Database", own, [this, user](std::optional<QString> database) {
      if (!database) return;
      choosePermission([this, user, database](std::optional<QString> level) {
        if (!level) return;
        runCall<std::string>(
            [this, u = user->toStdString(), d = database->toStdString(), l = level->toStdString()] {
              return api_->postgresCreateUser(instance_.id, u, d, l);
            },
            [this](std::string&) {
              message("User created. Reveal its password in the database Credentials section.");
            });
      });
    });
  });
}

// The same three questions as for a new user, applied to a name typed by hand. Success shows no
// message, only the refresh.
void PostgresAdminScreen::assignPermissions() {
  QString own = qs(instance_.databaseName);
  ask("Assign permissions", "Username", {}, [this, own](std::optional<QString> user) {
    if (!user) return;
    ask("Target database", "Database", own, [this, user](std::optional<QString> database) {
      if (!database) return;
      choosePermission([this, user, database](std::optional<QString> level) {
        if (!level) return;
        runCall<Nothing>(
            [this, u = user->toStdString(), d = database->toStdString(), l = level->toStdString()] {
              return api_->postgresSetPermission(instance_.id, u, d, l);
            });
      });
    });
  });
}

void PostgresAdminScreen::setConnectionLimit() {
  QString own = qs(instance_.databaseName);
  ask("Connection limit", "Database", own, [this](std::optional<QString> database) {
    if (!database) return;
    ask("Connection limit", "-1 for unlimited", {}, [this, database](std::optional<QString> text) {
      if (!text) return;
      // The check is whether a number was read, not what it is, so "0" and "-1" both go through.
      // For "abc" the message appears and no request is sent.
      auto limit = pgReadLimit(text->toStdString());
      if (!limit) {
        message("Enter a valid number");
        return;
      }
      runCall<Nothing>([this, d = database->toStdString(), n = *limit] {
        return api_->postgresSetConnectionLimit(instance_.id, d, n);
      });
    });
  });
}

}  // namespace vl::app
