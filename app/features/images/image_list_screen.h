#pragma once
// The "Images" module: every server's images as a table (wide) or cards,
// narrowed by search, "Dangling only" and a server; remove, prune, run a
// container, the detail page and the pull sheet. Administrators also get the
// registries and policy tabs.

#include <QAbstractTableModel>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/image_view_logic.h"
#include "app/core/latest_load.h"
#include "app/features/app_env.h"
#include "app/widgets/chips.h"
#include "app/widgets/data_table.h"
#include "app/widgets/navigation.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// The filtered images as table rows (the list is shared, only positions change).
class ImageTableModel : public QAbstractTableModel {
 public:
  enum Column { Title, Status, Server, Size, Containers, Created, Id, Actions, ColumnCount };
  explicit ImageTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
  void setImages(const std::vector<ImageSummary>* images, std::vector<size_t> rows);
  const ImageSummary* imageAt(int row) const;
  int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(rows_.size()); }
  int columnCount(const QModelIndex& = {}) const override { return ColumnCount; }
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;

 private:
  const std::vector<ImageSummary>* images_ = nullptr;
  std::vector<size_t> rows_;
};

// Paints the status pill and the two action icons of a row.
class ImageTableDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  // The run and remove icons of the actions cell at `cell`.
  static QRect runRect(const QRect& cell);
  static QRect removeRect(const QRect& cell);
};

class ImageListScreen : public Page {
 public:
  ImageListScreen(ApiClient* api, bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);

  void refresh();
  void setSearch(const QString& text);
  void clearFilters();
  void selectServer(const std::optional<std::string>& serverId);
  void setDanglingOnly(bool on);
  void openDetail(const ImageSummary& image);
  void openPull();
  void removeImage(const ImageSummary& image);
  void runFromImage(const ImageSummary& image);
  void prune(bool all);

  // What the screen shows, for tests and benches.
  bool loading() const { return !images_.has_value() || namesPending_; }
  const std::vector<ImageSummary>* images() const {
    return images_ && *images_ ? &**images_ : nullptr;
  }
  std::vector<const ImageSummary*> shown() const;
  const ServerNames& serverNames() const { return serverNames_; }
  QLineEdit* searchField() const { return search_; }
  ChipRow* serverChips() const { return serverChips_; }
  Chip* danglingChip() const { return dangling_; }
  QPushButton* pruneButton(bool all) const { return all ? pruneAll_ : pruneDangling_; }
  QPushButton* clearFiltersButton() const { return clearFilters_; }
  DataTable* table() const { return table_; }
  bool showingTable() const;
  // The card of the image with `id` on `serverId` (card layout only).
  QWidget* cardFor(const std::string& serverId, const std::string& id) const;
  StateMessage* stateMessage() const { return state_; }
  QTabWidget* tabs() const { return tabs_; }
  QWidget* pullButton() const { return pullInline_; }
  // How "Run container from this image" opens the create sheet (tests record it).
  using CreateOpener = std::function<void(QWidget*, CreateContainerRequest,
                                          std::function<void(std::optional<std::string>)>)>;
  void setCreateOpener(CreateOpener opener) { createOpener_ = std::move(opener); }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  QWidget* buildImagesTab(QWidget* parent);
  void loadServerNames();
  void render();
  void renderList();
  void rebuildChips();
  void placeList();
  std::optional<QString> serverName(const std::string& id) const;
  QWidget* makeCard(const ImageSummary& image, QWidget* parent);

  ApiClient* api_;
  bool admin_;
  AppEnv env_;
  std::optional<ApiResult<std::vector<ImageSummary>>> images_;
  std::optional<std::string> serverFilter_;
  bool danglingOnly_ = false;
  bool pruning_ = false;
  bool namesPending_ = false;
  ServerNames serverNames_;
  // Counts the loads; the cards are rebuilt once per load.
  int generation_ = 0;
  LatestLoad<std::vector<ImageSummary>> loads_;

  QTabWidget* tabs_ = nullptr;
  QWidget* imagesPage_ = nullptr;
  QPushButton* pullInline_ = nullptr;
  QToolButton* pullFab_ = nullptr;
  QLineEdit* search_ = nullptr;
  QWidget* filterRow_ = nullptr;
  ChipRow* serverChips_ = nullptr;
  Chip* dangling_ = nullptr;
  QPushButton* clearFilters_ = nullptr;
  QWidget* pruneBox_ = nullptr;
  QPushButton* pruneDangling_ = nullptr;
  QPushButton* pruneAll_ = nullptr;
  QWidget* progress_ = nullptr;
  QWidget* listArea_ = nullptr;
  StateMessage* state_ = nullptr;
  DataTable* table_ = nullptr;
  ImageTableModel* model_ = nullptr;
  QWidget* cards_ = nullptr;
  std::vector<size_t> rows_;
  CreateOpener createOpener_;
  QPoint pressedAt_;
};

}  // namespace vl::app
