#pragma once
// The app's openers between areas, filled in from every area's screens. The
// program installs them before the first screen; so do the widget tests.

#include "app/widgets/navigation.h"

namespace vl::app {

Navigation appNavigation();
// installNavigation(appNavigation()).
void installAppNavigation();

}  // namespace vl::app
