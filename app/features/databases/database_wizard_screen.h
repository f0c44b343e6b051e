/*
 * Collects the settings for a new database over several steps, then has the server check them
 * before anything is created. Continuing validates the current step and moves on only if it
 * passes. Reaching the review sends a preview request, and the deploy button stays disabled until
 * a preview succeeds. After a refused preview the user can check again, and a refused creation
 * leaves the page open for another try. The engine passed in decides how many steps there are.
 */
#pragma once
// Creating one managed database from a catalog engine (or a clone restored
// from a backup of an existing one): numbered steps, the server's preview on
// the review step, and the creation. The page answers the new database's id.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/core/database_view.h"
#include "app/features/app_env.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/stepper.h"

namespace vl::app {

class DatabaseWizardScreen : public Page {
 public:
  // The engine is taken by value, so the page keeps its own copy. The client is held as a plain
  // pointer that this class doesn't delete, so it must outlive the page. Leaving both clone
  // arguments empty gives an ordinary creation.
  DatabaseWizardScreen(ApiClient* api, DatabaseEngine engine, AppEnv env = {},
                       std::optional<DatabaseInstance> sourceInstance = std::nullopt,
                       std::optional<std::string> cloneBackupId = std::nullopt,
                       QWidget* parent = nullptr);
  const DatabaseEngine& engine() const { return engine_; }
  // Steps count from 0, so a persistent engine has four (0 to 3) and any other has three (0 to 2).
  // Code that needs the final step must ask here rather than assume 3.
  int lastStep() const { return engine_.persistent ? 3 : 2; }
  void continueStep();
  void back();
  void setProfile(const std::string& profile);
  void recheck();
  void deploy();
  DatabaseRequest request();

  // Parts, for tests.
  Stepper* stepper() const { return stepper_; }
  QComboBox* versionPicker() const { return version_; }
  FormField* nameField() const { return name_; }
  QComboBox* serverPicker() const { return server_; }
  QLabel* serverHint() const { return serverHint_; }
  FormField* databaseNameField() const { return databaseName_; }
  FormField* usernameField() const { return username_; }
  SegmentedButton* profilePicker() const { return profile_; }
  QComboBox* editionPicker() const { return edition_; }
  QCheckBox* licenseBox() const { return license_; }
  FormField* portField() const { return port_; }
  SegmentedButton* accessPicker() const { return access_; }
  QWidget* noAuthNotice() const { return noAuth_; }
  FormField* memoryField() const { return memory_; }
  FormField* cpusField() const { return cpus_; }
  FormField* storageField() const { return storage_; }
  QComboBox* schedulePicker() const { return schedule_; }
  Switch* consistentSwitch() const { return consistent_; }
  FormField* daysField() const { return days_; }
  FormField* countField() const { return count_; }
  QLineEdit* changeRequestField() const { return changeRequest_; }
  BusyButton* deployButton() const { return deploy_; }
  QPushButton* continueButton(int step) const;
  bool previewRunning() const { return previewRunning_; }
  const std::optional<ApiResult<DatabasePreview>>& preview() const { return preview_; }
  // Tests isHidden() rather than isVisible(), because a label on a step that isn't showing is
  // invisible without being hidden itself. The message can therefore be read whichever step is
  // current.
  QString serverError() const {
    return serverError_->isHidden() ? QString() : serverError_->text();
  }

 private:
  QWidget* buildBasics();
  QWidget* buildResources();
  QWidget* buildBackups();
  QWidget* buildReviewFrame();
  void renderReview();
  void syncProfileWidgets();
  void syncAccess();
  void syncDeploy();
  void readFields();
  bool validateStep(int step);
  void startPreview();
  void goTo(int step);
  QWidget* controls(int step, QWidget* parent);
  ApiClient* api_;
  DatabaseEngine engine_;
  AppEnv env_;
  std::optional<DatabaseInstance> source_;
  DatabaseWizardFields f_;
  std::optional<ApiResult<std::vector<Server>>> servers_;
  // Has two layers: an empty optional means no answer is held, while a held result may still be a
  // refusal. Check both before using the preview inside.
  std::optional<ApiResult<DatabasePreview>> preview_;
  bool previewRunning_ = false;
  int previewGeneration_ = 0;
  bool busy_ = false;
  Stepper* stepper_ = nullptr;
  QComboBox* version_ = nullptr;
  FormField* name_ = nullptr;
  QComboBox* server_ = nullptr;
  QLabel* serverHint_ = nullptr;
  QLabel* serverError_ = nullptr;
  FormField* databaseName_ = nullptr;
  FormField* username_ = nullptr;
  SegmentedButton* profile_ = nullptr;
  QLabel* profileNote_ = nullptr;
  QComboBox* edition_ = nullptr;
  QCheckBox* license_ = nullptr;
  FormField* port_ = nullptr;
  SegmentedButton* access_ = nullptr;
  QLabel* accessNote_ = nullptr;
  QWidget* noAuth_ = nullptr;
  FormField* memory_ = nullptr;
  FormField* cpus_ = nullptr;
  FormField* storage_ = nullptr;
  Switch* ha_ = nullptr;
  QComboBox* schedule_ = nullptr;
  Switch* consistent_ = nullptr;
  FormField* days_ = nullptr;
  FormField* count_ = nullptr;
  QVBoxLayout* review_ = nullptr;
  QWidget* reviewContent_ = nullptr;
  QLineEdit* changeRequest_ = nullptr;
  BusyButton* deploy_ = nullptr;
  QPushButton* reviewBack_ = nullptr;
  std::vector<QPushButton*> continues_;
};

}  // namespace vl::app
