/*
 * Draws the container list as table rows and as cards, along with the table's header, and answers
 * their tooltips. Both delegates read rows, ticks and busy marks from the ContainerListModel
 * behind the index. Button positions come from static rectangle functions used for painting,
 * tooltips and the screen's click handling alike, so moving a button in one place moves it in all.
 * A card's height is settled in sizeHint before paint fills it, and both split the server and port
 * line with serverPortLines; their line heights and text must stay in step.
 */
#include "app/core/qstring_text.h"
#include "app/features/containers/container_list_delegates.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCursor>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QToolTip>
#include <algorithm>

#include "app/widgets/data_table.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

const QString kDash = QString(QChar(0x2014));
// Joins the server's name to its ports. serverPortLines searches for this exact string to find
// where the name ends.
const QString kDot = QString("  ") + QChar(0x00B7) + "  ";
constexpr uint32_t kLinkBlue = 0xFF6AA8F0;
constexpr uint32_t kOnFilled = 0xFF03211D;
constexpr int kHeaderHeight = 44;

// The switch has no default, so a compiler can warn when an action is added without an icon. The
// return after it covers a value outside the enum.
Icon actionIcon(ContainerRowAction a) {
  switch (a) {
    case ContainerRowAction::details:
      return Icon::info;
    case ContainerRowAction::logs:
      return Icon::file;
    case ContainerRowAction::terminal:
      return Icon::terminal;
    case ContainerRowAction::start:
      return Icon::play;
    case ContainerRowAction::stop:
      return Icon::stop;
    case ContainerRowAction::pause:
      return Icon::pause;
    case ContainerRowAction::resume:
      return Icon::playCircle;
    case ContainerRowAction::restart:
      return Icon::refresh;
    case ContainerRowAction::remove:
      return Icon::trash;
  }
  return Icon::info;
}

// Draws an 18-pixel check box in the middle of the cell with the application's style and palette.
// A mixed state, as for a partly ticked group, maps to the style's "no change" look.
void paintTick(QPainter* p, const QRect& cell, TickState state, const QWidget* widget) {
  QStyleOptionButton opt;
  opt.rect = QRect(cell.center().x() - 9, cell.center().y() - 9, 18, 18);
  opt.state = QStyle::State_Enabled;
  opt.state |= state == TickState::on      ? QStyle::State_On
               : state == TickState::mixed ? QStyle::State_NoChange
                                           : QStyle::State_Off;
  opt.palette = QApplication::palette();
  QApplication::style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &opt, p, widget);
}

// A 34-pixel action button: filled, outlined in its colour, or greyed out.
void paintActionButton(QPainter* p, const QRect& r, Icon icon, QColor color, bool filled,
                       bool enabled, bool hovered) {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  QColor fg = color;
  // The order of these tests matters: a disabled button is greyed and gets no background, even if
  // it is also filled or under the mouse; a filled one shows no hover tint.
  if (!enabled) {
    fg = withAlpha(QColor::fromRgba(kMutedColor), 0.5);
  } else if (filled) {
    p->setPen(Qt::NoPen);
    p->setBrush(color);
    p->drawRoundedRect(r, 6, 6);
    fg = QColor::fromRgba(kOnFilled);
  } else if (hovered) {
    p->setPen(Qt::NoPen);
    p->setBrush(withAlpha(color, 0.14));
    p->drawRoundedRect(r, 6, 6);
  }
  // Centres a 20-pixel icon. In a 34-pixel button starting at 0 the integer centre is 16, so the
  // icon starts at 7 and leaves 7 pixels on each side.
  QRect ir(r.center().x() - 9, r.center().y() - 9, 20, 20);
  p->drawPixmap(ir, iconPixmap(icon, fg, 20));
  p->restore();
}

