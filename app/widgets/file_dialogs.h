#pragma once
// The open-file and save-file dialogs behind one seam, so screens that upload
// or download files get the platform's dialogs and tests put their own picks
// and saves there. Both answer through a callback (never a nested loop).

#include <QByteArray>
#include <QString>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace vl::app {

// A file the user picked: its name without folders, its length (none when it
// cannot be read) and a reader of at most `limit` bytes plus one, so a file
// that grew past a limit is noticed without reading it all.
struct PickedFile {
  QString name;
  std::optional<qint64> length;
  std::function<std::expected<QByteArray, QString>(qint64 limit)> read;
};
// The file at `path` as a pick.
PickedFile pickedFileAt(const QString& path);

struct SaveOutcome {
  enum class Kind { saved, cancelled, failed };
  Kind kind = Kind::cancelled;
  QString error;  // failed only
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // One existing file; `filter` as "Charts (*.tgz)", empty for any type;
  // none when the user cancels.
  virtual void openFile(QWidget* parent, const QString& title, const QString& filter,
                        std::function<void(std::optional<PickedFile>)> done) = 0;
  // Asks where to save `bytes` (proposing `proposedName` in the Downloads
  // folder) and writes them there unchanged; cancelling writes nothing.
  virtual void saveFile(QWidget* parent, const QString& title, const QString& proposedName,
                        QByteArray bytes, std::function<void(SaveOutcome)> done) = 0;
};

// The platform's dialogs.
std::shared_ptr<FileDialogs> nativeFileDialogs();
// `own` when set (a screen's AppEnv::fileDialogs), else the platform's.
FileDialogs& fileDialogsOr(const std::shared_ptr<FileDialogs>& own);

}  // namespace vl::app
