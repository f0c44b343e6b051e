#include "app/features/containers/container_list_screen.h"

#include <QApplication>
#include <QCursor>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyleOptionButton>
#include <QToolTip>
#include <algorithm>

#include "app/features/containers/container_openers.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

const QString kDash = QString(QChar(0x2014));
const QString kDot = QString("  ") + QChar(0x00B7) + "  ";
constexpr uint32_t kLinkBlue = 0xFF6AA8F0;
constexpr uint32_t kOnFilled = 0xFF03211D;
constexpr int kHeaderHeight = 44, kGroupHeight = 48, kRowHeight = 56;
constexpr int kSelectWidth = 48, kStatusWidth = 140, kIdWidth = 124, kActionsWidth = 212;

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

Icon wordIcon(const std::string& word) {
  if (word == "stop") return Icon::stop;
  if (word == "resume") return Icon::playCircle;
  if (word == "restart") return Icon::refresh;
  if (word == "pause") return Icon::pause;
  if (word == "remove") return Icon::trash;
  return Icon::play;
}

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
  QRect ir(r.center().x() - 9, r.center().y() - 9, 20, 20);
  p->drawPixmap(ir, iconPixmap(icon, fg, 20));
  p->restore();
}

void drawElided(QPainter* p, const QRect& r, const QString& text, const QFont& f, QColor c,
                int flags = Qt::AlignVCenter | Qt::AlignLeft) {
  p->setFont(f);
  p->setPen(c);
  QFontMetrics fm(f);
  p->drawText(r, flags, fm.elidedText(text, Qt::ElideRight, std::max(0, r.width())));
}

}  // namespace

// ---- model

void ContainerListModel::setList(std::vector<FleetContainer> list,
                                 std::vector<ContainerDisplayView> views,
                                 std::vector<ContainerGroup> groups, bool grouped) {
  list_ = std::move(list);
  views_ = std::move(views);
  groups_ = std::move(groups);
  grouped_ = grouped;
  keys_.clear();
  keys_.reserve(list_.size());
  for (const FleetContainer& c : list_) keys_.push_back(containerSelectionKey(c));
  rebuildEntries(true);
}

void ContainerListModel::setSelection(const std::set<std::string>* selected, bool selectionMode,
                                      bool readOnly) {
  selected_ = selected;
  selectionMode_ = selectionMode;
  readOnly_ = readOnly;
  if (!entries_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

void ContainerListModel::toggleCollapsed(const std::string& group) {
  if (!collapsed_.erase(group)) collapsed_.insert(group);
  rebuildEntries(false);
}

void ContainerListModel::rebuildEntries(bool keepRows) {
  std::vector<Entry> next;
  shown_ = 0;
  for (size_t g = 0; g < groups_.size(); ++g) {
    const ContainerGroup& group = groups_[g];
    shown_ += static_cast<int>(group.members.size());
    if (grouped_) next.push_back({static_cast<int>(g), -1, false});
    if (grouped_ && collapsed_.contains(group.name)) continue;
    for (size_t m : group.members) next.push_back({-1, static_cast<int>(m), grouped_});
  }
  // Same rows as before (a refresh): repaint them, keeping scroll, hover and menus.
  auto same = [&] {
    if (!keepRows || next.size() != entries_.size()) return false;
    for (size_t i = 0; i < next.size(); ++i) {
      if (next[i].group != entries_[i].group || next[i].indented != entries_[i].indented)
        return false;
      if ((next[i].container < 0) != (entries_[i].container < 0)) return false;
    }
    return true;
  };
  if (same()) {
    entries_ = std::move(next);
    if (!entries_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
    return;
  }
  beginResetModel();
  entries_ = std::move(next);
  endResetModel();
}

bool ContainerListModel::isGroup(int row) const {
  return row >= 0 && row < rowCount() && entries_[static_cast<size_t>(row)].group >= 0;
}

const FleetContainer* ContainerListModel::containerAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  int c = entries_[static_cast<size_t>(row)].container;
  return c >= 0 ? &list_[static_cast<size_t>(c)] : nullptr;
}

const ContainerDisplayView* ContainerListModel::viewAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  int c = entries_[static_cast<size_t>(row)].container;
  return c >= 0 ? &views_[static_cast<size_t>(c)] : nullptr;
}

const ContainerGroup* ContainerListModel::groupAt(int row) const {
  if (!isGroup(row)) return nullptr;
  return &groups_[static_cast<size_t>(entries_[static_cast<size_t>(row)].group)];
}

bool ContainerListModel::indented(int row) const {
  return row >= 0 && row < rowCount() && entries_[static_cast<size_t>(row)].indented;
}

std::vector<std::string> ContainerListModel::groupKeys(int row) const {
  std::vector<std::string> out;
  if (const ContainerGroup* g = groupAt(row))
    for (size_t m : g->members) out.push_back(keys_[m]);
  return out;
}

std::vector<std::string> ContainerListModel::allKeys() const {
  std::vector<std::string> out;
  for (const ContainerGroup& g : groups_)
    for (size_t m : g.members) out.push_back(keys_[m]);
  return out;
}

std::vector<const FleetContainer*> ContainerListModel::groupContainersAt(int row) const {
  std::vector<const FleetContainer*> out;
  if (const ContainerGroup* g = groupAt(row))
    for (size_t m : g->members) out.push_back(&list_[m]);
  return out;
}

StatusLabel ContainerListModel::groupStatus(int row) const {
  std::vector<const ContainerDisplayView*> views;
  if (const ContainerGroup* g = groupAt(row))
    for (size_t m : g->members) views.push_back(&views_[m]);
  return containerGroupStatus(views);
}

TickState ContainerListModel::tick(int row) const {
  static const std::set<std::string> kNone;
  const std::set<std::string>& sel = selected_ ? *selected_ : kNone;
  if (isGroup(row)) return tickState(groupKeys(row), sel);
  return selected(row) ? TickState::on : TickState::off;
}

TickState ContainerListModel::allTick() const {
  static const std::set<std::string> kNone;
  return tickState(allKeys(), selected_ ? *selected_ : kNone);
}

bool ContainerListModel::selected(int row) const {
  if (!selected_ || row < 0 || row >= rowCount()) return false;
  int c = entries_[static_cast<size_t>(row)].container;
  return c >= 0 && selected_->contains(keys_[static_cast<size_t>(c)]);
}

int ContainerListModel::rowOf(const std::string& key) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].container >= 0 && keys_[static_cast<size_t>(entries_[i].container)] == key)
      return static_cast<int>(i);
  return -1;
}

