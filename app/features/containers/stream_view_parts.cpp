/*
 * Builds the widgets and picker dialogs that stream screens put together. The pickers return at
 * once and deliver their result later through the `done` callback, which gets a value after OK and
 * none otherwise. Colours are read from the theme when a piece is built or redrawn, so a widget
 * keeps the colours it was given until then.
 */
#include "app/features/containers/stream_view_parts.h"

#include <QCalendarWidget>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTimeEdit>
#include <algorithm>
#include <memory>

#include "app/core/status_format.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace vl::app {

StreamIconButton::StreamIconButton(Icon icon, const QString& tip, QWidget* parent)
    : QToolButton(parent), icon_(icon) {
  setToolTip(tip);
  setIconSize({20, 20});
  setCursor(Qt::PointingHandCursor);
  // Draws the first icon; the constructor sets none itself.
  setLit(false);
}

void StreamIconButton::setLit(bool lit) {
  lit_ = lit;
  const auto& s = AppTheme::scheme();
  setIcon(makeIcon(icon_, lit ? s.primary : s.onSurfaceVariant, 20, lit));
}

StatusStrip::StatusStrip(QWidget* parent) : QLabel(parent) {
  // The style sheet below selects the strip by this name, so the two must stay the same.
  setObjectName("statusStrip");
  setWordWrap(true);
  setFont(AppText::bodySmall());
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  const QColor amber = QColor::fromRgba(kWarningColor);
  setStyleSheet(QString("QLabel#statusStrip { background: %1; color: %2; padding: 6px 12px; }")
                    .arg(cssColor(withAlpha(amber, 0.15)), cssColor(amber)));
  hide();
}

void StatusStrip::setStatus(const std::optional<QString>& text, const QString& hint) {
  status_ = text;
  // A hint without a text is ignored. Visibility follows has_value(), so an empty string that is
  // present still shows the strip.
  setText(text && !hint.isEmpty() ? *text + "\n" + hint : text.value_or(QString()));
  setVisible(text.has_value());
}

QPlainTextEdit* monoTextView(QWidget* parent, QColor background, QColor foreground) {
  auto* v = new QPlainTextEdit(parent);
  v->setReadOnly(true);
  // Without an undo history, output that is appended for hours does not pile up as undo steps.
  v->setUndoRedoEnabled(false);
  v->setFont(AppText::mono(12));
  v->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  v->setFrameShape(QFrame::NoFrame);
  v->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: 0;"
                           " padding: 4px; selection-background-color: %3; }")
                       .arg(cssColor(background), cssColor(foreground),
                            cssColor(withAlpha(AppTheme::scheme().primary, 0.45))));
  return v;
}

void keepAtBottom(QPlainTextEdit* view) {
  QScrollBar* bar = view->verticalScrollBar();
  // Both handlers share this flag, and it lives as long as their connections do. It starts true,
  // so a new view follows its output.
  auto atBottom = std::make_shared<bool>(true);
  // The user's scrolling decides; a change of the range alone (a shorter
  // view, rewrapped lines, new lines) keeps the bottom in view.
  QObject::connect(bar, &QScrollBar::valueChanged, view,
                   [bar, atBottom](int v) { *atBottom = v >= bar->maximum() - 2; });
  // When the maximum grows from 100 to 150, the value stays at 100 and valueChanged is not
  // emitted, so the flag still says "at the bottom" and the bar moves to 150. A user at 98 or more
  // of 100 counts as being at the bottom.
  QObject::connect(bar, &QScrollBar::rangeChanged, view, [bar, atBottom](int, int max) {
    if (*atBottom) bar->setValue(max);
  });
}

// A date picker dialog; answers the picked date, or none when cancelled.
void askDate(QWidget* parent, const QString& help, QDate first, QDate last, QDate initial,
             std::function<void(std::optional<QDate>)> done) {
  auto* d = new AppDialog(parent, help);
  d->setObjectName("datePicker");
  auto* cal = new QCalendarWidget(d);
  cal->setDateRange(first, last);
  // std::clamp needs `first` to be no later than `last`; an initial date outside the range moves
  // to the nearer end.
  cal->setSelectedDate(std::clamp(initial, first, last));
  cal->setGridVisible(false);
  // Days outside the range (after today, for a log range) cannot be picked:
  // they are drawn dimmed, on every page the calendar turns to.
  auto dimOutside = [cal, first, last] {
    QTextCharFormat off;
    off.setForeground(withAlpha(AppTheme::scheme().onSurface, 0.38));
    const QDate page(cal->yearShown(), cal->monthShown(), 1);
    // The calendar page also shows days of the neighbouring months. For May this covers 24 April
    // to 14 June, enough for six rows of seven days.
    for (QDate day = page.addDays(-7); day < page.addMonths(1).addDays(14); day = day.addDays(1))
      if (day < first || day > last) cal->setDateTextFormat(day, off);
  };
  dimOutside();
  QObject::connect(cal, &QCalendarWidget::currentPageChanged, cal, dimOutside);
  d->content()->addWidget(cal);
  auto* cancel = d->addButton("Cancel", "text");
  auto* ok = d->addButton("OK", "filled");
  QObject::connect(cancel, &QPushButton::clicked, d, [d] { d->answer(false); });
  QObject::connect(ok, &QPushButton::clicked, d, [d] { d->answer(true); });
  openDialog(d, [cal, done = std::move(done)](std::optional<bool> a) {
    // A dismissed dialog answers nullopt, which value_or() treats like Cancel.
    done(a.value_or(false) ? std::optional(cal->selectedDate()) : std::nullopt);
  });
}

// A time-of-day picker in hours and minutes; none when cancelled.
void askTime(QWidget* parent, QTime initial, std::function<void(std::optional<QTime>)> done) {
  auto* d = new AppDialog(parent, "Select time");
  d->setObjectName("timePicker");
  // Seconds are cut off: 14:35:50 starts as 14:35, so an unchanged answer is a whole minute.
  auto* edit = new QTimeEdit(QTime(initial.hour(), initial.minute()), d);
  edit->setDisplayFormat("HH:mm");
  d->content()->addWidget(edit);
  auto* cancel = d->addButton("Cancel", "text");
  auto* ok = d->addButton("OK", "filled");
  QObject::connect(cancel, &QPushButton::clicked, d, [d] { d->answer(false); });
  QObject::connect(ok, &QPushButton::clicked, d, [d] { d->answer(true); });
  openDialog(d, [edit, done = std::move(done)](std::optional<bool> a) {
    done(a.value_or(false) ? std::optional(edit->time()) : std::nullopt);
  });
}

}  // namespace vl::app
