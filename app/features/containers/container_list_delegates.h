#pragma once
// The painting of the fleet container list: table rows, cards and group
// headers, and the table's header with its select-all tick box.

#include <QHeaderView>
#include <QStyledItemDelegate>
#include <functional>
#include <string>

#include "app/core/container_list_model.h"
#include "app/widgets/icons.h"

namespace vl::app {

// Paints a table row: tick boxes, the name with its detail, pills, the
// truncated cells, the ports cell and the action buttons.
class ContainerTableDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  bool helpEvent(QHelpEvent* e, QAbstractItemView* view, const QStyleOptionViewItem& o,
                 const QModelIndex& i) override;
  // The action slot under `pos` in an actions cell: 0..2 the first buttons,
  // 3 "More actions", 4 "Remove"; -1 none.
  static QRect slotRect(const QRect& cell, int slot);
  static int slotAt(const QRect& cell, QPoint pos, bool readOnly);
};

// Paints a card, or a group's section header.
class ContainerCardDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  bool helpEvent(QHelpEvent* e, QAbstractItemView* view, const QStyleOptionViewItem& o,
                 const QModelIndex& i) override;
  static QRect cardRect(const QRect& item);
  static QRect quickRect(const QRect& item);
  static QRect menuRect(const QRect& item);
  // The card's server-and-ports line at `width`: whole, or broken after the
  // server or between two ports (never inside a port's numbers), each line
  // cut with an ellipsis when still too long.
  static QStringList serverPortLines(const QString& line, const QFontMetrics& fm, int width);
};

// The table's header: the column titles and the select-all tick box.
class ContainerTableHeader : public QHeaderView {
 public:
  explicit ContainerTableHeader(QWidget* parent);
  TickState state = TickState::off;
  bool showTick = false;
  std::function<void()> onTick;
  QRect tickRect() const;

 protected:
  void paintSection(QPainter* p, const QRect& rect, int logicalIndex) const override;
  void mousePressEvent(QMouseEvent* e) override;
};

// The icon of an action word ("stop", "resume", "restart", "pause", "remove";
// anything else starts).
Icon containerActionWordIcon(const std::string& word);

}  // namespace vl::app
