/*
 * Builds the shared page frame and small widgets out of Qt layouts, style properties and theme
 * colours, which are read once at construction. A page keeps two buttons for one main action and
 * picks between them again on each resize and show, from the width of its window. Message, intro
 * and chip builders assemble a widget tree and hand it to the parent or layout they are given.
 * Error labels start hidden and are shown by whether a text is present, not by its content. Parts
 * that get rebuilt leave through retireWidget and come in through addShown or insertShown.
 */
#include "app/widgets/scaffold.h"

#include <QMouseEvent>

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>

#include "app/core/status_format.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/layout_helpers.h"
#include "app/widgets/theme.h"

namespace vl::app {

// Measures the top-level window, not `w` itself: a 300 px panel in a 1400 px window is judged by
// 1400. A widget that has no parent yet is its own window, so the answer can change once it is
// placed.
bool isCompactWidth(const QWidget* w) {
  return vl::app::isCompactWidth(static_cast<double>(w->window()->width()));
}

// ---- Page

Page::Page(const QString& title, QWidget* parent) : QWidget(parent) {
  setObjectName("page");
  setAttribute(Qt::WA_StyledBackground);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  appBar_ = new QWidget(this);
  appBar_->setObjectName("appBar");
  appBar_->setAttribute(Qt::WA_StyledBackground);
  appBar_->setFixedHeight(56);
  appBarRow_ = new QHBoxLayout(appBar_);
  appBarRow_->setContentsMargins(16, 0, 4, 1);
  // Cut with an ellipsis rather than pushing the actions out of the bar.
  title_ = new ElidedLabel(title, appBar_);
  title_->setObjectName("appBarTitle");
  appBarRow_->addWidget(title_, 1);
  col->addWidget(appBar_);
  body_ = new QVBoxLayout();
  body_->setContentsMargins(0, 0, 0, 0);
  body_->setSpacing(0);
  col->addLayout(body_, 1);
}

// Appends at the right end, so the order of calls is the order on screen. A widget added after
// setPrimaryAction lands to the right of the main action.
void Page::addAppBarWidget(QWidget* w) {
  w->setParent(appBar_);
  appBarRow_->addWidget(w);
}

// One callback serves both triggers: the shortcut gets a copy first, and only then is the original
// moved into the button. Swapping the two connections would leave F5 with an empty function.
QToolButton* Page::addRefreshAction(std::function<void()> onRefresh) {
  auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
  // F5 acts only while the focus is on this page or inside it, so several pages in one window can
  // each have their own.
  f5->setContext(Qt::WidgetWithChildrenShortcut);
  connect(f5, &QShortcut::activated, this, onRefresh);
  auto* reload = new QToolButton(this);
  reload->setIcon(makeIcon(Icon::refresh, AppTheme::scheme().onSurfaceVariant, 20));
  reload->setToolTip("Refresh");
  connect(reload, &QToolButton::clicked, this, std::move(onRefresh));
  addAppBarWidget(reload);
  return reload;
}

QToolButton* Page::addBackButton(std::function<void()> onBack) {
  auto* b = new QToolButton(appBar_);
  b->setObjectName("pageBack");
  b->setIcon(makeIcon(Icon::chevronLeft, AppTheme::scheme().onSurface, 24));
  b->setIconSize({24, 24});
  b->setToolTip("Back");
  connect(b, &QToolButton::clicked, this, std::move(onBack));
  // The arrow takes index 0 and the gap index 1, which pushes the title to index 2. The left
  // margin then drops from 16 to 4, since the button brings its own space around the icon.
  appBarRow_->insertWidget(0, b);
  appBarRow_->insertSpacing(1, 8);
  appBarRow_->setContentsMargins(4, 0, 4, 1);
  return b;
}

// Creates both forms with the same callback, then lets placeAction decide which one shows. Only
// the app-bar form sits in a layout; the floating one is positioned by hand.
void Page::setPrimaryAction(PrimaryAction action) {
  const ColorScheme& s = AppTheme::scheme();
  actionLabel_ = action.label;
  appBarAction_ = new QPushButton(makeIcon(action.icon, s.onPrimary, 18), action.label, appBar_);
  appBarAction_->setProperty("variant", "filled");
  appBarAction_->setIconSize({18, 18});
  appBarRow_->addSpacing(4);
  appBarRow_->addWidget(appBarAction_);
  // These 8 px and the row's right margin of 4 keep the button 12 px from the edge of the bar.
  appBarRow_->addSpacing(12 - 4);
  fab_ = new QToolButton(this);
  fab_->setIcon(makeIcon(action.icon, s.onPrimary, 24));
  fab_->setIconSize({24, 24});
  fab_->setToolTip(action.label);
  fab_->setFixedSize(56, 56);
  fab_->setStyleSheet(
      QString("QToolButton { background: %1; border-radius: 16px; }").arg(cssColor(s.primary)));
  connect(appBarAction_, &QPushButton::clicked, this, action.onPressed);
  connect(fab_, &QToolButton::clicked, this, action.onPressed);
  placeAction();
}

// Does nothing until setPrimaryAction has run, as resize and show events also reach pages without
// an action. On a 400 by 700 page the floating button goes to x = 400 - 56 - 16 = 328 and y = 628.
// It is raised each time because body widgets added later would otherwise cover it.
void Page::placeAction() {
  if (!appBarAction_) return;
  bool compact = isCompactWidth(this);
  appBarAction_->setVisible(!compact);
  fab_->setVisible(compact);
  fab_->move(width() - 56 - 16, height() - 56 - 16);
  fab_->raise();
  // Must follow setVisible: a hidden button counts for nothing in the row's size hint, so the
  // measurement would come out too small.
  if (!compact) fitAppBarAction();
}

// Puts the full label back before measuring. Without that, a label dropped once would never return
// when the bar grows, since only the icon's width would be measured.
void Page::fitAppBarAction() {
  if (appBarAction_->text() != actionLabel_) {
    appBarAction_->setText(actionLabel_);
    appBarAction_->setToolTip({});
  }
  // The title gives way first down to a few letters, then the label goes.
  const int titleRoom = std::min(title_->sizeHint().width(), 96);
  // (The title asks for no width of its own in the row: it takes what is left.)
  const int need = appBarRow_->sizeHint().width() + titleRoom;
  // With a title hint of 240 the title counts as 96; a row hint of 300 then needs 396, so a 380 px
  // bar shows only the icon. A 60 px title counts as 60, needs 360, and the label stays.
  if (need > appBar_->width()) {
    appBarAction_->setText({});
    appBarAction_->setToolTip(actionLabel_);
  }
}

void Page::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placeAction();
}

