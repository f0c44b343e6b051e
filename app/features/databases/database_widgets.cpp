/*
 * Builds the small widgets that the database pages are put together from, and maps engine
 * categories and badge kinds to icons. Colours come from the current theme scheme and are read
 * when a widget is made, except in EngineAvatar, which reads them at each paint. SectionCard is
 * the only widget here that rearranges itself: its show and resize events lead to place(), which
 * moves the action buttons between the title row and a row below it.
 */
#include "app/features/databases/database_widgets.h"

#include <QPainter>

#include "app/widgets/flow_layout.h"
#include "app/widgets/layout_helpers.h"
#include "app/widgets/painted.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/theme.h"

namespace vl::app {

// A category not listed here gets the general storage icon, so a new one from the server still
// shows a picture.
Icon databaseCategoryIcon(const std::string& category) {
  if (category == "relational") return Icon::tableChart;
  if (category == "nosql") return Icon::accountTree;
  if (category == "cache") return Icon::bolt;
  if (category == "analytics") return Icon::insights;
  if (category == "vector") return Icon::scatterPlot;
  return Icon::storage;
}

Icon engineBadgeIcon(EngineBadgeIcon icon) {
  switch (icon) {
    case EngineBadgeIcon::lock:
      return Icon::lock;
    case EngineBadgeIcon::lockOpen:
      return Icon::lockOpen;
    case EngineBadgeIcon::copyAll:
      return Icon::copy;
    case EngineBadgeIcon::memory:
      return Icon::memory;
    case EngineBadgeIcon::bolt:
      return Icon::bolt;
  }
  // Reached only by a value outside the enumerators above. Leaving out a default case lets
  // compilers that check enum switches point out an enumerator nobody handled.
  return Icon::info;
}

EngineAvatar::EngineAvatar(const std::string& category, QWidget* parent)
    : QWidget(parent), icon_(databaseCategoryIcon(category)) {
  setFixedSize(40, 40);
}

void EngineAvatar::paintEvent(QPaintEvent*) {
  const auto& s = AppTheme::scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(s.primaryContainer);
  p.drawRoundedRect(rect(), 10, 10);
  // Centres the icon: 8 + 24 + 8 makes the fixed 40 pixels. The device pixel ratio is passed along
  // so the icon is drawn for the screen's real resolution.
  p.drawPixmap(8, 8, iconPixmap(icon_, s.onPrimaryContainer, 24, false, devicePixelRatioF()));
}

Chip* engineBadge(const EngineBadgeSpec& spec, QWidget* parent) {
  auto* chip = new Chip(QString::fromStdString(spec.label), false, parent);
  chip->setObjectName("engineBadge");
  chip->setCompact(true);
  chip->setLeadingIcon(engineBadgeIcon(spec.icon));
  chip->setForeground(spec.highlighted ? QColor::fromRgba(kWarningColor)
                                       : AppTheme::scheme().onSurfaceVariant);
  chip->setProperty("highlighted", spec.highlighted);
  chip->setFocusPolicy(Qt::NoFocus);
  // A badge only informs. Letting mouse events through means that a click on it reaches the card
  // underneath, so the card has no dead spots.
  chip->setAttribute(Qt::WA_TransparentForMouseEvents);
  return chip;
}

// Sets up a title row, a row for wrapped actions that starts hidden, and the body layout that the
// page fills. The actions become children of the card and must not be null. They start in the
// title row, and place() decides about them again once the card is shown or resized.
SectionCard::SectionCard(const QString& title, Icon icon, std::vector<QWidget*> actions,
                         QWidget* parent)
    : QFrame(parent), actions_(std::move(actions)) {
  setObjectName("sectionCard");
  setProperty("sectionCard", true);
  const auto& s = AppTheme::scheme();
  // By property: the pages name each card for lookups.
  setStyleSheet(QString("QFrame[sectionCard=\"true\"] { background: %1; border: 1px solid %2; "
                        "border-radius: 10px; }")
                    .arg(cssColor(s.surfaceContainer), cssColor(s.outlineVariant)));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 12, 16, 16);
  col->setSpacing(8);
  titleRow_ = new QHBoxLayout();
  titleRow_->setSpacing(8);
  auto* pic = new QLabel(this);
  pic->setPixmap(iconPixmap(icon, s.primary, 20));
  auto* t = new QLabel(title, this);
  t->setObjectName("sectionTitle");
  t->setFont(AppText::titleMedium());
  titleRow_->addWidget(pic);
  titleRow_->addWidget(t, 1);
  col->addLayout(titleRow_);
  below_ = new QWidget(this);
  below_->setObjectName("sectionActionsBelow");
  new FlowLayout(below_, 8, 8);
  below_->setVisible(false);
  col->addWidget(below_);
  for (QWidget* a : actions_) {
    a->setParent(this);
    titleRow_->addWidget(a);
  }
  body_ = new QVBoxLayout();
  body_->setSpacing(4);
  col->addLayout(body_);
}

