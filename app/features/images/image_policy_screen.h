/*
 * Declares the policy tab and the dialog that asks for a new pattern. The screen holds the last
 * answer for the switch and for the patterns, and its widgets are redrawn from those. The public
 * actions are the ones the widgets trigger, so tests can call them directly, and the accessors
 * expose the state that tests wait on.
 */
#pragma once
// The administrators' "Policy" tab: the approved-image switch and its list
// of patterns.

#include <QPushButton>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class ImagePolicyScreen : public QWidget {
 public:
  explicit ImagePolicyScreen(ApiClient* api, QWidget* parent = nullptr);

  void changePolicy(bool on);  // what changing the switch does
  void reloadPatterns();
  void openAdd();
  void add(const QString& pattern, const QString& note);
  void remove(const ApprovedImage& image);

  Switch* policySwitch() const { return switch_; }
  // Empty both before the answer and after a failed load, so it cannot tell the two apart.
  std::optional<bool> enabledValue() const {
    return enabled_ && *enabled_ ? std::optional<bool>(**enabled_) : std::nullopt;
  }
  bool busy() const { return busy_; }
  bool patternsLoading() const { return !patterns_.has_value(); }
  const std::vector<ApprovedImage>* patterns() const {
    return patterns_ && *patterns_ ? &**patterns_ : nullptr;
  }
  QPushButton* addButton() const { return fab_; }
  QWidget* rowFor(const std::string& id) const;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void renderSwitch();
  void renderPatterns();
  ApiClient* api_;
  // Unset until the first answer; afterwards the stored value or the load's error.
  std::optional<ApiResult<bool>> enabled_;
  std::optional<ApiResult<std::vector<ApprovedImage>>> patterns_;
  // True from sending a switch change until its answer; the switch is disabled meanwhile.
  bool busy_ = false;
  LatestLoad<std::vector<ApprovedImage>> loads_;
  Switch* switch_ = nullptr;
  QVBoxLayout* listCol_ = nullptr;
  QWidget* list_ = nullptr;
  QPushButton* fab_ = nullptr;
};

class AddPatternDialog : public AppDialog {
 public:
  explicit AddPatternDialog(QWidget* parent);
  FormField* pattern() const { return pattern_; }
  FormField* note() const { return note_; }
  QPushButton* submitButton() const { return add_; }

 private:
  FormField *pattern_, *note_;
  QPushButton* add_;
};

}  // namespace vl::app
