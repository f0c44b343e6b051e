#pragma once
// One image of one server: the summary, the engine's inspection (platform,
// layers, labels, environment), the update check and the vulnerability scan
// of its first tag.

#include <QPushButton>
#include <optional>

#include "app/core/api_client.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class ImageDetailScreen : public Page {
 public:
  // `isAdmin`: whether the signed-in user may read the registry records,
  // which give the update check a private registry's credentials.
  ImageDetailScreen(ApiClient* api, ImageSummary summary, bool isAdmin, QWidget* parent = nullptr);

  void checkForUpdate();
  void runScan();

  // What the screen shows, for tests.
  bool detailLoading() const { return !detail_.has_value(); }
  bool scanLoading() const { return scanPending_; }
  const std::optional<ScanResult>* scan() const { return scan_ ? &*scan_ : nullptr; }
  const std::optional<ImageUpdateStatus>& updateStatus() const { return update_; }
  bool checking() const { return checking_; }
  bool scanning() const { return scanning_; }
  QPushButton* checkButton() const { return checkButton_; }
  QPushButton* scanButton() const { return scanButton_; }
  QString scanError() const { return scanError_; }

 private:
  void render();
  QWidget* buildScan(QWidget* parent);
  ApiClient* api_;
  ImageSummary summary_;
  bool admin_ = false;
  std::optional<ApiResult<ImageDetail>> detail_;
  // Outer: a scan load exists (tagged images); inner: the stored or new result.
  std::optional<std::optional<ScanResult>> scan_;
  bool scanPending_ = false;
  std::optional<ImageUpdateStatus> update_;
  bool checking_ = false;
  bool scanning_ = false;
  QString scanError_;
  QWidget* content_ = nullptr;
  QPushButton* checkButton_ = nullptr;
  QPushButton* scanButton_ = nullptr;
};

}  // namespace vl::app