// The page may have been put into another window since it was last placed, without a resize of its
// own, so the choice is made again here.
void Page::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  placeAction();
}

QPushButton* extendedFab(QWidget* host, Icon icon, const QString& label) {
  const ColorScheme& s = AppTheme::scheme();
  auto* b = new QPushButton(makeIcon(icon, s.onPrimary, 20), label, host);
  b->setObjectName("extendedFab");
  b->setIconSize({20, 20});
  b->setFixedHeight(56);
  // In the sheet too: the app's QPushButton rule sets a 20 px minimum height,
  // which would otherwise shrink the button to its text.
  b->setStyleSheet(
      QString("QPushButton#extendedFab { background: %1; color: %2; border: 0; "
              "border-radius: 16px; padding: 0 20px; font-weight: 600; min-height: 56px; }"
              "QPushButton#extendedFab:disabled { background: %3; color: %4; }")
          .arg(cssColor(s.primary), cssColor(s.onPrimary), cssColor(s.surfaceContainerHighest),
               cssColor(s.onSurfaceVariant)));
  return b;
}

// The size is settled first because the position depends on it: a 120 px button on a 400 px host
// goes to x = 400 - 120 - 16 = 264.
void placeExtendedFab(QWidget* host, QPushButton* fab) {
  fab->adjustSize();
  fab->move(host->width() - fab->width() - 16, host->height() - fab->height() - 16);
  fab->raise();
}

// ---- StateMessage