QVariant ContainerListModel::data(const QModelIndex& index, int role) const {
  int row = index.row(), col = index.column();
  if (const ContainerGroup* g = groupAt(row)) {
    if (role == GroupRole) return q(g->name);
    if (role == CountRole) return static_cast<int>(g->members.size());
    if (role == Qt::CheckStateRole && col == Select && !readOnly_) {
      TickState t = tick(row);
      return t == TickState::on      ? Qt::Checked
             : t == TickState::mixed ? Qt::PartiallyChecked
                                     : Qt::Unchecked;
    }
    if (role != Qt::DisplayRole) return {};
    if (col == Name) return q(g->name);
    if (col == Status) return q(groupStatus(row).label);
    return {};
  }
  const FleetContainer* c = containerAt(row);
  if (!c) return {};
  const ContainerDisplayView* v = viewAt(row);
  if (role == KeyRole) return q(containerSelectionKey(*c));
  if (role == DetailRole) return v->detail ? q(*v->detail) : QVariant();
  if (role == Qt::CheckStateRole && col == Select && !readOnly_)
    return selected(row) ? Qt::Checked : Qt::Unchecked;
  if (role == Qt::DisplayRole) {
    switch (col) {
      case Name:
        return q(c->info.name);
      case Status:
        return q(v->status.label);
      case Image:
        return c->info.image ? q(*c->info.image) : kDash;
      case Server:
        return q(c->serverName);
      case Ports:
        return c->info.ports.empty() ? kDash : q(containerPortCellText(c->info.ports[0]));
      case Id:
        return q(containerTableId(c->info.containerId));
      default:
        return {};
    }
  }
  if (role == Qt::ToolTipRole) {
    switch (col) {
      case Name:
        return q(c->info.name);
      case Image:
        return c->info.image ? q(*c->info.image) : QVariant();
      case Server:
        return q(c->serverName);
      case Ports: {
        if (c->info.ports.size() < 2) return {};
        QStringList all;
        for (const ContainerPort& p : c->info.ports) all << q(containerPortCellText(p));
        return all.join("\n");
      }
      case Id:
        return q(c->info.containerId);
      default:
        return {};
    }
  }
  return {};
}

QVariant ContainerListModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* kHeads[] = {"",       "NAME",    "STATUS",       "IMAGE",
                                 "SERVER", "PORT(S)", "CONTAINER ID", "ACTIONS"};
  return section >= 0 && section < ColumnCount ? QString(kHeads[section]) : QVariant();
}

// ---- table delegate

QRect ContainerTableDelegate::slotRect(const QRect& cell, int slot) {
  int x = cell.left() + 8 + std::min(slot, 4) * 36 + (slot >= 4 ? 7 : 0);
  return QRect(x, cell.center().y() - 17, 34, 34);
}

int ContainerTableDelegate::slotAt(const QRect& cell, QPoint pos, bool readOnly) {
  for (int s = 0; s < (readOnly ? 2 : 5); ++s)
    if (slotRect(cell, s).contains(pos)) return s;
  return -1;
}

void ContainerTableDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                                   const QModelIndex& i) const {
  const ColorScheme& s = AppTheme::scheme();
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
      int nameW = std::min(tm.horizontalAdvance(q(g->name)) + 4, r.width() - 24 - 8 - countW - 12);
      QRect nr(r.left() + 24, r.top(), std::max(0, nameW), r.height());
      drawElided(p, nr, q(g->name), tf, s.onSurface);
      drawElided(p, QRect(nr.right() + 9, r.top(), countW, r.height()), count, AppText::bodySmall(),
                 s.onSurfaceVariant);
    } else if (i.column() == ContainerListModel::Status) {
      paintCellPill(p, r.adjusted(-8, 0, 0, 0), m->groupStatus(row));
    } else if (i.column() == ContainerListModel::Actions) {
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
  QRect cell = r.adjusted(0, 0, -12, 0);
  switch (i.column()) {
    case ContainerListModel::Name: {
      QRect nr = cell.adjusted(m->indented(row) ? 24 : 0, 0, 0, 0);
      if (v->detail) {
        drawElided(p, QRect(nr.left(), nr.center().y() - 19, nr.width(), 20), q(c->info.name),
                   AppText::titleSmall(), s.onSurface);
        drawElided(p, QRect(nr.left(), nr.center().y() + 1, nr.width(), 18), q(*v->detail),
                   AppText::bodySmall(), s.onSurfaceVariant);
      } else {
        drawElided(p, nr, q(c->info.name), AppText::titleSmall(), s.onSurface);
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
      if (c->info.ports.empty()) {
        drawElided(p, cell, kDash, AppText::bodySmall(), s.onSurfaceVariant);
        break;
      }
      QString first = q(containerPortCellText(c->info.ports[0]));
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
      QPoint mouse(-1, -1);
      if (auto* view = qobject_cast<const QAbstractItemView*>(o.widget))
        mouse = view->viewport()->mapFromGlobal(QCursor::pos());
      auto paintSlot = [&](int slot, const RowButton& b) {
        QRect br = slotRect(r, slot);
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
      p->fillRect(QRect(more.right() + 5, r.center().y() - 10, 1, 20), s.outlineVariant);
      paintSlot(4, buttons[3]);
      break;
    }
    default:
      break;
  }
  p->restore();
}

bool ContainerTableDelegate::helpEvent(QHelpEvent* e, QAbstractItemView* view,
                                       const QStyleOptionViewItem& o, const QModelIndex& i) {
  auto* m = static_cast<const ContainerListModel*>(i.model());
  if (i.column() == ContainerListModel::Actions && m->containerAt(i.row())) {
    const FleetContainer* c = m->containerAt(i.row());
    int slot = slotAt(o.rect, e->pos(), m->readOnly());
    if (slot < 0) return false;
    auto buttons = rowButtons(c->info.state, m->viewAt(i.row())->live, m->readOnly());
    QString tip = slot == 3   ? "More actions"
                  : slot == 4 ? q(buttons[3].tooltip)
                              : q(buttons[static_cast<size_t>(slot)].tooltip);
    QToolTip::showText(e->globalPos(), tip, view);
    return true;
  }
  return QStyledItemDelegate::helpEvent(e, view, o, i);
}

// ---- card delegate

QRect ContainerCardDelegate::cardRect(const QRect& item) {
  return item.adjusted(16, 4, -16, -4);
}

QRect ContainerCardDelegate::quickRect(const QRect& item) {
  QRect c = cardRect(item);
  return QRect(c.right() - 12 - 72 - 4, c.center().y() - 18, 36, 36);
}

QRect ContainerCardDelegate::menuRect(const QRect& item) {
  QRect c = cardRect(item);
  return QRect(c.right() - 12 - 36, c.center().y() - 18, 36, 36);
}

QSize ContainerCardDelegate::sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const {
  auto* m = static_cast<const ContainerListModel*>(i.model());
  if (m->isGroup(i.row())) return {o.rect.width(), 56};
  const ContainerDisplayView* v = m->viewAt(i.row());
  int h = 8 + 12 + 24 + 20 + 18 + 12;
  if (v && v->detail) h += 18;
  // Server and ports wrap onto a second line when they do not fit beside the buttons.
  if (const FleetContainer* c = m->containerAt(i.row())) {
    auto* view = qobject_cast<const QAbstractItemView*>(parent());
    int width = view ? view->viewport()->width() - 32 - 24 - 96 : 300;
    std::string ports = containerPortsLine(c->info.ports);
    QString line = q(c->serverName) + (ports == "\u2014" ? QString() : kDot + q(ports));
    if (QFontMetrics(AppText::mono(12)).horizontalAdvance(line) > width) h += 17;
  }
  return {o.rect.width(), h};
}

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
    drawElided(p, QRect(r.left() + 28, r.top() + 8, r.width() - 28, 20), q(g->name),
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
  p->drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);

  int left = card.left() + 16;
  if (m->selectionMode()) {
    paintTick(p, QRect(card.left() + 12, card.top(), 24, card.height()),
              sel ? TickState::on : TickState::off, o.widget);
    left += 32;
  }
  int right = card.right() - 12;
  bool actions = !m->selectionMode() && !m->readOnly() && v->live;
  if (!m->selectionMode() && !v->live) {
    p->drawPixmap(QRect(right - 22, card.center().y() - 11, 22, 22),
                  iconPixmap(Icon::linkOff, QColor::fromRgba(kNeutralColor), 22));
    right -= 30;
  } else if (actions) {
    auto [word, label] = cardQuickAction(c->info.state);
    QRect qr = quickRect(o.rect), mr = menuRect(o.rect);
    p->drawPixmap(QRect(qr.center().x() - 11, qr.center().y() - 11, 22, 22),
                  iconPixmap(wordIcon(word), s.primary, 22));
    p->drawPixmap(QRect(mr.center().x() - 11, mr.center().y() - 11, 22, 22),
                  iconPixmap(Icon::moreVert, s.onSurfaceVariant, 22));
    right = qr.left() - 8;
  }
  int width = right - left;
  int y = card.top() + 12;
  // Name, then its pill right after it.
  QFont tf = AppText::titleSmall();
  QFontMetrics tm(tf);
  int pillW = QFontMetrics(AppText::base(12, 600)).horizontalAdvance(q(v->status.label)) + 38;
  // A few pixels of slack: an exact advance may still be cut by rounding.
  int nameW = std::min(tm.horizontalAdvance(q(c->info.name)) + 4, std::max(0, width - pillW - 8));
  drawElided(p, QRect(left, y, nameW, 24), q(c->info.name), tf, s.onSurface);
  paintCellPill(p, QRect(left + nameW, y, pillW + 8, 24), v->status);
  y += 26;
  if (v->detail) {
    drawElided(p, QRect(left, y, width, 18), q(*v->detail), AppText::bodySmall(),
               s.onSurfaceVariant);
    y += 18;
  }
  drawElided(p, QRect(left, y, width, 20), c->info.image ? q(*c->info.image) : kDash,
             AppText::base(14), s.onSurface);
  y += 20;
  std::string ports = containerPortsLine(c->info.ports);
  QString line = q(c->serverName) + (ports == "\u2014" ? QString() : kDot + q(ports));
  p->setFont(AppText::mono(12));
  p->setPen(AppText::monoColor());
  QFontMetrics mm(AppText::mono(12));
  if (mm.horizontalAdvance(line) <= width) {
    p->drawText(QRect(left, y, width, 17), Qt::AlignLeft | Qt::AlignVCenter, line);
  } else {
    // At most two lines: wrap at the widest fitting prefix, cut the rest.
    int cut = static_cast<int>(line.size());
    while (cut > 1 && mm.horizontalAdvance(line.left(cut)) > width) --cut;
    p->drawText(QRect(left, y, width, 17), Qt::AlignLeft | Qt::AlignVCenter, line.left(cut));
    p->drawText(QRect(left, y + 17, width, 17), Qt::AlignLeft | Qt::AlignVCenter,
                mm.elidedText(line.mid(cut), Qt::ElideRight, width));
  }
  p->restore();
}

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
    tip = q(cardQuickAction(c->info.state).second);
  else if (!m->readOnly() && menuRect(o.rect).contains(e->pos()))
    tip = "More actions";
  if (tip.isEmpty()) return false;
  QToolTip::showText(e->globalPos(), tip, view);
  return true;
}