void drawElided(QPainter* p, const QRect& r, const QString& text, const QFont& f, QColor c,
                int flags = Qt::AlignVCenter | Qt::AlignLeft) {
  p->setFont(f);
  p->setPen(c);
  QFontMetrics fm(f);
  // The width is held at zero or more, because a narrow column can make the rectangles computed by
  // callers negative.
  p->drawText(r, flags, fm.elidedText(text, Qt::ElideRight, std::max(0, r.width())));
}

// Container names are cut in the middle: the rows of one deployment share
// their start, and the service suffix ("-db", "-web-2") tells them apart.
void drawName(QPainter* p, const QRect& r, const QString& text, const QFont& f, QColor c) {
  p->setFont(f);
  p->setPen(c);
  QFontMetrics fm(f);
  p->drawText(r, Qt::AlignVCenter | Qt::AlignLeft,
              fm.elidedText(text, Qt::ElideMiddle, std::max(0, r.width())));
}

}  // namespace

// "start" has no line of its own: it and any unknown word get the play icon.
Icon containerActionWordIcon(const std::string& word) {
  if (word == "stop") return Icon::stop;
  if (word == "resume") return Icon::playCircle;
  if (word == "restart") return Icon::refresh;
  if (word == "pause") return Icon::pause;
  if (word == "remove") return Icon::trash;
  return Icon::play;
}

// ---- table delegate

QRect ContainerTableDelegate::slotRect(const QRect& cell, int slot) {
  // Buttons are 34 pixels wide in steps of 36. In a cell starting at 0, slots 0 to 3 begin at 8,
  // 44, 80 and 116. Slot 4 gets 7 pixels more and begins at 159, which leaves room for the
  // dividing line before it.
  int x = cell.left() + 8 + std::min(slot, 4) * 36 + (slot >= 4 ? 7 : 0);
  return QRect(x, cell.center().y() - 17, 34, 34);
}

// Returns the slot under the point, or -1 for a gap: with the cell at 0, slot 0 covers 8 to 41 and
// slot 1 starts at 44, so x = 42 hits nothing. A read-only row has just the first two slots.
int ContainerTableDelegate::slotAt(const QRect& cell, QPoint pos, bool readOnly) {
  for (int s = 0; s < (readOnly ? 2 : 5); ++s)
    if (slotRect(cell, s).contains(pos)) return s;
  return -1;
}

