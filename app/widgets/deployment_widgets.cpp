/*
 * Provides the shared pieces of the deployment views: the wiring that runs an action through the
 * maintenance-window gate, the dialogs for comments, text and choices, and small widgets for
 * filters and commits. The dialogs follow one pattern: a button records its result if it has one,
 * calls answer(), and the callback given to openDialog() reads the result and passes it on. The
 * display helpers build widgets from values handed in, including the current time, and fetch
 * nothing themselves.
 */
#include "app/widgets/deployment_widgets.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "app/widgets/flow_layout.h"
#include "app/widgets/layout_helpers.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/theme.h"

namespace vl::app {

// Translates the gate's needs into Qt: whether the screen is visible, how to ask the user, where
// to show text and whom to tell at the end. The gate itself is run by runGate(), which gets these
// as hooks.
void runGatedAction(QWidget* context, GatedAction action, const QString& failureLabel,
                    std::function<void(std::optional<DeploymentActionOutcome>)> done,
                    bool showOutcome) {
  // Taken before anything is awaited: results still show after the screen closed.
  QPointer<SnackBarHost> host = snackBarHost(context);
  // A guarded pointer, because the screen can be destroyed while the action waits. It then turns
  // null, and screenShown reports false instead of touching a dead widget.
  QPointer<QWidget> screen = context;
  GateHooks h;
  h.action = std::move(action);
  h.screenShown = [screen] { return screen && screen->isVisible(); };
  h.ask = [screen](const WindowQuestion& q, std::function<void(std::optional<GateChoice>)> answer) {
    auto* d = new MaintenanceWindowDialog(screen, q);
    // The dialog's yes or no is ignored; what counts is choice(), which the two action buttons set
    // and Cancel does not.
    openDialog(d, [d, answer = std::move(answer)](std::optional<bool>) { answer(d->choice()); });
  };
  h.snack = [host](const std::string& text) {
    // The snack bar host may be gone by the time a text arrives, in which case the text is
    // dropped.
    if (host) host->show(QString::fromStdString(text));
  };
  h.done = [done = std::move(done)](std::optional<DeploymentActionOutcome> o) {
    // `done` may be left empty by callers that do not care about the outcome.
    if (done) done(std::move(o));
  };
  runGate(host, std::move(h), failureLabel.toStdString(), showOutcome);
}

MaintenanceWindowDialog::MaintenanceWindowDialog(QWidget* parent, const WindowQuestion& q)
    : AppDialog(parent, "Outside the maintenance window") {
  setObjectName("maintenanceWindowDialog");
  auto* body = new QLabel(QString::fromStdString(q.body), this);
  body->setWordWrap(true);
  body->setMinimumWidth(380);
  content()->addWidget(body);
  auto* cancel = addButton("Cancel", "text");
  connect(cancel, &QPushButton::clicked, this, [this] { answer(false); });
  // The question decides which ways out exist. With neither offered, Cancel is the only button.
  if (q.offerOverride) {
    auto* o = addButton("Override \u2014 run now", "text");
    connect(o, &QPushButton::clicked, this, [this] {
      // Set before answer(), since the callback reads choice() once the dialog is answered.
      choice_ = GateChoice::overrideNow;
      answer(true);
    });
  }
  if (q.offerSchedule) {
    auto* s = addButton("Schedule for next window", "filled");
    connect(s, &QPushButton::clicked, this, [this] {
      choice_ = GateChoice::scheduleNext;
      answer(true);
    });
  }
}

// Calls `done` with no value when the user cancels or the dialog ends without an answer, and with
// the trimmed text when it is confirmed. An empty comment is thus still a confirmation, and
// callers must tell it apart from no value. `done` is called without a check, so it must not be
// empty.
void promptComment(QWidget* parent, const QString& confirmLabel, const QString& title,
                   std::function<void(std::optional<QString>)> done, const QString& hint,
                   bool destructive) {
  auto* d = new AppDialog(parent, title);
  d->setObjectName("commentDialog");
  auto* label = new QLabel(hint, d);
  label->setProperty("role", "fieldLabel");
  d->content()->addWidget(label);
  auto* field = new QPlainTextEdit(d);
  field->setObjectName("commentField");
  field->setPlaceholderText(hint);
  // Room for three lines plus 16 px for the frame and margins: with a line spacing of 18 that is
  // 70 px.
  field->setFixedHeight(field->fontMetrics().lineSpacing() * 3 + 16);
  field->setMinimumWidth(380);
  d->content()->addWidget(field);
  auto* cancel = d->addButton("Cancel", "text");
  auto* ok = d->addButton(confirmLabel, destructive ? "danger" : "filled");
  QObject::connect(cancel, &QPushButton::clicked, d, [d] { d->answer(false); });
  QObject::connect(ok, &QPushButton::clicked, d, [d] { d->answer(true); });
  // The text is read from the field inside the callback, so the dialog that owns the field must
  // still exist at that moment.
  openDialog(d, [field, done = std::move(done)](std::optional<bool> a) {
    if (!a.value_or(false)) return done(std::nullopt);
    done(QString::fromStdString(trimmed(field->toPlainText().toStdString())));
  });
  field->setFocus();
}

void showYamlDialog(QWidget* parent, const QString& title, const QString& text) {
  auto* d = new AppDialog(parent, title);
  d->setObjectName("yamlDialog");
  auto* box = monoTextBox(text, d);
  box->setFixedSize(620, 480);
  d->content()->addWidget(box);
  auto* close = d->addButton("Close", "filled");
  QObject::connect(close, &QPushButton::clicked, d, [d] { d->answer(true); });
  // Nothing depends on how this dialog is closed, so the callback is empty.
  openDialog(d, {});
}

namespace {

// The hourglass is shown with the update icon. The question mark, and a value without a case of
// its own, end at the info icon.
Icon healthIcon(HealthIcon i) {
  switch (i) {
    case HealthIcon::verified:
      return Icon::verified;
    case HealthIcon::warning:
      return Icon::warning;
    case HealthIcon::hourglass:
      return Icon::update;
    case HealthIcon::question:
      break;
  }
  return Icon::info;
}

}  // namespace

// Starts as an empty, non-checkable chip, because label, icon, colour and tooltip all come from
// the one spec computed in the body.
HealthBadge::HealthBadge(const std::string& health, const std::string& message, QWidget* parent)
    : Chip("", false, parent) {
  HealthBadgeSpec spec = healthBadge(health, message);
  setObjectName("healthBadge");
  setText(QString::fromStdString(spec.label));
  setLeadingIcon(healthIcon(spec.icon));
  setForeground(QColor::fromRgba(spec.color));
  setCompact(true);
  setToolTip(QString::fromStdString(spec.tooltip));
  // Replaces the hand cursor that Chip sets, as a badge is there to be read, not clicked.
  setCursor(Qt::ArrowCursor);
}

QWidget* infoLine(Icon icon, const QString& label, const QString& value, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  const auto& s = AppTheme::scheme();
  auto* i = new QLabel(w);
  i->setPixmap(iconPixmap(icon, s.onSurfaceVariant, 16, false, w->devicePixelRatioF()));
  row->addWidget(i, 0, Qt::AlignTop);
  auto* text = new QLabel(w);
  text->setObjectName("infoLine");
  text->setFont(AppText::bodySmall());
  text->setWordWrap(true);
  text->setTextFormat(Qt::RichText);
  text->setText(
      QString("<span style=\"color:%1\">%2: </span>%3")
          .arg(cssColor(s.onSurfaceVariant), label.toHtmlEscaped(), value.toHtmlEscaped()));
  // The plain strings, without markup or escapes, for screen readers.
  text->setAccessibleName(label + ": " + value);
  row->addWidget(text, 1);
  return w;
}

FilterSearchField::FilterSearchField(const QString& hint, std::function<void()> onSubmit, int width,
                                     QWidget* parent)
    : QLineEdit(parent) {
  setObjectName("filterSearch");
  setPlaceholderText(hint);
  setFixedSize(width, 40);
  setClearButtonEnabled(true);
  addAction(makeIcon(Icon::search, AppTheme::scheme().onSurfaceVariant, 18),
            QLineEdit::LeadingPosition);
  connect(this, &QLineEdit::returnPressed, this, onSubmit);
  // Emptied (its clear button, or the last character deleted): every row
  // matches again, so the list shows them without waiting for Enter.
  connect(this, &QLineEdit::textEdited, this, [onSubmit](const QString& text) {
    // textEdited comes from the user's edits and not from setText(), so code that clears the field
    // does not trigger a submit.
    if (text.isEmpty()) onSubmit();
  });
}

FilterDropdown::FilterDropdown(const QString& allLabel,
                               const std::vector<std::pair<std::string, QString>>& values,
                               std::optional<std::string> current,
                               std::function<void(std::optional<std::string>)> onChange, int width,
                               QWidget* parent)
    : QComboBox(parent) {
  setObjectName("filterDropdown");
  setFixedSize(width, 40);
  // The "all" entry must stay at index 0 and carries no data: value() and choose() both count on
  // that.
  addItem(allLabel);
  for (const auto& [k, label] : values) addItem(label, QString::fromStdString(k));
  choose(current);
  // activated() is emitted for a user's pick only, so choose() does not call onChange. It also
  // comes when the current entry is picked again.
  connect(this, &QComboBox::activated, this,
          [this, onChange = std::move(onChange)](int) { onChange(value()); });
}

std::optional<std::string> FilterDropdown::value() const {
  // Covers the "all" entry at 0 and also -1, which Qt uses for no current entry.
  if (currentIndex() <= 0) return std::nullopt;
  return currentData().toString().toStdString();
}

void FilterDropdown::choose(const std::optional<std::string>& v) {
  // findData() gives -1 for a value that is not in the list, and max() turns that into 0. An
  // unknown value thus selects "all".
  int i = v ? findData(QString::fromStdString(*v)) : 0;
  setCurrentIndex(std::max(0, i));
}

QLabel* deploymentText(const QString& text, QWidget* parent, const QFont& font, const char* role) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setWordWrap(true);
  if (role) l->setProperty("role", role);
  return l;
}