// ---- header

ContainerTableHeader::ContainerTableHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setFixedHeight(kHeaderHeight);
  setSectionsClickable(false);
  setHighlightSections(false);
  setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setMinimumSectionSize(24);
}

QRect ContainerTableHeader::tickRect() const {
  int x = sectionViewportPosition(ContainerListModel::Select);
  return QRect(x, 0, sectionSize(ContainerListModel::Select), height());
}

void ContainerTableHeader::paintSection(QPainter* p, const QRect& rect, int logicalIndex) const {
  const ColorScheme& s = AppTheme::scheme();
  p->save();
  p->fillRect(rect, s.surfaceContainerLow);
  if (logicalIndex == ContainerListModel::Select) {
    if (showTick) paintTick(p, rect, state, this);
  } else {
    QFont f = AppText::base(12, 600);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    QRect tr = rect.adjusted(logicalIndex == ContainerListModel::Actions ? 8 : 0, 0, -12, 0);
    if (logicalIndex == ContainerListModel::Actions)
      p->fillRect(QRect(rect.left(), rect.top(), 1, rect.height()), s.outlineVariant);
    drawElided(p, tr, model()->headerData(logicalIndex, Qt::Horizontal).toString(), f,
               s.onSurfaceVariant);
  }
  p->restore();
}

void ContainerTableHeader::mousePressEvent(QMouseEvent* e) {
  if (showTick && tickRect().contains(e->position().toPoint()) && onTick) {
    onTick();
    return;
  }
  QHeaderView::mousePressEvent(e);
}

// ---- screen