// Paints one cell in layers: the selection or hover tint, the group tint, the line below, then the
// column's content. The painter is shared between cells, so every early return must restore it
// first.
void ContainerTableDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                                   const QModelIndex& i) const {
  const ColorScheme& s = AppTheme::scheme();
  // An unchecked cast: the view has to use the ContainerListModel directly, as a proxy model in
  // between would break it.
  auto* m = static_cast<const ContainerListModel*>(i.model());
  int row = i.row();
  QRect r = o.rect;
  bool hovered = o.state & QStyle::State_MouseOver;
  p->save();
  if (m->selected(row))
    p->fillRect(r, withAlpha(s.primaryContainer, 0.45));
  else if (hovered)
    p->fillRect(r, withAlpha(s.onSurface, 0.04));
  if (m->isGroup(row)) p->fillRect(r, withAlpha(s.surfaceContainerLow, 0.6));
  p->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), s.outlineVariant);  // between entries

  if (i.column() == ContainerListModel::Select) {
    if (!m->readOnly()) paintTick(p, r, m->tick(row), o.widget);
    p->restore();
    return;
  }
  if (const ContainerGroup* g = m->groupAt(row)) {
    if (i.column() == ContainerListModel::Name) {
      bool expanded = !m->collapsed(g->name);
      QRect ir(r.left(), r.center().y() - 10, 20, 20);
      p->drawPixmap(ir, iconPixmap(expanded ? Icon::chevronDown : Icon::chevronRight,
                                   s.onSurfaceVariant, 20));
      QString count = QString::number(g->members.size());
      QFontMetrics cm(AppText::bodySmall());
      int countW = cm.horizontalAdvance(count) + 4;
      QFont tf = AppText::titleSmall();
      QFontMetrics tm(tf);
      // The name takes what it needs, up to what is left beside the arrow, the gap and the count.
      // With a 300-pixel cell and a count of 11 pixels that limit is 300 - 24 - 8 - 11 - 12 = 245.
      int nameW = std::min(tm.horizontalAdvance(qs(g->name)) + 4, r.width() - 24 - 8 - countW - 12);
      QRect nr(r.left() + 24, r.top(), std::max(0, nameW), r.height());
      drawElided(p, nr, qs(g->name), tf, s.onSurface);
      // QRect::right() is the last pixel inside, so adding 9 leaves a gap of 8.
      drawElided(p, QRect(nr.right() + 9, r.top(), countW, r.height()), count, AppText::bodySmall(),
                 s.onSurfaceVariant);
    } else if (i.column() == ContainerListModel::Status) {
      paintCellPill(p, r.adjusted(-8, 0, 0, 0), m->groupStatus(row));
    } else if (i.column() == ContainerListModel::Actions) {
      // Group rows have no buttons but repeat the column's left line, so that it runs unbroken
      // down the table.
      p->fillRect(QRect(r.left(), r.top(), 1, r.height()), s.outlineVariant);
    }
    p->restore();
    return;
  }
  const FleetContainer* c = m->containerAt(row);
  const ContainerDisplayView* v = m->viewAt(row);
  if (!c) {
    p->restore();
    return;
  }
  // Leaves 12 pixels free on the right so that neighbouring columns do not touch.
  QRect cell = r.adjusted(0, 0, -12, 0);
  switch (i.column()) {
    case ContainerListModel::Name: {
      // The indent of 24 lines a member up with its group's name, which starts 24 pixels in, after
      // the arrow.
      QRect nr = cell.adjusted(m->indented(row) ? 24 : 0, 0, 0, 0);
      // With a detail the two lines are placed around the cell's middle, the name ending at the
      // centre and the detail starting one pixel below; without one the name is centred alone.
      if (v->detail) {
        drawName(p, QRect(nr.left(), nr.center().y() - 19, nr.width(), 20), qs(c->info.name),
                 AppText::titleSmall(), s.onSurface);
        drawElided(p, QRect(nr.left(), nr.center().y() + 1, nr.width(), 18), qs(*v->detail),
                   AppText::bodySmall(), s.onSurfaceVariant);
      } else {
        drawName(p, nr, qs(c->info.name), AppText::titleSmall(), s.onSurface);
      }
      break;
    }
    case ContainerListModel::Status:
      paintCellPill(p, r.adjusted(-8, 0, 0, 0), v->status);
      break;
    case ContainerListModel::Image:
    case ContainerListModel::Server:
      drawElided(p, cell, i.data().toString(), AppText::base(14), s.onSurface);
      break;
    case ContainerListModel::Ports: {
      // No port gives a dash and a single port is centred. More than one shows the first with the
      // number of the others below, so three ports read "+2 more".
      if (c->info.ports.empty()) {
        drawElided(p, cell, kDash, AppText::bodySmall(), s.onSurfaceVariant);
        break;
      }
      QString first = qs(containerPortCellText(c->info.ports[0]));
      if (c->info.ports.size() == 1) {
        drawElided(p, cell, first, AppText::mono(12), s.onSurface);
        break;
      }
      drawElided(p, QRect(cell.left(), cell.center().y() - 18, cell.width(), 18), first,
                 AppText::mono(12), s.onSurface);
      QFont more = AppText::bodySmall();
      more.setUnderline(true);
      drawElided(p, QRect(cell.left(), cell.center().y() + 1, cell.width(), 16),
                 "+" + QString::number(c->info.ports.size() - 1) + " more", more,
                 QColor::fromRgba(kLinkBlue));
      break;
    }
    case ContainerListModel::Id:
      drawElided(p, r, i.data().toString(), AppText::mono(12), AppText::monoColor());
      break;
    case ContainerListModel::Actions: {
      p->fillRect(QRect(r.left(), r.top(), 1, r.height()), s.outlineVariant);
      auto buttons = rowButtons(c->info.state, v->live, m->readOnly());
      // While its action runs the row offers none: a second press would send it twice.
      if (m->busy(i.row()))
        for (RowButton& b : buttons) b.enabled = false;
      // The style option tells that the cell is hovered but not where, so the cursor is mapped
      // into the viewport to find the one button under it.
      QPoint mouse(-1, -1);
      if (auto* view = qobject_cast<const QAbstractItemView*>(o.widget))
        mouse = view->viewport()->mapFromGlobal(QCursor::pos());
      auto paintSlot = [&](int slot, const RowButton& b) {
        QRect br = slotRect(r, slot);
        // A colour of 0 stands for none and falls back to the theme's.
        QColor color = b.color ? QColor::fromRgba(b.color) : s.onSurfaceVariant;
        paintActionButton(p, br, actionIcon(b.action), color, b.filled, b.enabled,
                          hovered && br.contains(mouse));
      };
      if (m->readOnly()) {
        for (int k = 0; k < 2; ++k) paintSlot(k, buttons[static_cast<size_t>(k)]);
        break;
      }
      for (int k = 0; k < 3; ++k) paintSlot(k, buttons[static_cast<size_t>(k)]);
      QRect more = slotRect(r, 3);
      p->drawPixmap(QRect(more.center().x() - 9, more.center().y() - 9, 20, 20),
                    iconPixmap(Icon::moreVert, s.onSurfaceVariant, 20));
      // With the cell at 0 the menu slot ends at 149 and slot 4 starts at 159; the line at 154
      // falls in the middle of the gap.
      p->fillRect(QRect(more.right() + 5, r.center().y() - 10, 1, 20), s.outlineVariant);
      paintSlot(4, buttons[3]);
      break;
    }
    default:
      break;
  }
  p->restore();
}