// For an answer from the API only its error text is shown; other failures have their full
// description. deploymentFailureText() uses the full description for both.
QString deploymentFailureMessage(const ApiError& e) {
  return qs(e.isApi() ? e.error : e.toString());
}

QString deploymentFailureText(const ApiError& e) {
  return qs(e.toString());
}

QWidget* tabStateText(const QString& text, QWidget* parent) {
  auto* l = deploymentText(text, nullptr, AppText::base(14));
  l->setAlignment(Qt::AlignCenter);
  return centred(l, parent);
}

QWidget* tabSpinner(QWidget* parent) {
  return centred(new Spinner(28, 3), parent, Qt::AlignCenter);
}

// Builds one labelled line: the short commit with the first line of its message, and below it the
// times that are known. Without details or a deployment time the second row is left out, and an
// empty commit shows a dash.
QWidget* commitSummaryLine(const QString& label, const std::string& commit,
                           const std::optional<GitCommit>& details,
                           std::optional<Instant> deployedAt, Instant now, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName("commitSummaryLine");
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 2, 0, 2);
  row->setSpacing(12);
  auto* l = deploymentText(label, w, AppText::labelLarge(), "muted");
  // A column of 72 pixels, wide enough for "Deployed" in its font (so that
  // the lines of one tile line up), and a gap before the commit.
  const QFontMetrics fm(l->font());
  // With "Deployed" at 64 px, a 50 px label gets the minimum of 72, while a 90 px label gets 90
  // and is not cut.
  l->setFixedWidth(std::max({72, fm.horizontalAdvance("Deployed"), fm.horizontalAdvance(label)}));
  // deploymentText() turns wrapping on; in this fixed column the label has to stay on one line.
  l->setWordWrap(false);
  row->addWidget(l, 0, Qt::AlignTop);
  auto* col = new QVBoxLayout;
  col->setSpacing(2);
  QString first = commit.empty() ? QString("\u2014") : QString::fromStdString(shortCommit(commit));
  if (details && !details->message.empty())
    first += "  " + QString::fromStdString(details->message).section('\n', 0, 0);
  auto* top = new ElidedLabel(first, w);
  top->setFont(AppText::mono(12));
  col->addWidget(top);
  std::vector<std::string> parts;
  if (details) parts.push_back("committed " + formatWhen(details->date, now));
  if (deployedAt) parts.push_back("deployed " + formatWhen(*deployedAt, now));
  if (!parts.empty()) {
    // Whichever time is known comes first. With both, the row reads "committed ..." and then
    // "deployed ...", joined by a dot.
    std::string second = parts[0];
    if (parts.size() > 1) second += " \u00b7 " + parts[1];
    col->addWidget(
        deploymentText(QString::fromStdString(second), w, AppText::bodySmall(), "muted"));
  }
  row->addLayout(col, 1);
  return w;
}