ContainerListScreen::ContainerListScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : Page("Containers", parent), api_(api), admin_(isAdmin), env_(std::move(env)) {
  setObjectName("containerList");
  const ColorScheme& s = AppTheme::scheme();
  refreshButton_ = addRefreshAction([this] {
    if (!selectionMode_) refresh(true);
  });
  if (admin_) {
    selectToggle_ = new QToolButton(this);
    selectToggle_->setObjectName("selectToggle");
    connect(selectToggle_, &QToolButton::clicked, this, [this] { toggleSelectionMode(); });
    addAppBarWidget(selectToggle_);
    setPrimaryAction({"Create container", Icon::add, [this] { openCreateContainer(); }});
  }

  introHolder_ = new QWidget(this);
  auto* ih = new QVBoxLayout(introHolder_);
  ih->setContentsMargins(0, 0, 0, 0);
  body()->addWidget(introHolder_);
  bannerHolder_ = new QWidget(this);
  auto* bh = new QVBoxLayout(bannerHolder_);
  bh->setContentsMargins(16, 8, 16, 0);
  bannerHolder_->hide();
  body()->addWidget(bannerHolder_);
  body()->addSpacing(12);

  search_ = new QLineEdit(this);
  search_->setObjectName("containerSearch");
  search_->setPlaceholderText("Search by container name");
  search_->addAction(makeIcon(Icon::search, s.onSurfaceVariant, 18), QLineEdit::LeadingPosition);
  clearSearch_ = search_->addAction(makeIcon(Icon::close, s.onSurfaceVariant, 18),
                                    QLineEdit::TrailingPosition);
  clearSearch_->setToolTip("Clear search");
  clearSearch_->setObjectName("clearSearch");
  clearSearch_->setVisible(false);
  connect(clearSearch_, &QAction::triggered, this, [this] { clearSearch(); });
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& t) {
    clearSearch_->setVisible(!t.isEmpty());
    renderFilters();
    debounce_->startOnce(kSearchDebounce, [this] { refresh(); });
  });
  auto* searchRow = new QHBoxLayout();
  searchRow->setContentsMargins(16, 0, 16, 0);
  searchRow->addWidget(search_);
  body()->addLayout(searchRow);
  body()->addSpacing(8);

  // Filter bar: the dropdowns and "Group by:" flow in one wrapping row; on
  // compact windows they sit behind the "Filters" toggle.
  filterHolder_ = new QWidget(this);
  auto* fh = new QVBoxLayout(filterHolder_);
  fh->setContentsMargins(16, 0, 16, 0);
  fh->setSpacing(8);
  auto* toggleRow = new QWidget(filterHolder_);
  toggleRow->setObjectName("filterToggleRow");
  auto* tr = new QHBoxLayout(toggleRow);
  tr->setContentsMargins(0, 0, 0, 0);
  filtersToggle_ = new QPushButton(makeIcon(Icon::rule, s.primary, 18), "Filters", toggleRow);
  filtersToggle_->setProperty("variant", "tonal");
  connect(filtersToggle_, &QPushButton::clicked, this, [this] {
    filtersExpanded_ = !filtersExpanded_;
    renderFilters();
  });
  tr->addWidget(filtersToggle_);
  tr->addStretch(1);
  fh->addWidget(toggleRow);
  filterBar_ = new QWidget(filterHolder_);
  auto* flow = new FlowLayout(filterBar_, 12, 8);
  flow->setContentsMargins(0, 0, 0, 0);
  auto addDropdown = [&](const QString& label,
                         std::function<void(std::optional<std::string>)> set) {
    auto* pair = new QWidget(filterBar_);
    auto* pl = new QHBoxLayout(pair);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(6);
    pl->addWidget(new QLabel(label + ":", pair));
    auto* box = new QComboBox(pair);
    box->setObjectName("filter" + label);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setMaximumWidth(260);
    pl->addWidget(box);
    flow->addWidget(pair);
    dropdowns_[label] = box;
    connect(box, &QComboBox::activated, this, [box, set](int index) {
      QVariant v = box->itemData(index);
      set(v.isValid() ? std::optional(v.toString().toStdString()) : std::nullopt);
    });
  };
  using F = ContainerListFilters;
  addDropdown("Server", [this](auto v) { setFilter(&F::serverId, v); });
  addDropdown("Status", [this](auto v) { setFilter(&F::status, v); });
  addDropdown("Image", [this](auto v) { setFilter(&F::image, v); });
  addDropdown("Owner", [this](auto v) { setFilter(&F::ownerId, v); });
  addDropdown("Environment", [this](auto v) { setFilter(&F::environment, v); });
  addDropdown("Tag", [this](auto v) { setFilter(&F::tag, v); });
  addDropdown("Group by", [this](auto v) {
    for (ContainerGroupBy g : containerGroupings())
      if (v && groupByWord(g) == *v) setGroupBy(g);
  });
  clearFilters_ =
      new QPushButton(makeIcon(Icon::filterOff, s.primary, 18), "Clear filters", filterBar_);
  clearFilters_->setObjectName("clearFilters");
  clearFilters_->setProperty("variant", "text");
  connect(clearFilters_, &QPushButton::clicked, this, [this] { clearFilters(); });
  flow->addWidget(clearFilters_);
  fh->addWidget(filterBar_);
  body()->addWidget(filterHolder_);
  body()->addSpacing(8);

  stack_ = new QStackedWidget(this);
  progress_ = progressPage(stack_);
  stack_->addWidget(progress_);
  stateHolder_ = new QWidget(stack_);
  auto* sh = new QVBoxLayout(stateHolder_);
  sh->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(stateHolder_);

  auto* area = new WidthWatcher(stack_);
  area->setObjectName("containerBody");
  auto* areaStack = new QStackedLayout(area);
  model_ = new ContainerListModel(this);
  model_->setSelection(&selectedSet_, false, !admin_);

  tableBox_ = new QFrame(area);
  tableBox_->setObjectName("containerTableBox");
  tableBox_->setStyleSheet(QString("QFrame#containerTableBox { border: 1px solid %1; "
                                   "border-radius: 10px; }")
                               .arg(cssColor(s.outlineVariant)));
  auto* tb = new QVBoxLayout(tableBox_);
  tb->setContentsMargins(1, 1, 1, 1);
  tb->setSpacing(0);
  table_ = new DataTable(tableBox_);
  header_ = new ContainerTableHeader(table_);
  table_->setHorizontalHeader(header_);
  table_->setModel(model_);
  table_->setItemDelegate(new ContainerTableDelegate(table_));
  table_->setRowHeight(kRowHeight);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->setFrameShape(QFrame::NoFrame);
  header_->setSectionResizeMode(QHeaderView::Fixed);
  header_->onTick = [this] {
    std::vector<std::string> keys = model_->allKeys();
    selectAll(keys, tickRequest(model_->allTick()));
  };
  table_->viewport()->installEventFilter(this);
  tableBox_->installEventFilter(this);
  tb->addWidget(table_, 1);
  tb->addWidget(makeDivider(tableBox_));
  footer_ = new QLabel(tableBox_);
  footer_->setObjectName("containerFooter");
  footer_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  footer_->setContentsMargins(16, 8, 16, 8);
  footer_->setStyleSheet(QString("color: %1;").arg(cssColor(s.onSurfaceVariant)));
  tb->addWidget(footer_);
  auto* tableWrap = new QWidget(area);
  auto* tw = new QVBoxLayout(tableWrap);
  tw->setContentsMargins(16, 0, 16, 12);
  tw->addWidget(tableBox_);
  areaStack->addWidget(tableWrap);

  cards_ = new QListView(area);
  cards_->setObjectName("containerCards");
  cards_->setModel(model_);
  cards_->setModelColumn(ContainerListModel::Name);
  cards_->setItemDelegate(new ContainerCardDelegate(cards_));
  cards_->setFrameShape(QFrame::NoFrame);
  cards_->setSelectionMode(QAbstractItemView::NoSelection);
  cards_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  cards_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  cards_->setMouseTracking(true);
  cards_->setStyleSheet("QListView { background: transparent; }");
  cards_->viewport()->installEventFilter(this);
  areaStack->addWidget(cards_);
  area->onResize = [this] { placeBody(); };
  stack_->addWidget(area);
  body()->addWidget(stack_, 1);

  bulkHolder_ = new QWidget(this);
  bulkHolder_->setObjectName("bulkHolder");
  auto* bul = new QVBoxLayout(bulkHolder_);
  bul->setContentsMargins(0, 0, 0, 0);
  bulkHolder_->hide();
  body()->addWidget(bulkHolder_);

  refreshTicker_ = env_.tickers();
  debounce_ = env_.tickers();
  longPress_ = env_.tickers();
  refreshTicker_->start(kRefreshPeriod, [this] {
    // Only while this list is the page shown, and never under a running bulk action.
    if (isVisible() && !bulkBusy_) refresh(true);
  });
  render();
  refresh();
  loadOptions();
}