StateMessage::StateMessage(StateMessageSpec spec, QWidget* parent)
    : QWidget(parent), spec_(std::move(spec)) {
  const ColorScheme& s = AppTheme::scheme();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  // Needs no parent here: setWidget makes the scroll area its owner.
  auto* inner = new QWidget();
  scroll->setWidget(inner);
  auto* center = new QVBoxLayout(inner);
  center->addStretch(1);
  // The box takes the width it gets up to 420 (no alignment, which would hand
  // it its unwrapped width), so its wrapped lines are counted at that width.
  auto* across = new QHBoxLayout();
  // The side stretches have factor 0 against the box's 1, so they share only what the box cannot
  // take. At 1000 px the box stops at 420 and each side gets 290, which centres it.
  across->addStretch(0);
  auto* box = new QWidget(inner);
  box->setMaximumWidth(420);
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(0);
  auto* icon = new QLabel(box);
  icon->setObjectName("stateIcon");
  icon->setFixedSize(48, 48);
  icon->setPixmap(iconPixmap(spec_.icon, spec_.isError ? s.error : s.outline, 48));
  col->addWidget(icon, 0, Qt::AlignHCenter);
  col->addSpacing(12);
  auto* title = new QLabel(spec_.title, box);
  title->setObjectName("stateTitle");
  title->setFont(AppText::titleMedium());
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  col->addWidget(title);
  if (!spec_.message.isEmpty()) {
    col->addSpacing(6);
    auto* m = new QLabel(breakableText(spec_.message), box);
    m->setObjectName("stateMessage");
    m->setProperty("role", "muted");
    m->setAlignment(Qt::AlignCenter);
    m->setWordWrap(true);
    col->addWidget(m);
  }
  // Both a label and a handler are needed; with either missing there is no button and
  // actionButton() returns null.
  if (!spec_.actionLabel.isEmpty() && spec_.onAction) {
    col->addSpacing(16);
    button_ = new QPushButton(
        makeIcon(spec_.actionIcon.value_or(Icon::arrowForward), s.onSecondaryContainer, 18),
        spec_.actionLabel, box);
    button_->setProperty("variant", "tonal");
    button_->setIconSize({18, 18});
    connect(button_, &QPushButton::clicked, this, spec_.onAction);
    col->addWidget(button_, 0, Qt::AlignHCenter);
  }
  across->addWidget(box, 1);
  across->addStretch(0);
  center->addLayout(across);
  center->addStretch(1);
}

// An empty `onRetry` leaves the Retry button out, because the constructor asks for a handler as
// well as a label.
StateMessage* StateMessage::error(const ApiError& error, std::function<void()> onRetry,
                                  const QString& what, QWidget* parent) {
  StateMessageSpec spec;
  spec.icon = Icon::cloudOff;
  spec.title = "Couldn't load " + what;
  spec.message = QString::fromStdString(describeLoadError(error));
  spec.actionLabel = "Retry";
  spec.actionIcon = Icon::refresh;
  spec.onAction = std::move(onRetry);
  spec.isError = true;
  return new StateMessage(std::move(spec), parent);
}

// ---- Intro and chips

QWidget* summaryStat(const QString& value, const QString& label, std::optional<QColor> valueColor,
                     QWidget* parent) {
  const ColorScheme& s = AppTheme::scheme();
  auto* chip = new QFrame(parent);
  // QLabel derives from QFrame, so the first rule also matches the two labels inside; the second
  // rule takes the border and background off them again.
  chip->setStyleSheet(QString("QFrame { background: %1; border: 1px solid %2; border-radius: 8px; }"
                              " QLabel { border: 0; background: transparent; }")
                          .arg(cssColor(s.surfaceContainer), cssColor(s.outlineVariant)));
  auto* row = new QHBoxLayout(chip);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(6);
  auto* v = new QLabel(value, chip);
  v->setFont(AppText::titleMedium());
  v->setStyleSheet(QString("color: %1;").arg(cssColor(valueColor.value_or(s.onSurface))));
  auto* l = new QLabel(label, chip);
  l->setFont(AppText::bodySmall());
  l->setProperty("role", "muted");
  // The two fonts differ in size, so value and label are lined up on their baseline rather than
  // their centres.
  row->addWidget(v, 0, Qt::AlignBaseline);
  row->addWidget(l, 0, Qt::AlignBaseline);
  return chip;
}

QWidget* pageIntro(const QString& subtitle, const std::vector<QWidget*>& chips, QWidget* trailing,
                   QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName("pageIntro");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(16, 12, 16, 0);
  col->setSpacing(0);
  auto* row = new QHBoxLayout();
  auto* sub = new QLabel(subtitle, w);
  sub->setProperty("role", "muted");
  sub->setWordWrap(true);
  row->addWidget(sub, 1);
  if (trailing) {
    row->addSpacing(16);
    row->addWidget(trailing);
  }
  col->addLayout(row);
  if (!chips.empty()) {
    col->addSpacing(12);
    // Has no parent because `w` already has its layout; addLayout below adopts it.
    auto* wrap = new FlowLayout(nullptr, 8, 8);
    for (QWidget* c : chips) wrap->addWidget(c);
    col->addLayout(wrap);
  }
  return w;
}

