/*
 * Holds one set of openers, empty until installNavigation replaces it whole; navigation() returns
 * it.
 */
#include "app/widgets/navigation.h"

#include <utility>

namespace vl::app {

namespace {

Navigation& openers() {
  static Navigation n;
  return n;
}

}  // namespace

const Navigation& navigation() {
  return openers();
}

void installNavigation(Navigation n) {
  openers() = std::move(n);
}

}  // namespace vl::app
