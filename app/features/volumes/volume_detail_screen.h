#pragma once
// One named volume as its server reports it now: metadata, the containers
// that mount it, labels and how volumes are attached. Administrators browse
// its files, clone an orphaned volume and delete it. Pops with true after a
// clone or a deletion, so the volumes list reloads.

#include <QPushButton>
#include <optional>

#include "app/core/api_client.h"
#include "app/features/app_env.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class VolumeDetailScreen : public Page {
 public:
  VolumeDetailScreen(ApiClient* api, VolumeSummary volume, bool isAdmin, AppEnv env = {},
                     QWidget* parent = nullptr);

  void browseFiles();
  void startClone();
  void startDelete();

  bool loading() const { return !detail_.has_value(); }
  // The volume shown (the server's answer), once it arrived.
  const VolumeSummary* shown() const { return detail_ && *detail_ ? &**detail_ : nullptr; }
  QPushButton* browseButton() const { return browse_; }
  QPushButton* cloneButton() const { return clone_; }
  QPushButton* deleteButton() const { return delete_; }

 private:
  void render();
  void close(bool changed);

  ApiClient* api_;
  VolumeSummary row_;
  bool admin_;
  AppEnv env_;
  std::optional<ApiResult<VolumeSummary>> detail_;
  QWidget* content_ = nullptr;
  QPushButton* browse_ = nullptr;
  QPushButton* clone_ = nullptr;
  QPushButton* delete_ = nullptr;
};

}  // namespace vl::app
