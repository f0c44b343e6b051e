#pragma once
// The pull sheet: a server (unless preset), a private registry or Docker Hub,
// a registry search after a pause in typing, the image's tags as chips, and
// the pull itself.

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/features/app_env.h"
#include "app/widgets/chips.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class PullImageSheet : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kSearchDelay{400};
  static constexpr size_t kMaxTagChips = 30;
  PullImageSheet(ApiClient* api, const AppEnv& env, std::optional<std::string> serverId,
                 std::optional<std::string> serverName, std::function<void(bool)> finish,
                 QWidget* parent = nullptr);

  void onSearchChanged(const QString& text);
  void selectImage(const std::string& name);
  void submit();

  // What the sheet shows, for tests.
  QComboBox* serverBox() const { return servers_; }
  QComboBox* registryBox() const { return registries_; }
  QLineEdit* searchField() const { return search_; }
  QLineEdit* imageField() const { return image_; }
  QLineEdit* tagField() const { return tag_; }
  ChipRow* tagChips() const { return tagChips_; }
  QPushButton* pullButton() const { return pull_; }
  QPushButton* cancelButton() const { return cancel_; }
  const std::vector<RegistrySearchResult>& results() const { return results_; }
  const std::vector<std::string>& tags() const { return tags_; }
  bool searching() const { return searching_; }
  bool loadingTags() const { return loadingTags_; }
  bool pulling() const { return pulling_; }
  QString errorText() const { return error_; }
  // The rows of the result list, for clicks.
  std::vector<QWidget*> resultRows() const;

 private:
  void render();
  std::optional<std::string> selectedRegistry() const;
  // A catalog name of the selected registry, with the registry's host in front.
  std::string qualified(const std::string& name) const;
  std::vector<Registry> registryList_;
  ApiClient* api_;
  std::optional<std::string> presetServer_;
  std::optional<std::string> serverId_;
  std::function<void(bool)> finish_;
  std::unique_ptr<Ticker> timer_;
  std::vector<RegistrySearchResult> results_;
  std::vector<std::string> tags_;
  bool searching_ = false;
  bool loadingTags_ = false;
  bool pulling_ = false;
  QString error_;
  QComboBox* servers_ = nullptr;
  QComboBox* registries_ = nullptr;
  QLineEdit* search_ = nullptr;
  QWidget* searchSpinner_ = nullptr;
  QWidget* resultBox_ = nullptr;
  QLineEdit* image_ = nullptr;
  QWidget* tagProgress_ = nullptr;
  ChipRow* tagChips_ = nullptr;
  QLineEdit* tag_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* pull_ = nullptr;
};

// Opens the sheet over `context`'s window; `done` gets true after a pull that
// succeeded, false when the sheet closed any other way.
void showPullImageDialog(QWidget* context, ApiClient* api, const AppEnv& env,
                         std::optional<std::string> serverId, std::optional<std::string> serverName,
                         std::function<void(bool)> done);
// The open sheet over `w`'s window, if any.
PullImageSheet* openPullSheet(QWidget* w);

}  // namespace vl::app