// Lists the commits in the order given, without sorting. `more` only adds the closing note; the
// caller decides whether the list was cut.
QWidget* commitsBehindList(const std::vector<GitCommit>& commits, bool more, const QString& title,
                           Instant now, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName("commitsBehindList");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 4, 0, 4);
  col->setSpacing(4);
  col->addWidget(deploymentText(title, w, AppText::labelLarge()));
  for (const auto& c : commits) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* hash = new QLabel(QString::fromStdString(first7(c.hash)), w);
    hash->setFont(AppText::mono(12));
    row->addWidget(hash, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(0);
    // Only the first line of a message is shown, in a label that elides, so a long commit text
    // cannot stretch the row.
    QString msg = c.message.empty() ? QString("(no message)")
                                    : QString::fromStdString(c.message).section('\n', 0, 0);
    text->addWidget(new ElidedLabel(msg, w));
    std::string sub = formatTimestamp(c.date) + " (" + formatAgo(c.date, now) + ")";
    // The author goes in front only when known, so no separator is left dangling before the time.
    if (!c.author.empty()) sub = c.author + " \u00b7 " + sub;
    text->addWidget(deploymentText(QString::fromStdString(sub), w, AppText::bodySmall(), "muted"));
    row->addLayout(text, 1);
    col->addLayout(row);
  }
  if (more) {
    QFont f = AppText::bodySmall();
    f.setItalic(true);
    col->addWidget(deploymentText("\u2026and older commits not shown.", w, f, "muted"));
  }
  return w;
}

}  // namespace vl::app