ContainerListScreen::~ContainerListScreen() {
  if (menu_) menu_->deleteLater();
}

void ContainerListScreen::refresh(bool reloadOptions) {
  int gen = ++generation_;
  ++loads_;
  api_->listContainers(filters_.request(search_->text().toStdString()))
      .then(this, [this, gen](ApiResult<std::vector<FleetContainer>> r) {
        if (gen != generation_) return;  // only the newest load is shown
        result_ = std::move(r);
        answered_ = gen;
        renderBody();
      });
  if (reloadOptions) loadOptions();
}

void ContainerListScreen::loadOptions() {
  api_->listContainers().then(this, [this](ApiResult<std::vector<FleetContainer>> r) {
    if (r) {
      fleet_ = std::move(*r);
      options_ = ContainerFilterOptions::from(fleet_);
      renderHeader();
      renderFilters();
    }
    // The servers come after the fleet, whichever way it went.
    api_->listServers().then(this, [this](ApiResult<std::vector<Server>> servers) {
      if (!servers) return;
      servers_ = serversById(*servers);
      renderHeader();
      applyView();
    });
  });
}

std::vector<ContainerDisplayView> ContainerListScreen::viewsOf(
    const std::vector<FleetContainer>& list) const {
  Instant now = env_.now();
  std::vector<ContainerDisplayView> views;
  views.reserve(list.size());
  for (const FleetContainer& c : list) views.push_back(containerDisplayView(c, servers_, now));
  return views;
}

const FleetContainer* ContainerListScreen::visible(const std::string& key) const {
  auto it = visible_.find(key);
  return it == visible_.end() ? nullptr : &it->second;
}

void ContainerListScreen::render() {
  renderHeader();
  renderFilters();
  renderBody();
}

void ContainerListScreen::renderHeader() {
  const ColorScheme& s = AppTheme::scheme();
  title()->setText(selectionMode_ ? QString::number(selectedSet_.size()) + " selected"
                                  : QString("Containers"));
  refreshButton_->setVisible(!selectionMode_);
  if (selectToggle_) {
    selectToggle_->setToolTip(selectionMode_ ? "Cancel selection" : "Select");
    selectToggle_->setIcon(
        makeIcon(selectionMode_ ? Icon::close : Icon::checkCircle, s.onSurfaceVariant, 20));
  }
  placeActions();

  // Summary chips and the disconnected banner, over the whole fleet.
  std::vector<ContainerDisplayView> views = viewsOf(fleet_);
  ContainerSummary sum = containerSummary(views);
  std::vector<QWidget*> chips;
  summary_.clear();
  if (!fleet_.empty()) {
    auto chip = [&](int n, const char* label, std::optional<uint32_t> color, bool always) {
      if (!always && n < 1) return;
      summary_ << QString::number(n) + " " + label;
      chips.push_back(
          summaryStat(QString::number(n), label,
                      n >= 1 && color ? std::optional(QColor::fromRgba(*color)) : std::nullopt));
    };
    chip(sum.running, "running", kHealthyColor, true);
    chip(sum.attention, "need attention", kWarningColor, false);
    chip(sum.stopped, "stopped", std::nullopt, true);
    chip(sum.failed, "failed", kFailedColor, false);
    chip(sum.unknown, "unknown", std::nullopt, false);
    chip(sum.total, "total", std::nullopt, true);
  }
  if (intro_) retireWidget(intro_);
  intro_ = pageIntro(
      "Every container across your servers. Search and filter, or select several to act on them "
      "together.",
      chips, nullptr, introHolder_);
  addShown(static_cast<QBoxLayout*>(introHolder_->layout()), intro_);

  QString title = sum.unknown > 0 ? q(disconnectedBannerTitle(sum.unknown)) : QString();
  if (title != bannerTitle_) {
    bannerTitle_ = title;
    if (banner_) retireWidget(banner_);
    banner_ = nullptr;
    if (!title.isEmpty()) {
      banner_ = new NoticeBanner(StatusTone::warning, Icon::linkOff, title,
                                 "Their status is from the server's last report and may be out "
                                 "of date. Actions are unavailable until its agent reconnects.",
                                 {}, {}, bannerHolder_);
      addShown(static_cast<QBoxLayout*>(bannerHolder_->layout()), banner_);
    }
    bannerHolder_->setVisible(!title.isEmpty());
  }
}

void ContainerListScreen::renderFilters() {
  auto fill = [](QComboBox* box, const OptionList& options, const std::optional<std::string>& cur,
                 bool withAll) {
    if (box->view()->isVisible()) return;  // never under an open popup
    QSignalBlocker block(box);
    box->clear();
    if (withAll) box->addItem("All");
    bool found = false;
    QFontMetrics fm(box->font());
    for (const auto& [key, label] : options) {
      box->addItem(fm.elidedText(q(label), Qt::ElideRight, 220), q(key));
      if (cur && *cur == key) found = true;
    }
    // A choice no longer offered stays visible as itself.
    if (cur && !found) box->addItem(q(*cur), q(*cur));
    int at = cur ? box->findData(q(*cur)) : 0;
    box->setCurrentIndex(std::max(0, at));
  };
  auto same = [](const std::vector<std::string>& v) {
    OptionList out;
    for (const std::string& s : v) out.emplace_back(s, s);
    return out;
  };
  fill(dropdowns_["Server"], options_.servers, filters_.serverId, true);
  fill(dropdowns_["Status"], same(options_.statuses), filters_.status, true);
  fill(dropdowns_["Image"], same(options_.images), filters_.image, true);
  fill(dropdowns_["Owner"], options_.owners, filters_.ownerId, true);
  fill(dropdowns_["Environment"], same(options_.environments), filters_.environment, true);
  fill(dropdowns_["Tag"], same(options_.tags), filters_.tag, true);
  OptionList groupings;
  for (ContainerGroupBy g : containerGroupings())
    groupings.emplace_back(groupByWord(g), groupByLabel(g));
  fill(dropdowns_["Group by"], groupings, groupByWord(groupBy_), false);
  auto showPair = [this](const QString& label, bool on) {
    dropdowns_[label]->parentWidget()->setVisible(on);
  };
  showPair("Image", !options_.images.empty() || filters_.image);
  showPair("Owner", !options_.owners.empty() || filters_.ownerId);
  showPair("Environment", !options_.environments.empty() || filters_.environment);
  showPair("Tag", !options_.tags.empty() || filters_.tag);

  bool active = filters_.hasActive(search_->text().toStdString());
  clearFilters_->setVisible(active);
  bool compact = isCompactWidth(this);
  int count = filters_.activeCount();
  filtersToggle_->setText(count == 0 ? QString("Filters")
                                     : "Filters (" + QString::number(count) + ")");
  filtersToggle_->parentWidget()->setVisible(compact);
  filterBar_->setVisible(!compact || filtersExpanded_);
  // On compact windows "Clear filters" sits beside the toggle.
  auto* toggleRow = static_cast<QHBoxLayout*>(filtersToggle_->parentWidget()->layout());
  auto* flow = static_cast<FlowLayout*>(filterBar_->layout());
  QWidget* wanted = compact ? filtersToggle_->parentWidget() : filterBar_;
  if (clearFilters_->parentWidget() != wanted) {
    clearFilters_->setParent(wanted);
    if (compact)
      toggleRow->insertWidget(1, clearFilters_);
    else
      flow->addWidget(clearFilters_);
    clearFilters_->setVisible(active);
  }
}