// Finds the slot from the same rectangle that paint gets and shows that button's tooltip, also
// when the button is disabled. Gaps show none, and the other columns are left to the base class.
bool ContainerTableDelegate::helpEvent(QHelpEvent* e, QAbstractItemView* view,
                                       const QStyleOptionViewItem& o, const QModelIndex& i) {
  auto* m = static_cast<const ContainerListModel*>(i.model());
  if (i.column() == ContainerListModel::Actions && m->containerAt(i.row())) {
    const FleetContainer* c = m->containerAt(i.row());
    int slot = slotAt(o.rect, e->pos(), m->readOnly());
    if (slot < 0) return false;
    auto buttons = rowButtons(c->info.state, m->viewAt(i.row())->live, m->readOnly());
    QString tip = slot == 3   ? "More actions"
                  : slot == 4 ? qs(buttons[3].tooltip)
                              : qs(buttons[static_cast<size_t>(slot)].tooltip);
    QToolTip::showText(e->globalPos(), tip, view);
    return true;
  }
  return QStyledItemDelegate::helpEvent(e, view, o, i);
}

// ---- card delegate

QRect ContainerCardDelegate::cardRect(const QRect& item) {
  // The item includes the space around the card: 4 pixels above and below make 8 between
  // neighbouring cards.
  return item.adjusted(16, 4, -16, -4);
}

QRect ContainerCardDelegate::quickRect(const QRect& item) {
  QRect c = cardRect(item);
  // Counted from the card's right edge: 12 of padding, 72 for two buttons of 36 and 4 between
  // them. If the edge is at 383, this button covers 295 to 330 and the menu button 335 to 370.
  return QRect(c.right() - 12 - 72 - 4, c.center().y() - 18, 36, 36);
}

