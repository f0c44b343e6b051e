/*
 * Draws chips by hand on top of QAbstractButton and arranges them in rows that keep a selection by
 * key. A row's list of selected keys is the truth, and the checked state of its chips is derived
 * from it after each change. Options and chips are parallel lists, so an index found in one is
 * used in the other. Callbacks fire from a chip's click only; selections set by code update the
 * chips silently.
 */
#include "app/widgets/chips.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/widgets/flow_layout.h"
#include "app/widgets/literal_text.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {
constexpr int kIconSize = 18;
}

Chip::Chip(const QString& text, bool checkable, QWidget* parent) : QAbstractButton(parent) {
  // As written: a lone "&" ("Cache & key-value") would be a keyboard mnemonic.
  setText(literal(text));
  setCheckable(checkable);
  setCursor(Qt::PointingHandCursor);
  setFont(AppText::base(14, 500));
  // text() now holds the form made by literal(), so the accessible name is set from the original.
  // Measuring and painting go through drawnText() for the same reason.
  setAccessibleName(text);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Chip::setLeadingIcon(std::optional<Icon> icon) {
  icon_ = icon;
  // An icon changes the width, so the layout has to ask for sizeHint() again; a repaint alone
  // would leave the old size.
  updateGeometry();
  update();
}

void Chip::setCompact(bool compact) {
  compact_ = compact;
  setFont(compact ? AppText::base(12, 500) : AppText::base(14, 500));
  updateGeometry();
  update();
}

void Chip::setForeground(std::optional<QColor> color) {
  foreground_ = color;
  update();
}

// These paddings and icon sizes are repeated in paintEvent() and must change together with it. For
// a label 50 px wide with an icon, the normal chip is 24 + 50 + 18 + 6 = 98 by 32, the compact one
// 16 + 50 + 14 + 6 = 86 by 24.
QSize Chip::sizeHint() const {
  const QFontMetrics fm(font());
  const int pad = compact_ ? 8 : 12;
  int w = pad * 2 + fm.horizontalAdvance(drawnText(text()));
  if (icon_) w += (compact_ ? 14 : kIconSize) + 6;
  return QSize(w, compact_ ? 24 : 32);
}

void Chip::enterEvent(QEnterEvent*) {
  hover_ = true;
  update();
}

void Chip::leaveEvent(QEvent*) {
  hover_ = false;
  update();
}

void Chip::paintEvent(QPaintEvent*) {
  const ColorScheme& s = AppTheme::scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool on = isCheckable() && isChecked();
  // Half a pixel in on each side, so the 1 px outline falls on whole pixels and is not cut off at
  // the widget's edge.
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor bg = on ? s.primaryContainer : s.surfaceContainerLow;
  if (hover_ && isEnabled()) bg = bg.lighter(115);
  p.setPen(QPen(on ? s.primaryContainer : s.outlineVariant, 1));
  p.setBrush(bg);
  p.drawRoundedRect(r, 8, 8);
  QColor fg = foreground_.value_or(on ? s.onPrimaryContainer : s.onSurfaceVariant);
  // Comes after the fixed colour on purpose: a disabled chip is greyed even if setForeground()
  // gave it a colour.
  if (!isEnabled()) fg = withAlpha(s.onSurface, 0.38);
  const int pad = compact_ ? 8 : 12;
  int x = pad;
  if (icon_) {
    const int size = compact_ ? 14 : kIconSize;
    p.drawPixmap(x, (height() - size) / 2,
                 iconPixmap(*icon_, fg, size, false, devicePixelRatioF()));
    x += size + 6;
  }
  p.setPen(fg);
  p.setFont(font());
  p.drawText(QRect(x, 0, width() - x - pad + 1, height()), Qt::AlignVCenter | Qt::AlignLeft,
             drawnText(text()));
  if (hasFocus()) {
    p.setPen(QPen(s.primary, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 7, 7);
  }
}

ChipRow::ChipRow(QWidget* parent, bool multi)
    : QWidget(parent), flow_(new FlowLayout(this)), multi_(multi) {}

// Replaces the chips but keeps the selection where its key still exists, and calls no callback.
// New chips take over the row's compact state, so setCompact() may be called before or after.
void ChipRow::setOptions(const std::vector<ChipOption>& options) {
  flow_->clear();
  chips_.clear();
  options_ = options;
  for (const ChipOption& o : options_) {
    auto* c = new Chip(o.label, true, this);
    c->setObjectName("chip:" + o.key);
    c->setLeadingIcon(o.icon);
    c->setCompact(compact_);
    QObject::connect(c, &QAbstractButton::clicked, this, [this, key = o.key] {
      // A checkable button has already flipped itself when clicked() arrives. The selection is
      // therefore worked out from selected_, not from the chip's state.
      if (multi_) {
        auto it = std::find(selected_.begin(), selected_.end(), key);
        if (it == selected_.end())
          selected_.push_back(key);
        else
          selected_.erase(it);
        sync();
        if (onChanged) onChanged(selectedKeys());
      } else {
        selected_ = {key};
        // Undoes Qt's own toggle: a tap on the selected chip "a" unchecks it, selected_ is {"a"}
        // again, and sync() checks it again. onSelected is still called.
        sync();
        if (onSelected) onSelected(key);
      }
    });
    flow_->addWidget(c);
    chips_.push_back(c);
  }
  // Keep only selections that still have a chip.
  std::erase_if(selected_, [this](const QString& k) { return chip(k) == nullptr; });
  sync();
}

void ChipRow::setSelected(const std::optional<QString>& key) {
  selected_.clear();
  if (key) selected_.push_back(*key);
  sync();
}

// Keys without a chip are held until the next setOptions(), which drops those that still have
// none. selectedKeys() leaves them out meanwhile.
void ChipRow::setSelectedKeys(const std::vector<QString>& keys) {
  selected_ = keys;
  sync();
}

std::optional<QString> ChipRow::selected() const {
  if (selected_.empty()) return std::nullopt;
  return selected_.front();
}

// Walks the options, not the taps: choosing "c" and then "a" from a, b, c returns a, c.
std::vector<QString> ChipRow::selectedKeys() const {
  std::vector<QString> out;
  for (const ChipOption& o : options_)
    if (std::find(selected_.begin(), selected_.end(), o.key) != selected_.end())
      out.push_back(o.key);
  return out;
}

void ChipRow::setCompact(bool compact) {
  compact_ = compact;
  for (Chip* c : chips_) c->setCompact(compact);
}

Chip* ChipRow::chip(const QString& key) const {
  for (size_t i = 0; i < options_.size(); ++i)
    if (options_[i].key == key) return chips_[i];
  return nullptr;
}

// Relies on chips_ having one entry per option, in the same order. setChecked() does not emit
// clicked(), so this cannot set off the callbacks.
void ChipRow::sync() {
  for (size_t i = 0; i < options_.size(); ++i) {
    bool on = std::find(selected_.begin(), selected_.end(), options_[i].key) != selected_.end();
    chips_[i]->setChecked(on);
  }
}

std::vector<ChipOption> serverChipOptions(
    const std::vector<std::pair<std::string, std::string>>& names) {
  // The first entry is not a server, so server i of `names` stands at index i + 1.
  std::vector<ChipOption> options = {{"", "All servers", std::nullopt}};
  for (const auto& [id, name] : names)
    options.push_back({QString::fromStdString(id), QString::fromStdString(name), std::nullopt});
  return options;
}

}  // namespace vl::app