void SectionCard::showEvent(QShowEvent* e) {
  QFrame::showEvent(e);
  place();
}

void SectionCard::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  place();
}

// Moves the actions only when the compact state changes, since resize events come often and moving
// widgets triggers new layouts. placed_ lets the first call through, as compact_ starts out false
// without having been measured.
void SectionCard::place() {
  bool compact = isCompactWidth(this);
  if (placed_ && compact == compact_) return;
  placed_ = true;
  compact_ = compact;
  for (QWidget* a : actions_) {
    // An action sits in one of the two layouts, and removing it from the other does nothing, so
    // there is no need to know which. Taking them in the order of actions_ keeps their order in
    // the new row.
    titleRow_->removeWidget(a);
    below_->layout()->removeWidget(a);
    if (compact)
      below_->layout()->addWidget(a);
    else
      titleRow_->addWidget(a);
    a->show();
  }
  below_->setVisible(compact && !actions_.empty());
}

// The label column has a fixed width, so the values of rows stacked on a page line up. A trailing
// widget, if given, becomes a child of the row. The text in value() has been through breakableText
// and need not equal the string passed in.
KeyValueRow::KeyValueRow(const QString& label, const QString& value, bool monospace,
                         QWidget* trailing, QWidget* parent)
    : QWidget(parent) {
  setObjectName("keyValueRow");
  setProperty("label", label);
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 2, 0, 2);
  h->setSpacing(8);
  auto* l = new QLabel(label, this);
  l->setFixedWidth(130);
  l->setFont(AppText::bodySmall());
  l->setProperty("role", "muted");
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // URIs and connection strings are long unbroken runs: given break
  // opportunities, they wrap on a narrow window instead of widening the page.
  value_ = new QLabel(breakableText(value), this);
  value_->setObjectName("keyValue");
  value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  value_->setWordWrap(true);
  // Plain text keeps a value that looks like markup from being interpreted; it is shown character
  // by character.
  value_->setTextFormat(Qt::PlainText);
  value_->setFont(monospace ? AppText::mono(13) : AppText::base(14));
  h->addWidget(l);
  h->addWidget(value_, 1);
  if (trailing) {
    trailing->setParent(this);
    h->addWidget(trailing);
  }
}

QString databaseFailureText(const ApiError& e) {
  return QString::fromStdString(e.isApi() ? e.error : e.toString());
}

QLabel* databaseNote(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  l->setFont(AppText::bodySmall());
  l->setProperty("role", "muted");
  return l;
}

QToolButton* databaseToolIcon(Icon icon, const QString& tip, QWidget* parent, int size) {
  auto* b = new QToolButton(parent);
  b->setIcon(makeIcon(icon, AppTheme::scheme().onSurfaceVariant, size));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  return b;
}

}  // namespace vl::app
