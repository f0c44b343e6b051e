/*
 * Wraps QFileDialog so that picking and saving answer later through a callback. Both calls open
 * the dialog and return at once; its finished signal then leads to exactly one call of done, for a
 * cancel as well as an accept. A pick carries a reader rather than the content, while a save
 * writes its bytes before it answers.
 */
#include "app/widgets/file_dialogs.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace vl::app {

PickedFile pickedFileAt(const QString& path) {
  PickedFile f;
  QFileInfo info(path);
  f.name = info.fileName();
  if (info.exists() && info.isFile() && info.isReadable()) f.length = info.size();
  // Captures the path, not an open file, so each call opens the file anew and reads from its
  // start.
  f.read = [path](qint64 limit) -> std::expected<QByteArray, QString> {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::unexpected(file.errorString());
    // The extra byte shows that a file is too long: with a limit of 10, a file of 25 bytes gives
    // 11 and one of 10 gives 10.
    QByteArray bytes = file.read(limit + 1);
    // A failed read also returns an empty array, so only the error state tells it from an empty
    // file.
    if (file.error() != QFileDevice::NoError) return std::unexpected(file.errorString());
    return bytes;
  };
  return f;
}

namespace {

class NativeFileDialogs : public FileDialogs {
 public:
  void openFile(QWidget* parent, const QString& title, const QString& filter,
                std::function<void(std::optional<PickedFile>)> done) override {
    auto* d = new QFileDialog(parent, title);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setFileMode(QFileDialog::ExistingFile);
    if (!filter.isEmpty()) d->setNameFilter(filter);
    QObject::connect(d, &QFileDialog::finished, d, [d, done = std::move(done)](int result) {
      QStringList files = d->selectedFiles();
      if (result != QDialog::Accepted || files.isEmpty()) {
        done(std::nullopt);
        return;
      }
      done(pickedFileAt(files.front()));
    });
    d->open();
  }

  void saveFile(QWidget* parent, const QString& title, const QString& proposedName,
                QByteArray bytes, std::function<void(SaveOutcome)> done) override {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    auto* d = new QFileDialog(parent, title, dir);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setAcceptMode(QFileDialog::AcceptSave);
    d->setFileMode(QFileDialog::AnyFile);
    d->selectFile(proposedName);
    QObject::connect(d, &QFileDialog::finished, d,
                     [d, bytes = std::move(bytes), done = std::move(done)](int result) {
                       QStringList files = d->selectedFiles();
                       if (result != QDialog::Accepted || files.isEmpty()) {
                         done({SaveOutcome::Kind::cancelled, {}});
                         return;
                       }
                       // Written whole or not at all.
                       QSaveFile out(files.front());
                       // A short write counts as failure too. Leaving before commit() succeeds
                       // drops the temporary file and keeps an existing target as it was.
                       if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() ||
                           !out.commit()) {
                         done({SaveOutcome::Kind::failed, out.errorString()});
                         return;
                       }
                       done({SaveOutcome::Kind::saved, {}});
                     });
    d->open();
  }
};

}  // namespace

std::shared_ptr<FileDialogs> nativeFileDialogs() {
  static auto dialogs = std::make_shared<NativeFileDialogs>();
  return dialogs;
}

FileDialogs& fileDialogsOr(const std::shared_ptr<FileDialogs>& own) {
  // The reference outlives the temporary pointer because the static in nativeFileDialogs() keeps
  // the object alive.
  return own ? *own : *nativeFileDialogs();
}

}  // namespace vl::app
