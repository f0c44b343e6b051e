/*
 * Declares the tab that lists the stored Compose files. Its data is one optional result which
 * separates loading, failure and success, and the query methods and the drawing both read it. The
 * menu entries and the two text lines are static functions of a file, so they can be checked
 * without a tab.
 */
#pragma once
// The stored Compose files: create, edit, compare versions, sync from Git,
// clone, export and delete.

#include <QPushButton>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/screen_parts.h"

namespace vl::app {

class ComposeFilesTab : public QWidget {
 public:
  ComposeFilesTab(ApiClient* api, bool isAdmin, QWidget* parent = nullptr);

  void refresh();
  void openCreate();
  void openEdit(const ComposeFile& file);
  void openHistory(const ComposeFile& file);
  void remove(const ComposeFile& file);
  void exportYaml(const ComposeFile& file);
  void clone(const ComposeFile& file);
  void syncFromGit(const ComposeFile& file);
  // The deploy flow; ignored while one runs.
  void deploy(const ComposeFile& file);
  bool deploying() const { return deploying_; }
  void choose(const ComposeFile& file, const QString& value);

  struct MenuEntry {
    QString value, label;  // a divider has neither
  };
  static std::vector<MenuEntry> menuFor(const ComposeFile& file);
  static QString servicesLine(const ComposeFile& file);
  static std::optional<QString> gitLine(const ComposeFile& file);

  bool loading() const { return !files_.has_value(); }
  // Null both while loading and after a failure; an empty list gives a valid pointer. The pointer
  // holds only until the next refresh().
  const std::vector<ComposeFile>* files() const { return files_ && *files_ ? &**files_ : nullptr; }
  QWidget* rowFor(const QString& name) const;
  StateMessage* stateMessage() const { return state_; }
  QPushButton* newButton() const { return new_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void render();
  void placeAction();
  ApiClient* api_;
  bool isAdmin_;
  // Stays true from the start of a deploy flow until that flow reports its end.
  bool deploying_ = false;
  std::optional<ApiResult<std::vector<ComposeFile>>> files_;
  LatestLoad<std::vector<ComposeFile>> loads_;
  QVBoxLayout* col_;
  QWidget* content_ = nullptr;
  // Points to the same widget as content_ when an error or the empty state is shown, and is null
  // otherwise.
  StateMessage* state_ = nullptr;
  QPushButton* new_;
  QToolButton* fab_;
};

}  // namespace vl::app