QComboBox* ContainerListScreen::dropdown(const QString& label) const {
  auto it = dropdowns_.find(label);
  return it == dropdowns_.end() ? nullptr : it->second;
}

void ContainerListScreen::setFilter(std::optional<std::string> ContainerListFilters::*field,
                                    std::optional<std::string> value) {
  filters_.*field = std::move(value);
  renderFilters();
  refresh();
}

void ContainerListScreen::setGroupBy(ContainerGroupBy g) {
  groupBy_ = g;
  renderFilters();
  applyView();  // grouping is ours alone: no request
}

void ContainerListScreen::clearSearch() {
  debounce_->stop();
  search_->clear();
  clearSearch_->setVisible(false);
  renderFilters();
  refresh();
}

void ContainerListScreen::clearFilters() {
  debounce_->stop();
  search_->clear();
  clearSearch_->setVisible(false);
  filters_ = {};
  renderFilters();
  refresh();
}

void ContainerListScreen::renderBody() {
  if (state_) {
    retireWidget(state_);
    state_ = nullptr;
  }
  if (!result_) {
    stack_->setCurrentWidget(progress_);
    return;
  }
  if (!*result_) {
    state_ = StateMessage::error(
        result_->error(), [this] { refresh(true); }, "containers", stateHolder_);
  } else if ((*result_)->empty()) {
    visible_.clear();
    StateMessageSpec spec;
    spec.icon = Icon::cube;
    if (filters_.hasActive(search_->text().toStdString())) {
      spec.title = "No containers match";
      spec.message =
          "Nothing matches the current search and filters. Clear them to see every container.";
      spec.actionLabel = "Clear filters";
      spec.onAction = [this] { clearFilters(); };
    } else {
      spec.title = "No containers yet";
      spec.message =
          "Containers running on your enrolled servers show up here. Create one, or deploy an "
          "app from the Servers tab.";
      if (admin_) {
        spec.actionLabel = "Create container";
        spec.onAction = [this] { openCreateContainer(); };
      }
    }
    state_ = new StateMessage(std::move(spec), stateHolder_);
  }
  if (state_) {
    addShown(static_cast<QBoxLayout*>(stateHolder_->layout()), state_);
    stack_->setCurrentWidget(stateHolder_);
    return;
  }
  std::map<std::string, FleetContainer> index;
  for (const FleetContainer& c : **result_) index.emplace(containerSelectionKey(c), c);
  visible_ = std::move(index);
  applyView();
  stack_->setCurrentIndex(2);
}

void ContainerListScreen::applyView() {
  if (!result_ || !*result_ || (*result_)->empty()) return;
  const std::vector<FleetContainer>& list = **result_;
  // Keep the scroll position when the rows change shape under a refresh.
  int tableScroll = table_->verticalScrollBar()->value();
  int cardScroll = cards_->verticalScrollBar()->value();
  model_->setList(list, viewsOf(list), groupContainers(list, groupBy_),
                  groupBy_ != ContainerGroupBy::none);
  model_->setSelection(&selectedSet_, selectionMode_, !admin_);
  // Group rows are lower; a reset keeps old section sizes, so set each that differs.
  QHeaderView* rows = table_->verticalHeader();
  for (int r = 0; r < model_->rowCount(); ++r) {
    int want = model_->isGroup(r) ? kGroupHeight : kRowHeight;
    if (rows->sectionSize(r) != want) rows->resizeSection(r, want);
  }
  int n = model_->shownCount();
  footer_->setText("Showing " + QString::number(n) + " " + (n == 1 ? "item" : "items"));
  header_->state = model_->allTick();
  header_->showTick = admin_;
  header_->viewport()->update();
  table_->verticalScrollBar()->setValue(tableScroll);
  cards_->verticalScrollBar()->setValue(cardScroll);
  placeBody();
}

bool ContainerListScreen::showingTable() const {
  auto* area = cards_->parentWidget();
  auto* st = static_cast<QStackedLayout*>(area->layout());
  return stack_->currentIndex() == 2 && st->currentWidget() == tableBox_->parentWidget();
}

bool ContainerListScreen::showingCards() const {
  auto* st = static_cast<QStackedLayout*>(cards_->parentWidget()->layout());
  return stack_->currentIndex() == 2 && st->currentWidget() == cards_;
}

void ContainerListScreen::placeBody() {
  QWidget* area = cards_->parentWidget();
  auto* st = static_cast<QStackedLayout*>(area->layout());
  bool table = area->width() >= kContainerTableMinWidth;
  QWidget* want = table ? tableBox_->parentWidget() : static_cast<QWidget*>(cards_);
  if (st->currentWidget() != want) st->setCurrentWidget(want);
  if (table)
    layoutColumns();
  else
    cards_->doItemsLayout();
}

void ContainerListScreen::layoutColumns() {
  columns_ = ContainerColumns::forWidth(tableBox_->width());
  table_->setColumnHidden(ContainerListModel::Server, !columns_.server);
  table_->setColumnHidden(ContainerListModel::Ports, !columns_.ports);
  table_->setColumnHidden(ContainerListModel::Id, !columns_.id);
  int w = table_->viewport()->width();
  int fixed = kSelectWidth + kStatusWidth + kActionsWidth + (columns_.id ? kIdWidth : 0);
  int weights = 4 + 3 + (columns_.server ? 2 : 0) + (columns_.ports ? 2 : 0);
  double unit = std::max(0, w - fixed) / static_cast<double>(weights);
  table_->setColumnWidth(ContainerListModel::Select, kSelectWidth);
  table_->setColumnWidth(ContainerListModel::Name, static_cast<int>(unit * 4));
  table_->setColumnWidth(ContainerListModel::Status, kStatusWidth);
  table_->setColumnWidth(ContainerListModel::Image, static_cast<int>(unit * 3));
  if (columns_.server)
    table_->setColumnWidth(ContainerListModel::Server, static_cast<int>(unit * 2));
  if (columns_.ports) table_->setColumnWidth(ContainerListModel::Ports, static_cast<int>(unit * 2));
  if (columns_.id) table_->setColumnWidth(ContainerListModel::Id, kIdWidth);
  table_->setColumnWidth(ContainerListModel::Actions, kActionsWidth);
}

