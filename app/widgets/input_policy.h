#pragma once
// How form inputs answer the mouse wheel: a closed drop-down or a number field
// never changes its value under a passing wheel; the wheel scrolls the page or
// dialog around it instead. Values change on a click or from the keyboard.

class QApplication;
class QObject;
class QEvent;

namespace vl::app {

// Installs the policy for every widget of `app` (once; later calls do nothing).
void installWheelPolicy(QApplication& app);

}  // namespace vl::app