namespace vl::app {

ChoiceDialog::ChoiceDialog(QWidget* parent, const QString& title,
                           const std::vector<Option>& options)
    : AppDialog(parent, title) {
  setObjectName("choiceDialog");
  setMinimumWidth(420);
  for (size_t i = 0; i < options.size(); ++i) {
    const auto& o = options[i];
    auto* b = new QPushButton(o.title, this);
    b->setObjectName("choiceOption");
    b->setProperty("variant", "text");
    // Keeps Enter from picking an option through Qt's default-button handling.
    b->setAutoDefault(false);
    b->setStyleSheet("text-align: left; padding: 6px 8px;");
    if (o.mono) b->setFont(AppText::mono(13));
    if (!o.icon.isNull()) {
      b->setIcon(o.icon);
      b->setIconSize({18, 18});
    }
    content()->addWidget(b);
    if (!o.subtitle.isEmpty()) {
      auto* sub = deploymentText(o.subtitle, this, AppText::bodySmall(), "muted");
      sub->setContentsMargins(8, 0, 8, 6);
      content()->addWidget(sub);
    }
    // The index is captured by value, and it is the position in `options` that the caller gets
    // back, so callers map it onto the same list they passed in.
    connect(b, &QPushButton::clicked, this, [this, i] { choose(static_cast<int>(i)); });
    buttons_.push_back(b);
  }
}

void ChoiceDialog::choose(int i) {
  // Recorded before answer(), because openChoice() reads chosen() in its callback.
  chosen_ = i;
  answer(true);
}

// Reports the index of the chosen option through chosen(), whatever the dialog's own answer was.
// `done` is called without a check, so it must not be empty.
void openChoice(QWidget* parent, const QString& title,
                const std::vector<ChoiceDialog::Option>& options,
                std::function<void(std::optional<int>)> done) {
  auto* d = new ChoiceDialog(parent, title, options);
  openDialog(d, [d, done = std::move(done)](std::optional<bool>) { done(d->chosen()); });
}

}  // namespace vl::app
