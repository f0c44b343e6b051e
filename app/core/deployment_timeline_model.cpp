/*
 * Serves the log's events to Qt views newest first by reversing the index on lookup; add to the
 * log first, then call appended().
 */
#include "app/core/deployment_timeline_model.h"
#include "app/core/qstring_text.h"

namespace vl::app {


int TimelineModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

const DeploymentEvent& TimelineModel::event(int row) const {
  const auto& evs = log_->events();
  // Counts from rows_, not the log's size, so an event not yet announced stays hidden; with three
  // rows, row 0 reads index 2.
  return evs[static_cast<size_t>(rows_ - 1 - row)];
}

QVariant TimelineModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_) return {};
  const DeploymentEvent& e = event(index.row());
  switch (role) {
    case Qt::DisplayRole:
      return qs(timelineTitle(e));
    case Qt::UserRole:
      return qs(timelineSubtitle(e));
    case Qt::UserRole + 1:
      return qs(clockText(e.createdAt));
    case Qt::UserRole + 2:
      return qs(e.phase);
    case Qt::UserRole + 3:
      return !e.service.empty();
    default:
      return {};
  }
}

void TimelineModel::appended() {
  // The newest event is the first row.
  beginInsertRows({}, 0, 0);
  ++rows_;
  endInsertRows();
}

}  // namespace vl::app