QRect ContainerCardDelegate::menuRect(const QRect& item) {
  QRect c = cardRect(item);
  return QRect(c.right() - 12 - 36, c.center().y() - 18, 36, 36);
}

// Splits the server and port text into at most two lines, breaking at the last separator whose
// left part still fits. If "host  ·  A, B, C" fits up to B, the lines are "host  ·  A, B" and "C".
QStringList ContainerCardDelegate::serverPortLines(const QString& line, const QFontMetrics& fm,
                                                   int width) {
  if (fm.horizontalAdvance(line) <= width) return {line};
  int cut = -1, next = -1;
  // Both kinds of separator are tried over the whole text, and the later cut wins. The loop ends
  // when indexOf gives -1.
  for (const QString& sep : {kDot, QString(", ")})
    for (int at = line.indexOf(sep); at > 0; at = line.indexOf(sep, at + 1))
      if (at > cut && fm.horizontalAdvance(line.left(at)) <= width) {
        cut = at;
        // The second line starts after the separator, so the break swallows it.
        next = at + static_cast<int>(sep.size());
      }
  if (cut < 0) {
    // Even the server's name is too wide: it is cut, the ports go below.
    cut = static_cast<int>(line.indexOf(kDot));
    // Without a dot there are no ports to move down, so the text stays on one shortened line.
    if (cut < 0) return {fm.elidedText(line, Qt::ElideRight, width)};
    next = cut + static_cast<int>(kDot.size());
  }
  return {fm.elidedText(line.left(cut), Qt::ElideRight, width),
          fm.elidedText(line.mid(next), Qt::ElideRight, width)};
}

QSize ContainerCardDelegate::sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const {
  auto* m = static_cast<const ContainerListModel*>(i.model());
  if (m->isGroup(i.row())) return {o.rect.width(), 56};
  const ContainerDisplayView* v = m->viewAt(i.row());
  // The fixed part is 94: 8 for the item's margins, 12 above, 24 for the name, 20 for the image,
  // 18 for the server line and 12 below. With a detail and a second port line it grows to 94 + 18
  // + 17 = 129.
  int h = 8 + 12 + 24 + 20 + 18 + 12;
  if (v && v->detail) h += 18;
  // Server and ports wrap onto a second line when they do not fit beside the buttons.
  if (const FleetContainer* c = m->containerAt(i.row())) {
    auto* view = qobject_cast<const QAbstractItemView*>(parent());
    // The width is read from the view, the delegate's parent; without one 300 is assumed. At 400
    // pixels this gives 248, while paint has 255 beside the buttons and more without them. Staying
    // below paint's width matters: the other way round a second line could be drawn with no height
    // kept for it.
    int width = view ? view->viewport()->width() - 32 - 24 - 96 : 300;
    std::string ports = containerPortsLine(c->info.ports);
    // Must build the same text as paint does. A dash from containerPortsLine means there are no
    // ports, and then the server's name stands alone.
    QString line = qs(c->serverName) + (ports == "\u2014" ? QString() : kDot + qs(ports));
    if (serverPortLines(line, QFontMetrics(AppText::mono(12)), width).size() > 1) h += 17;
  }
  return {o.rect.width(), h};
}

