#pragma once
// The rows of a deployment's timeline over its event log, newest first.
// QtCore only: the timeline view paints it.

#include <QAbstractListModel>

#include "app/core/deployment_view.h"

namespace vl::app {

// The timeline's rows, newest first, over the screen's event log.
class TimelineModel : public QAbstractListModel {
 public:
  explicit TimelineModel(const DeploymentEventLog* log, QObject* parent = nullptr)
      : QAbstractListModel(parent), log_(log) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // The log grew by one event at its end.
  void appended();
  const DeploymentEvent& event(int row) const;

 private:
  const DeploymentEventLog* log_;
  int rows_ = 0;
};

}  // namespace vl::app
