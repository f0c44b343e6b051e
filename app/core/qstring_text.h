#pragma once
// The one conversion of the records' UTF-8 text to the screens' QString.

#include <QString>
#include <string>

namespace vl::app {

inline QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace vl::app