// ---- Form fields

FormField::FormField(const QString& label, bool obscured, QWidget* parent) : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  auto* l = new QLabel(label, this);
  l->setProperty("role", "fieldLabel");
  edit_ = new QLineEdit(this);
  // The label above is not set as the field's buddy, so assistive tools get the name from here.
  edit_->setAccessibleName(label);
  edit_->setPlaceholderText(label);
  if (obscured) {
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  }
  error_ = new QLabel(this);
  error_->setProperty("role", "fieldError");
  // Hidden explicitly, which is the state errorText() tests; it therefore gives the right answer
  // even while the whole form is not on screen.
  error_->hide();
  col->addWidget(l);
  col->addWidget(edit_);
  col->addWidget(error_);
  // A refusal is about what was typed: editing the field takes it away until
  // the next check.
  connect(edit_, &QLineEdit::textEdited, this, [this] { error_->hide(); });
}

// No value means the check passed. An empty string is still a value: it shows an empty line and
// returns false.
bool FormField::check(std::optional<QString> message) {
  error_->setVisible(message.has_value());
  error_->setText(message.value_or(QString()));
  return !message;
}

BusyButton::BusyButton(const QString& text, int spinnerSize, QWidget* parent)
    : QPushButton(text, parent), text_(text), spinner_(new Spinner(spinnerSize, 2, this)) {
  setProperty("variant", "filled");
  spinner_->hide();
  // Measured while the caption is in place, so the button does not shrink when setBusy clears the
  // text. A hint of 130 gives 130, a hint of 50 gives 96. A later setLabel does not measure again.
  setMinimumWidth(std::max(96, sizeHint().width()));
}

void BusyButton::setBusy(bool busy) {
  busy_ = busy;
  setEnabled(!busy);
  setText(busy ? QString() : text_);
  // The spinner is in no layout, so it is centred at the current size on each call: 20 px in a 120
  // px button starts at 50.
  spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
  spinner_->setVisible(busy);
}

void setVariant(QWidget* w, const char* variant) {
  w->setProperty("variant", variant);
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

QLabel* errorLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setProperty("role", "error");
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->hide();
  return l;
}

QLabel* toneLabel(uint32_t argb, QWidget* parent) {
  QLabel* l = errorLabel(parent);
  // fromRgba keeps the top byte as alpha, which the QColor constructor taking the same number
  // would ignore. The widget's own style sheet sets the colour over that of the "error" role.
  l->setStyleSheet("color: " + cssColor(QColor::fromRgba(argb)) + ";");
  return l;
}

void setErrorText(QLabel* label, const std::optional<QString>& text) {
  // Errors quote ids and digests: they wrap inside them rather than run past the edge.
  label->setText(breakableText(text.value_or(QString())));
  label->setVisible(text.has_value());
}

// Null is accepted. The pointer stays valid until control is back in the event loop, so a handler
// of `w` that led here can still finish.
void retireWidget(QWidget* w) {
  if (!w) return;
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

// The widget is added before it is shown, as showing one without a parent would open it as a
// window of its own. For the same reason a layout not yet attached to a widget skips the show. The
// test is isHidden, not isVisible, so a parent merely waiting for its page to appear does not stop
// it.
void addShown(QBoxLayout* layout, QWidget* w, int stretch) {
  layout->addWidget(w, stretch);
  if (layout->parentWidget() && !layout->parentWidget()->isHidden()) w->show();
}

void insertShown(QBoxLayout* layout, int index, QWidget* w, int stretch) {
  layout->insertWidget(index, w, stretch);
  if (layout->parentWidget() && !layout->parentWidget()->isHidden()) w->show();
}

TapFrame::TapFrame(QWidget* parent, std::function<void()> onTap)
    : QFrame(parent), onTap_(std::move(onTap)) {
  if (onTap_) setCursor(Qt::PointingHandCursor);
}

// The release has to fall inside the frame, so dragging out before letting go cancels the tap. The
// callback comes last, with no member used after it, so it may retire this frame.
void TapFrame::mouseReleaseEvent(QMouseEvent* e) {
  if (onTap_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onTap_();
}

// The scroll area takes ownership of `inner`, whatever parent that had before.
QScrollArea* plainScroll(QWidget* parent, QWidget* inner) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(inner);
  return scroll;
}

}  // namespace vl::app
