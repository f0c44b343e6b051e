#pragma once
// The app's small icon set: line drawings of our own on a 24-unit grid,
// rendered in any colour.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace vl::app {

enum class Icon {
  serverRack,
  cube,
  bell,
  box,
  hub,
  storage,
  rocket,
  storefront,
  people,
  gear,
  chevronLeft,
  chevronRight,
  chevronDown,
  person,
  personAdd,
  refresh,
  terminal,
  menu,
  cloudOff,
  arrowForward,
  info,
  warning,
  moreVert,
  lock,
  search,
  close,
  regex,
  calendar,
  merge,
  download,
  sparkle,
  play,
  stop,
  pause,
  playCircle,
  checkCircle,
  errorCircle,
  memory,
  circle,
  send,
  // The server screens: metric cards, removal, copy, stream banners.
  cpu,
  trash,
  copy,
  linkOff,
  syncProblem,
  // Compose and Git screens.
  add,
  deleteOutline,
  layers,
  sourceCode,
  eye,
  eyeOff,
  save,
  restore,
  sync,
  check,
  cleaning,
  sweep,
  shield,
  update,
  filterOff,
  newRelease,
  verified,
  error,
  addAlert,
  rule,
  // Networks, volumes and the volume file browser.
  link,
  folder,
  folderOpen,
  file,
  upload,
  arrowUp,
  help,
  // The database screens.
  tableChart,
  accountTree,
  bolt,
  insights,
  scatterPlot,
  lockOpen,
  timer,
  tune,
  key,
  schedule,
  touch,
  launch,
  searchOff,
  // Governance and the Git report.
  edit,
  history,
  viewList,
  table,
  hourglass,
  removeCircle,
  // Deploy preview checks: failed and skipped.
  cancelCircle,
  minusCircle,
  // PostgreSQL administration.
  cable,
  adminPanel,
  networkCable,
};

// `filled` draws the selected form (the shape filled in).
QPixmap iconPixmap(Icon icon, QColor color, int size, bool filled = false, qreal dpr = 1.0);
QIcon makeIcon(Icon icon, QColor color, int size = 24, bool filled = false);

}  // namespace vl::app
