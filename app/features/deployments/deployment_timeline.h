#pragma once
// The timeline tab of the deployment status screen: its events as a list,
// newest first, a spinner until the first arrives.

#include <QListView>
#include <QStackedWidget>
#include <QStyledItemDelegate>

#include "app/core/deployment_timeline_model.h"

namespace vl::app {

class TimelineDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
};

// The timeline tab: a spinner until the first event, then the list.
class TimelineView : public QStackedWidget {
 public:
  explicit TimelineView(const DeploymentEventLog* log, QWidget* parent = nullptr);
  void appended();
  QListView* list() const { return list_; }
  TimelineModel* model() const { return model_; }

 private:
  TimelineModel* model_;
  QListView* list_;
};

}  // namespace vl::app
