/*
 * Paints deployment events as list rows and switches from a spinner to that list when the first
 * event arrives. The delegate takes all it draws from the model's roles: the display text as
 * title, then from Qt::UserRole upward the second line, the time, the phase that colours the dot,
 * and an indent flag. paint() and sizeHint() both look at whether the second line is empty, so
 * they must keep agreeing on it.
 */
#include "app/features/deployments/deployment_timeline.h"

#include <QPainter>

#include "app/widgets/deployment_widgets.h"
#include "app/widgets/theme.h"

namespace vl::app {

void TimelineDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                             const QModelIndex& i) const {
  const auto& s = AppTheme::scheme();
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (o.state & QStyle::State_MouseOver) p->fillRect(o.rect, withAlpha(s.onSurface, 0.04));
  const int inset = i.data(Qt::UserRole + 3).toBool() ? 40 : 16;
  const QString sub = i.data(Qt::UserRole).toString();
  QRect r = o.rect.adjusted(inset, 0, -16, 0);
  p->setPen(Qt::NoPen);
  p->setBrush(QColor::fromRgba(phaseColor(i.data(Qt::UserRole + 2).toString().toStdString())));
  p->drawEllipse(QPointF(r.left() + 5, r.center().y() + 0.5), 5, 5);
  const QString time = i.data(Qt::UserRole + 1).toString();
  QFont small = AppText::bodySmall();
  p->setFont(small);
  const int timeW = QFontMetrics(small).horizontalAdvance(time) + 4;
  p->setPen(s.onSurfaceVariant);
  p->drawText(QRect(r.right() - timeW, r.top(), timeW, r.height()),
              Qt::AlignRight | Qt::AlignVCenter, time);
  // Leaves room for the dot, the time and a gap. In a 400 px row with inset 16, r is 368 wide;
  // with a time of 50 px the text gets 368 - 20 - 50 - 12 = 286, and longer text is elided.
  QRect text(r.left() + 20, r.top(), r.width() - 20 - timeW - 12, r.height());
  QFont title = AppText::base(14, 500);
  if (sub.isEmpty()) {
    p->setFont(title);
    p->setPen(s.onSurface);
    p->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                QFontMetrics(title).elidedText(i.data().toString(), Qt::ElideRight, text.width()));
  } else {
    // In a 52 px row the title box starts at 6 and is 22 high, and the second box starts at 26 and
    // is 20 high. Aligning one to its bottom and the other to its top keeps the lines together.
    QRect top(text.left(), text.top() + 6, text.width(), text.height() / 2 - 4);
    QRect bottom(text.left(), text.center().y() + 1, text.width(), text.height() / 2 - 6);
    p->setFont(title);
    p->setPen(s.onSurface);
    p->drawText(top, Qt::AlignBottom | Qt::AlignLeft,
                QFontMetrics(title).elidedText(i.data().toString(), Qt::ElideRight, top.width()));
    p->setFont(small);
    p->setPen(s.onSurfaceVariant);
    p->drawText(bottom, Qt::AlignTop | Qt::AlignLeft,
                QFontMetrics(small).elidedText(sub, Qt::ElideRight, bottom.width()));
  }
  p->restore();
}

QSize TimelineDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& i) const {
  return {200, i.data(Qt::UserRole).toString().isEmpty() ? 40 : 52};
}

TimelineView::TimelineView(const DeploymentEventLog* log, QWidget* parent)
    : QStackedWidget(parent) {
  setObjectName("timeline");
  // The order of the two addWidget() calls fixes the page numbers: 0 is the spinner and 1 the
  // list, as appended() expects.
  addWidget(tabSpinner(this));
  model_ = new TimelineModel(log, this);
  list_ = new QListView(this);
  list_->setObjectName("timelineList");
  list_->setModel(model_);
  list_->setItemDelegate(new TimelineDelegate(list_));
  // Rows are 40 or 52 px high, so the view must not take the first row's size for all.
  list_->setUniformItemSizes(false);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setMouseTracking(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  addWidget(list_);
}

void TimelineView::appended() {
  model_->appended();
  if (currentIndex() != 1) setCurrentIndex(1);
}

}  // namespace vl::app
