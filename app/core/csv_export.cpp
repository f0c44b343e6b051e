/*
 * Turns cells into CSV text and saves finished text to disk. csvLine runs csvCell on each cell and
 * joins the results; downloadQueryCsv takes text that is already complete, settles on a folder and
 * returns the saved path or an error. Nothing is kept between calls.
 */
#include "app/core/csv_export.h"

#include <QDir>
#include <QSaveFile>
#include <QStandardPaths>

namespace vl::app {

std::string csvCell(std::string_view cell) {
  const bool formula = !cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' ||
                                         cell[0] == '@' || cell[0] == '\t' || cell[0] == '\r');
  // The first character alone decides about formulas: =1,"a" comes out as "'=1,""a""", while a=b-c
  // passes unchanged.
  if (!formula && cell.find_first_of("\",\n") == std::string_view::npos) return std::string(cell);
  std::string out = "\"";
  if (formula) out += '\'';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csvLine(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += csvCell(cells[i]);
  }
  out += '\n';
  return out;
}

Result<std::string> downloadQueryCsv(std::string_view text, std::string_view fileName) {
  QString name = QString::fromUtf8(fileName.data(), static_cast<qsizetype>(fileName.size()));
  name.replace('/', '_').replace('\\', '_');
  // Checked after the replacement, so ../x is already .._x here and only names that mean a folder,
  // or nothing, are refused.
  if (name.isEmpty() || name == "." || name == "..") return Failf("invalid file name");
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (folder.isEmpty() || !QDir(folder).exists()) {
    folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty()) return Failf("no documents folder");
    if (!QDir().mkpath(folder))
      return Failf("cannot create {}", QDir::toNativeSeparators(folder).toStdString());
  }
  const QString path = QDir(folder).filePath(name);
  // QSaveFile writes to a temporary file and moves it into place at commit, so a failed write
  // leaves an earlier file of that name as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    return Failf("cannot write {}: {}", QDir::toNativeSeparators(path).toStdString(),
                 file.errorString().toStdString());
  const auto size = static_cast<qint64>(text.size());
  if (file.write(text.data(), size) != size || !file.commit())
    return Failf("cannot write {}: {}", QDir::toNativeSeparators(path).toStdString(),
                 file.errorString().toStdString());
  return QDir::toNativeSeparators(path).toStdString();
}

}  // namespace vl::app