// Paints a group heading or a card. The space for text is narrowed first, by the tick on the left
// and the icons on the right; then y moves down line by line, skipping the detail when there is
// none.
void ContainerCardDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                                  const QModelIndex& i) const {
  const ColorScheme& s = AppTheme::scheme();
  auto* m = static_cast<const ContainerListModel*>(i.model());
  int row = i.row();
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (const ContainerGroup* g = m->groupAt(row)) {
    QRect r = o.rect.adjusted(16, 0, -16, 0);
    bool expanded = !m->collapsed(g->name);
    p->drawPixmap(
        QRect(r.left(), r.center().y() - 10, 20, 20),
        iconPixmap(expanded ? Icon::chevronDown : Icon::chevronRight, s.onSurfaceVariant, 20));
    drawElided(p, QRect(r.left() + 28, r.top() + 8, r.width() - 28, 20), qs(g->name),
               AppText::titleSmall(), s.onSurface);
    drawElided(p, QRect(r.left() + 28, r.top() + 28, r.width() - 28, 18),
               QString::number(g->members.size()) + " container(s)", AppText::bodySmall(),
               s.onSurfaceVariant);
    p->restore();
    return;
  }
  const FleetContainer* c = m->containerAt(row);
  const ContainerDisplayView* v = m->viewAt(row);
  if (!c) {
    p->restore();
    return;
  }
  bool sel = m->selected(row);
  QRect card = cardRect(o.rect);
  p->setPen(QPen(s.outlineVariant, 1));
  p->setBrush(sel ? s.primaryContainer : s.surfaceContainer);
  // The half-pixel inset puts the 1-pixel outline on whole pixels; with antialiasing it would
  // otherwise blur over two.
  p->drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);

  int left = card.left() + 16;
  if (m->selectionMode()) {
    paintTick(p, QRect(card.left() + 12, card.top(), 24, card.height()),
              sel ? TickState::on : TickState::off, o.widget);
    left += 32;
  }
  int right = card.right() - 12;
  // Buttons need a live server and a user who may act, and give way to the tick in selection mode.
  // A disconnected card shows the broken-link icon instead, and its text ends 30 pixels earlier.
  bool actions = !m->selectionMode() && !m->readOnly() && v->live;
  if (!m->selectionMode() && !v->live) {
    p->drawPixmap(QRect(right - 22, card.center().y() - 11, 22, 22),
                  iconPixmap(Icon::linkOff, QColor::fromRgba(kNeutralColor), 22));
    right -= 30;
  } else if (actions) {
    auto [word, label] = cardQuickAction(c->info.state);
    QRect qr = quickRect(o.rect), mr = menuRect(o.rect);
    // A running action greys both icons but leaves them in place, so the text beside them does not
    // jump.
    const bool busy = m->busy(row);
    QColor off = QColor::fromRgba(0xFF737D88);
    off.setAlphaF(0.5f);
    p->drawPixmap(QRect(qr.center().x() - 11, qr.center().y() - 11, 22, 22),
                  iconPixmap(containerActionWordIcon(word), busy ? off : s.primary, 22));
    p->drawPixmap(QRect(mr.center().x() - 11, mr.center().y() - 11, 22, 22),
                  iconPixmap(Icon::moreVert, busy ? off : s.onSurfaceVariant, 22));
    right = qr.left() - 8;
  }
  int width = right - left;
  int y = card.top() + 12;
  // Name, then its pill right after it.
  QFont tf = AppText::titleSmall();
  QFontMetrics tm(tf);
  // The pill's width is set aside before the name's: the label plus 38 pixels. With 255 pixels of
  // room and a label of 45 the pill takes 83, and the name gets at most 255 - 83 - 8 = 164.
  int pillW = QFontMetrics(AppText::base(12, 600)).horizontalAdvance(qs(v->status.label)) + 38;
  // A few pixels of slack: an exact advance may still be cut by rounding.
  int nameW = std::min(tm.horizontalAdvance(qs(c->info.name)) + 4, std::max(0, width - pillW - 8));
  drawName(p, QRect(left, y, nameW, 24), qs(c->info.name), tf, s.onSurface);
  paintCellPill(p, QRect(left + nameW, y, pillW + 8, 24), v->status);
  y += 26;
  if (v->detail) {
    drawElided(p, QRect(left, y, width, 18), qs(*v->detail), AppText::bodySmall(),
               s.onSurfaceVariant);
    y += 18;
  }
  drawElided(p, QRect(left, y, width, 20), c->info.image ? qs(*c->info.image) : kDash,
             AppText::base(14), s.onSurface);
  y += 20;
  std::string ports = containerPortsLine(c->info.ports);
  QString line = qs(c->serverName) + (ports == "\u2014" ? QString() : kDot + qs(ports));
  p->setFont(AppText::mono(12));
  p->setPen(AppText::monoColor());
  const QStringList lines = serverPortLines(line, QFontMetrics(AppText::mono(12)), width);
  // Each further line sits 17 pixels lower, the amount sizeHint adds for it.
  for (int k = 0; k < lines.size(); ++k)
    p->drawText(QRect(left, y + 17 * k, width, 17), Qt::AlignLeft | Qt::AlignVCenter, lines[k]);
  p->restore();
}