void ContainerListScreen::placeActions() {
  if (!appBarAction()) return;
  // Creating is hidden while selecting.
  bool compact = isCompactWidth(this);
  appBarAction()->setVisible(!selectionMode_ && !compact);
  fab()->setVisible(!selectionMode_ && compact);
}

void ContainerListScreen::resizeEvent(QResizeEvent* e) {
  Page::resizeEvent(e);
  placeActions();
  renderFilters();
}

void ContainerListScreen::showEvent(QShowEvent* e) {
  Page::showEvent(e);
  placeActions();
}

void ContainerListScreen::toggleSelectionMode() {
  selectionMode_ = !selectionMode_;
  if (!selectionMode_) {
    selectedSet_.clear();
    selectedOrder_.clear();
  }
  renderSelection();
}

void ContainerListScreen::toggleSelected(const std::string& key, bool fromTable) {
  if (!key.empty()) {
    if (selectedSet_.erase(key)) {
      std::erase(selectedOrder_, key);
    } else {
      selectedSet_.insert(key);
      selectedOrder_.push_back(key);
    }
    // Ticking in the table enters selection mode; clearing the last tick leaves it.
    if (fromTable) selectionMode_ = !selectedSet_.empty();
  }
  renderSelection();
}

void ContainerListScreen::renderSelection() {
  renderHeader();
  model_->setSelection(&selectedSet_, selectionMode_, !admin_);
  header_->state = model_->allTick();
  header_->viewport()->update();
  cards_->doItemsLayout();

  // The bulk bar: a spinner while busy, else the six actions.
  if (bulkBar_) retireWidget(bulkBar_);
  bulkBar_ = nullptr;
  bool show = selectionMode_ && !selectedSet_.empty();
  bulkHolder_->setVisible(show);
  if (!show) return;
  const ColorScheme& s = AppTheme::scheme();
  bulkBar_ = new QWidget(bulkHolder_);
  bulkBar_->setObjectName("bulkBar");
  bulkBar_->setAutoFillBackground(true);
  bulkBar_->setStyleSheet(QString("QWidget#bulkBar { background: %1; border-top: 1px solid %2; }")
                              .arg(cssColor(s.surfaceContainerHigh), cssColor(s.outlineVariant)));
  if (bulkBusy_) {
    auto* l = new QHBoxLayout(bulkBar_);
    l->setContentsMargins(16, 12, 16, 12);
    l->addStretch(1);
    l->addWidget(new Spinner(20, 2, bulkBar_));
    l->addStretch(1);
  } else {
    auto* flow = new FlowLayout(bulkBar_, 8, 8);
    flow->setContentsMargins(16, 12, 16, 12);
    struct B {
      const char* label;
      Icon icon;
      const char* word;
    } buttons[] = {{"Start", Icon::play, "start"},         {"Stop", Icon::stop, "stop"},
                   {"Restart", Icon::refresh, "restart"},  {"Pause", Icon::pause, "pause"},
                   {"Resume", Icon::playCircle, "resume"}, {"Remove", Icon::trash, "remove"}};
    for (const B& b : buttons) {
      bool remove = std::string(b.word) == "remove";
      auto* btn =
          new QPushButton(makeIcon(b.icon, remove ? QColor(Qt::white) : s.onSecondaryContainer, 18),
                          b.label, bulkBar_);
      btn->setIconSize({18, 18});
      btn->setProperty("variant", remove ? "danger" : "tonal");
      if (remove)
        btn->setStyleSheet(QString("QPushButton { background: %1; color: white; border: 0; }")
                               .arg(cssColor(QColor::fromRgba(kFailedColor))));
      std::string word = b.word;
      connect(btn, &QPushButton::clicked, this, [this, word] { runBulkAction(word); });
      flow->addWidget(btn);
    }
  }
  addShown(static_cast<QBoxLayout*>(bulkHolder_->layout()), bulkBar_);
}

void ContainerListScreen::selectAll(const std::vector<std::string>& keys, bool on) {
  for (const std::string& k : keys) {
    if (on && selectedSet_.insert(k).second) selectedOrder_.push_back(k);
    if (!on && selectedSet_.erase(k)) std::erase(selectedOrder_, k);
  }
  selectionMode_ = !selectedSet_.empty();
  renderSelection();
}

QPushButton* ContainerListScreen::bulkButton(const QString& label) const {
  if (!bulkBar_) return nullptr;
  for (auto* b : bulkBar_->findChildren<QPushButton*>())
    if (b->text() == label) return b;
  return nullptr;
}

void ContainerListScreen::runBulkAction(const std::string& action) {
  std::vector<BulkActionTarget> targets;
  for (const std::string& key : selectedOrder_)
    if (const FleetContainer* c = visible(key))
      targets.push_back({c->serverId, c->info.containerId});
  if (targets.empty() || bulkBusy_) return;
  QPointer<ContainerListScreen> self(this);
  auto go = [self, targets, action] {
    if (!self) return;
    self->bulkBusy_ = true;
    self->renderSelection();
    self->api_->bulkContainerAction(targets, action, action == "remove")
        .then(self, [self, targets, action](ApiResult<std::vector<BulkActionResult>> r) {
          ContainerListScreen* s = self;
          s->bulkBusy_ = false;
          if (!r) {
            showSnackBar(s, "Bulk " + q(action) + " failed: " + q(r.error().toString()));
            s->renderSelection();
            return;
          }
          BulkOutcome o = bulkOutcome(targets, *r);
          showSnackBar(s, q(bulkSummary(action, o)));
          // Failed containers stay selected so the user sees them and can retry.
          s->selectedSet_ = std::set<std::string>(o.failedKeys.begin(), o.failedKeys.end());
          s->selectedOrder_ = o.failedKeys;
          s->selectionMode_ = !o.failedKeys.empty();
          s->renderSelection();
          s->refresh(true);
        });
  };
  if (action != "remove") {
    go();
    return;
  }
  auto* d = confirmDialog(this, "Remove " + QString::number(targets.size()) + " container(s)?",
                          "This permanently deletes them, stopping any that are still running. "
                          "Any data outside a named volume is lost.",
                          "Remove", true);
  openDialog(d, [go](std::optional<bool> yes) {
    if (yes && *yes) go();
  });
}

void ContainerListScreen::runRowAction(const FleetContainer& c, const std::string& action) {
  QPointer<ContainerListScreen> self(this);
  std::string server = c.serverId, id = c.info.containerId;
  auto go = [self, server, id, action] {
    if (!self) return;
    self->api_->containerAction(server, id, action, action == "remove")
        .then(self, [self, action](ApiResult<ContainerOpResult> r) {
          if (!r) {
            showSnackBar(self, "Failed to " + q(action) + " container: " + q(r.error().toString()));
            return;
          }
          if (!r->success) {
            showSnackBar(self,
                         r->error && !r->error->empty() ? q(*r->error) : q(action) + " failed");
            return;
          }
          self->refresh(true);
        });
  };
  if (action != "remove") {
    go();
    return;
  }
  auto* d = confirmDialog(this, "Remove container?",
                          "This permanently deletes the container, stopping it first if running. "
                          "Any data outside a named volume is lost.",
                          "Remove", true);
  openDialog(d, [go](std::optional<bool> yes) {
    if (yes && *yes) go();
  });
}

