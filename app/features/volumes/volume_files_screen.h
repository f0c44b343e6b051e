#pragma once
// The files of one named volume, one directory level at a time: text files
// shown (and for administrators of an orphaned volume edited and saved), any
// file downloaded, small files uploaded. The server's agent does the file
// work; the app never opens, saves under or joins a listed name that could
// step outside the directory it was listed in.

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"
#include "app/core/volume_logic.h"
#include "app/features/app_env.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

class QPlainTextEdit;

namespace vl::app {

// One directory's lines: "..", the empty note, then the sorted entries.
class VolumeFileListModel : public QAbstractListModel {
 public:
  enum class Kind { up, empty, entry };
  struct Line {
    Kind kind;
    size_t entry = 0;
  };
  using QAbstractListModel::QAbstractListModel;
  void setListing(std::vector<VolumeFileEntry> entries, bool atRoot);
  const VolumeFileEntry* entryAt(int row) const;
  std::optional<Line> lineAt(int row) const;
  // The row of the entry `name`, or -1.
  int rowOf(const std::string& name) const;
  int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(lines_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<VolumeFileEntry> entries_;
  std::vector<Line> lines_;
};

class VolumeFileDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
};

// The view of one file: its text (editable or read-only) or the binary note;
// "Download", "Close" and, for editable text, "Save".
class VolumeFileView : public AppDialog {
 public:
  VolumeFileView(const QString& name, const std::optional<QString>& text, bool editable,
                 QWidget* parent);
  QPlainTextEdit* editor() const { return editor_; }
  QPushButton* downloadButton() const { return download_; }
  QPushButton* saveButton() const { return save_; }
  // The edited text once "Save" closed the view.
  const QString& savedText() const { return saved_; }

 private:
  QPlainTextEdit* editor_ = nullptr;
  QPushButton* download_;
  QPushButton* save_ = nullptr;
  QString saved_;
};

class VolumeFilesScreen : public Page {
 public:
  VolumeFilesScreen(ApiClient* api, VolumeSummary volume, bool isAdmin, AppEnv env = {},
                    QWidget* parent = nullptr);

  void reload();
  void openRow(int row);
  void goUp();
  void upload();

  const std::string& currentPath() const { return path_; }
  bool canWrite() const { return canWrite_; }
  bool uploading() const { return uploading_; }
  bool listing() const { return pending_ > 0; }
  // The entries' names in the order shown.
  std::vector<std::string> shownNames() const;
  QListView* list() const { return list_; }
  VolumeFileListModel* model() const { return model_; }
  QToolButton* uploadButton() const { return upload_; }
  QToolButton* refreshButton() const { return refresh_; }
  QLabel* message() const { return message_; }

 private:
  void setPath(std::string path);
  void render();
  void openFile(const VolumeFileEntry& entry, const std::string& path);
  void showFile(const QString& name, const std::string& path, QByteArray bytes);
  void finishUpload(const QString& name, std::expected<QByteArray, QString> bytes);

  ApiClient* api_;
  VolumeSummary volume_;
  bool canWrite_;
  AppEnv env_;
  std::string path_;
  // Whether a listing is shown, and the path it was listed for (its entries
  // join with that path even while another one is awaited).
  bool listed_ = false;
  std::string listedPath_;
  std::optional<std::string> error_;
  int generation_ = 0;
  int pending_ = 0;
  LatestLoad<std::vector<VolumeFileEntry>> loads_;
  bool uploading_ = false;

  QToolButton* upload_ = nullptr;
  QToolButton* refresh_;
  QLabel* message_;
  QListView* list_;
  VolumeFileListModel* model_;
};

}  // namespace vl::app