// Shows no tooltip on groups or in selection mode. A lost connection is tested first and covers
// the whole card, since its buttons are not painted then; otherwise just the two buttons have one.
bool ContainerCardDelegate::helpEvent(QHelpEvent* e, QAbstractItemView* view,
                                      const QStyleOptionViewItem& o, const QModelIndex& i) {
  auto* m = static_cast<const ContainerListModel*>(i.model());
  const FleetContainer* c = m->containerAt(i.row());
  if (!c || m->selectionMode()) return false;
  const ContainerDisplayView* v = m->viewAt(i.row());
  QString tip;
  if (!v->live && cardRect(o.rect).contains(e->pos()))
    tip = "Server disconnected";
  else if (!m->readOnly() && quickRect(o.rect).contains(e->pos()))
    tip = qs(cardQuickAction(c->info.state).second);
  else if (!m->readOnly() && menuRect(o.rect).contains(e->pos()))
    tip = "More actions";
  if (tip.isEmpty()) return false;
  QToolTip::showText(e->globalPos(), tip, view);
  return true;
}

// ---- header

ContainerTableHeader::ContainerTableHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  // The sections are not clickable for Qt itself; the tick is handled in mousePressEvent. The low
  // minimum size lets narrow columns such as the tick's keep their width.
  setFixedHeight(kHeaderHeight);
  setSectionsClickable(false);
  setHighlightSections(false);
  setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setMinimumSectionSize(24);
}

// Covers the whole tick section, not just the box drawn in its middle, and follows horizontal
// scrolling because the position is asked for in viewport coordinates.
QRect ContainerTableHeader::tickRect() const {
  int x = sectionViewportPosition(ContainerListModel::Select);
  return QRect(x, 0, sectionSize(ContainerListModel::Select), height());
}

void ContainerTableHeader::paintSection(QPainter* p, const QRect& rect, int logicalIndex) const {
  const ColorScheme& s = AppTheme::scheme();
  p->save();
  p->fillRect(rect, s.surfaceContainerLow);
  if (logicalIndex == ContainerListModel::Select) {
    // The state is set from outside, by the screen after each change of the selection, which must
    // also update the viewport for it to show.
    if (showTick) paintTick(p, rect, state, this);
  } else {
    QFont f = AppText::base(12, 600);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    // The title of the actions column moves in by 8 pixels to stand above the first button, which
    // slotRect places 8 pixels into the cell.
    QRect tr = rect.adjusted(logicalIndex == ContainerListModel::Actions ? 8 : 0, 0, -12, 0);
    if (logicalIndex == ContainerListModel::Actions)
      p->fillRect(QRect(rect.left(), rect.top(), 1, rect.height()), s.outlineVariant);
    drawElided(p, tr, model()->headerData(logicalIndex, Qt::Horizontal).toString(), f,
               s.onSurfaceVariant);
  }
  p->restore();
}

void ContainerTableHeader::mousePressEvent(QMouseEvent* e) {
  // The press counts when the tick is shown, was hit and has a handler; it then goes no further.
  // Any other press is left to QHeaderView, which still needs it for its own work.
  if (showTick && tickRect().contains(e->position().toPoint()) && onTick) {
    onTick();
    return;
  }
  QHeaderView::mousePressEvent(e);
}

}  // namespace vl::app
