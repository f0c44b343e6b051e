/*
 * Ties a screen of repositories to dialogs that leave their outcome in members the caller can read
 * back, such as created(), preview() and imported(). An empty optional there means that step has
 * given no result. The screen answers loading() and repositories() from one stored load result, so
 * waiting, failure and success cannot contradict each other. The screen and the dialogs that take
 * an ApiClient hold it as a plain pointer and declare no destructor, so they do not own it and it
 * has to outlive them.
 */
#pragma once
// Registered Git repositories with the Compose files imported from them: add,
// edit and remove repositories, their push webhook, import and re-sync.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/screen_parts.h"

namespace vl::app {

// The push-webhook settings; the secret shows as bullets until "Show".
// Answers true for "Rotate secret", false for "Done".
class WebhookDialog : public AppDialog {
 public:
  WebhookDialog(const GitWebhookInfo& info, bool offerRotate, QWidget* parent);
  QLabel* secretText() const { return secret_; }
  QPushButton* showButton() const { return show_; }
  QPushButton* rotateButton() const { return rotate_; }

 private:
  QLabel* secret_;
  QPushButton* show_;
  // Null until a button is created, so rotateButton() can return null and a caller has to check
  // it.
  QPushButton* rotate_ = nullptr;
};

// Adds or edits a repository; the server checks it can be reached first.
class RepositoryDialog : public BusyDialog {
 public:
  RepositoryDialog(ApiClient* api, std::optional<GitRepository> repo, QWidget* parent);
  void save();
  // After an add, the new repository's webhook.
  const std::optional<GitWebhookInfo>& created() const { return created_; }
  QLineEdit* name() const { return name_; }
  QComboBox* provider() const { return provider_; }
  QLineEdit* url() const { return url_; }
  QLineEdit* branch() const { return branch_; }
  QLineEdit* username() const { return username_; }
  QLineEdit* token() const { return token_; }
  BusyButton* saveButton() const { return save_; }
  // Asks isHidden() rather than isVisible(): a label in a dialog that is not on screen yet is not
  // visible, but it counts as hidden only when it was hidden explicitly. Leftover text in a hidden
  // label is reported as no error.
  QString errorText() const { return error_->isHidden() ? QString() : error_->text(); }

 private:
  ApiClient* api_;
  std::optional<GitRepository> repo_;
  std::optional<GitWebhookInfo> created_;
  QLineEdit *name_, *url_, *branch_, *username_, *token_;
  QComboBox* provider_;
  QLabel* error_;
  BusyButton* save_;
};

// Imports one Compose file from a repository at a branch or tag.
class ImportFromGitDialog : public BusyDialog {
 public:
  ImportFromGitDialog(ApiClient* api, GitRepository repo, QWidget* parent);
  void loadPreview();
  void import();
  const std::optional<ComposeFile>& imported() const { return imported_; }
  const std::string& ref() const { return ref_; }
  const std::optional<GitFilePreview>& preview() const { return preview_; }
  // True once an answer is stored, a failed one included, because refs_ wraps a whole ApiResult.
  // It does not promise that there are refs to choose from.
  bool refsLoaded() const { return refs_.has_value(); }
  QComboBox* refs() const { return refsBox_; }
  QLineEdit* path() const { return path_; }
  QLineEdit* name() const { return name_; }
  QPushButton* previewButton() const { return previewButton_; }
  BusyButton* importButton() const { return import_; }
  QString errorText() const { return error_->isHidden() ? QString() : error_->text(); }
  QString refsError() const { return refsError_->isHidden() ? QString() : refsError_->text(); }
  QString summary() const { return summary_->text(); }

  // The name proposed for a path when none is typed.
  static std::string proposeName(const std::string& path, const std::string& repoName);

 private:
  void renderRefs();
  void renderPreview();
  void setBusyState(bool b);
  void syncImport();
  ApiClient* api_;
  GitRepository repo_;
  std::optional<ApiResult<GitRefs>> refs_;
  std::string ref_;
  std::optional<GitFilePreview> preview_;
  std::optional<ComposeFile> imported_;
  QProgressBar* refsProgress_;
  QLabel* refsError_;
  QWidget* refsRow_;
  QComboBox* refsBox_;
  QLineEdit* path_;
  QPushButton* previewButton_;
  QWidget* previewPane_;
  QLabel* summary_;
  QVBoxLayout* messagesCol_;
  QPlainTextEdit* content_;
  QLineEdit* name_;
  QProgressBar* busyBar_;
  QLabel* error_;
  BusyButton* import_;
};

class GitRepositoriesScreen : public QWidget {
 public:
  GitRepositoriesScreen(ApiClient* api, bool isAdmin, std::function<void()> onComposeFilesChanged,
                        QWidget* parent = nullptr);
  void refresh();
  void addOrEdit(std::optional<GitRepository> repo);
  void remove(const GitRepository& repo);
  void showWebhook(const GitRepository& repo);
  void importFrom(const GitRepository& repo);
  void deployFromRepository(const GitRepository& repo);
  void sync(const ComposeFile& file);

  // Turns false after a failed load too, since data_ then holds the error.
  bool loading() const { return !data_.has_value(); }
  bool syncing() const { return syncing_; }
  // Null both before the first answer and after a failed one: the first test is on the optional,
  // the second on the result inside it. The pointer leads into data_, so it must not be kept
  // across a reload that replaces data_.
  const std::vector<GitRepository>* repositories() const {
    return data_ && *data_ ? &(*data_)->first : nullptr;
  }
  QWidget* cardFor(const QString& name) const;
  QPushButton* addButton() const { return fab_; }
  static QString cardSubtitle(const GitRepository& r);
  static QString fileSubtitle(const ComposeFile& f);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  using Loaded = std::pair<std::vector<GitRepository>, std::vector<ComposeFile>>;
  void render();
  ApiClient* api_;
  bool isAdmin_;
  std::function<void()> onChanged_;
  // Both lists travel as one pair, so the repositories and the files shown with them come from the
  // same load.
  std::optional<ApiResult<Loaded>> data_;
  LatestLoad<Loaded> loads_;
  bool syncing_ = false;
  QVBoxLayout* col_;
  QWidget* content_ = nullptr;
  // Null until a button is created, and addButton() passes that null on.
  QPushButton* fab_ = nullptr;
};

}  // namespace vl::app
