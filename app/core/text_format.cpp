#include "app/core/text_format.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace vl::app {

std::string formatFixed(double value, int fractionDigits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // The range toFixed-style formatters accept; it also keeps the index below in bounds.
  fractionDigits = std::clamp(fractionDigits, 0, 20);
  // glibc prints the exact decimal expansion of a double when given enough digits
  // (at most 1074 after the point); rounding is then done on those digits.
  std::vector<char> buf(1500);
  int n = std::snprintf(buf.data(), buf.size(), "%.1100f", std::fabs(value));
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "NaN";
  std::string exact(buf.data(), static_cast<size_t>(n));
  size_t point = exact.find('.');
  std::string digits = exact.substr(0, point) + exact.substr(point + 1, fractionDigits);
  size_t intLen = point;
  bool roundUp = exact[point + 1 + fractionDigits] >= '5';
  if (roundUp) {
    size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        break;
      }
      if (i == 0) {
        digits.insert(digits.begin(), '1');
        ++intLen;
      }
    }
  }
  std::string out = digits.substr(0, intLen);
  if (fractionDigits > 0) out += "." + digits.substr(intLen);
  if (std::signbit(value)) out.insert(out.begin(), '-');
  return out;
}

int compareUtf16(std::string_view a, std::string_view b) {
  QString qa = QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()));
  QString qb = QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size()));
  // Case-sensitive QString comparison is by UTF-16 code unit.
  int c = QString::compare(qa, qb, Qt::CaseSensitive);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string toLowerText(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

std::string upperFirst(std::string_view s) {
  QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  if (q.isEmpty()) return {};
  qsizetype first = q.at(0).isHighSurrogate() && q.size() > 1 ? 2 : 1;
  return (q.left(first).toUpper() + q.mid(first)).toStdString();
}

}  // namespace vl::app