void ContainerListScreen::openDetail(const FleetContainer& c, int initialTab) {
  QPointer<ContainerListScreen> self(this);
  openContainerDetail(Navigator::of(this), api_, env_, c.serverId, c.serverName, c.info, admin_,
                      initialTab, [self](bool changed) {
                        if (self && changed) self->refresh(true);
                      });
}

void ContainerListScreen::openCreateContainer() {
  QPointer<ContainerListScreen> self(this);
  showCreateContainerDialog(this, api_, env_, {}, [self](std::optional<std::string> id) {
    if (self && id) self->refresh(true);
  });
}

void ContainerListScreen::popupMenu(const std::string& key, QPoint global, bool card) {
  if (menu_) menu_->deleteLater();
  const FleetContainer* c = visible(key);
  if (!c) return;
  auto* menu = new QMenu(this);
  menu->setObjectName("containerRowMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const ColorScheme& s = AppTheme::scheme();
  // Entries find their container by key when chosen: a refresh may have
  // replaced the list meanwhile.
  auto add = [&](const QString& label, Icon icon, QColor color, std::function<void()> fn) {
    QAction* a = menu->addAction(makeIcon(icon, color, 18), label);
    connect(a, &QAction::triggered, this, std::move(fn));
  };
  if (card) {
    for (auto& [word, label] : cardMenuActions(c->info.state)) {
      if (word == "remove") menu->addSeparator();
      std::string w = word;
      add(q(label), wordIcon(word),
          word == "remove" ? QColor::fromRgba(kFailedColor) : s.onSurfaceVariant, [this, key, w] {
            if (const FleetContainer* f = visible(key)) runRowAction(FleetContainer(*f), w);
          });
    }
  } else {
    struct E {
      const char* label;
      Icon icon;
      int tab;
    } entries[] = {
        {"Details", Icon::info, 0}, {"Logs", Icon::file, 2}, {"Terminal", Icon::terminal, 3}};
    for (const E& e : entries) {
      int tab = e.tab;
      add(e.label, e.icon, s.onSurfaceVariant, [this, key, tab] {
        if (const FleetContainer* f = visible(key)) openDetail(FleetContainer(*f), tab);
      });
    }
  }
  menu_ = menu;
  menu->popup(global);
}

void ContainerListScreen::onTablePress(QPoint pos) {
  QModelIndex idx = table_->indexAt(pos);
  if (!idx.isValid()) return;
  int row = idx.row();
  QRect cell = table_->visualRect(idx);
  if (model_->isGroup(row)) {
    if (idx.column() == ContainerListModel::Select && admin_) {
      selectAll(model_->groupKeys(row), tickRequest(model_->tick(row)));
      return;
    }
    model_->toggleCollapsed(model_->groupAt(row)->name);
    applyView();
    return;
  }
  const FleetContainer* c = model_->containerAt(row);
  if (!c) return;
  FleetContainer copy = *c;
  std::string key = containerSelectionKey(copy);
  if (idx.column() == ContainerListModel::Select) {
    if (admin_) toggleSelected(key, true);
    return;
  }
  if (idx.column() == ContainerListModel::Actions) {
    int slot = ContainerTableDelegate::slotAt(cell, pos, !admin_);
    if (slot < 0) return;
    auto buttons = rowButtons(copy.info.state, model_->viewAt(row)->live, !admin_);
    if (slot == 3) {
      popupMenu(
          key,
          table_->viewport()->mapToGlobal(ContainerTableDelegate::slotRect(cell, 3).bottomLeft()),
          false);
      return;
    }
    const RowButton& b = slot == 4 ? buttons[3] : buttons[static_cast<size_t>(slot)];
    if (!b.enabled) return;
    switch (b.action) {
      case ContainerRowAction::details:
        openDetail(copy);
        break;
      case ContainerRowAction::logs:
        openDetail(copy, 2);
        break;
      case ContainerRowAction::terminal:
        openDetail(copy, 3);
        break;
      default:
        runRowAction(copy, rowActionWord(b.action));
    }
    return;
  }
  openDetail(copy);
}

void ContainerListScreen::onCardRelease(QPoint pos) {
  QModelIndex idx = cards_->indexAt(pos);
  if (!idx.isValid()) return;
  int row = idx.row();
  if (const ContainerGroup* g = model_->groupAt(row)) {
    model_->toggleCollapsed(g->name);
    applyView();
    return;
  }
  const FleetContainer* c = model_->containerAt(row);
  if (!c) return;
  FleetContainer copy = *c;
  std::string key = containerSelectionKey(copy);
  if (selectionMode_) {
    toggleSelected(key, false);
    return;
  }
  QRect item = cards_->visualRect(idx);
  if (admin_ && model_->viewAt(row)->live) {
    if (ContainerCardDelegate::quickRect(item).contains(pos)) {
      runRowAction(copy, cardQuickAction(copy.info.state).first);
      return;
    }
    if (ContainerCardDelegate::menuRect(item).contains(pos)) {
      popupMenu(key,
                cards_->viewport()->mapToGlobal(ContainerCardDelegate::menuRect(item).bottomLeft()),
                true);
      return;
    }
  }
  if (ContainerCardDelegate::cardRect(item).contains(pos)) openDetail(copy);
}

bool ContainerListScreen::eventFilter(QObject* o, QEvent* e) {
  if (!cards_) return Page::eventFilter(o, e);  // still being built
  // The optional columns follow the table's own width.
  if (o == tableBox_ && e->type() == QEvent::Resize) layoutColumns();
  if (o == table_->viewport() && e->type() == QEvent::MouseButtonRelease) {
    auto* me = static_cast<QMouseEvent*>(e);
    if (me->button() == Qt::LeftButton) onTablePress(me->position().toPoint());
    return true;
  }
  if (o == cards_->viewport()) {
    if (e->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->button() != Qt::LeftButton) return true;
      cardPress_ = me->position().toPoint();
      longPressed_ = false;
      // Holding a card enters selection mode with it (admins).
      if (admin_)
        longPress_->startOnce(kLongPress, [this] {
          if (!cardPress_) return;
          QModelIndex idx = cards_->indexAt(*cardPress_);
          const FleetContainer* c = model_->containerAt(idx.row());
          if (!c) return;
          longPressed_ = true;
          std::string key = containerSelectionKey(*c);
          if (!selectionMode_) {
            selectionMode_ = true;
            placeActions();
          }
          toggleSelected(key, false);
        });
      return true;
    }
    if (e->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(e);
      longPress_->stop();
      std::optional<QPoint> pressed = cardPress_;
      cardPress_.reset();
      if (me->button() == Qt::LeftButton && pressed && !longPressed_)
        onCardRelease(me->position().toPoint());
      longPressed_ = false;
      return true;
    }
  }
  return Page::eventFilter(o, e);
}

}  // namespace vl::app
