#pragma once
// What the fleet list screens (networks, volumes) share: the records of every
// server, or of the one chosen by chip, loaded on demand (the last load started
// is the one shown); the spinner while it loads; the load error with "Retry" in
// place of everything; the server chips, whose names are kept across answers so
// that a filtered answer still offers every server seen; and a message in the
// list's place under the chips when it shows nothing.

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/api_pending.h"
#include "app/core/latest_load.h"
#include "app/core/volume_logic.h"
#include "app/widgets/chips.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// The widget side, apart from the record type.
class FleetListFrame {
 public:
  // `progress` shows while a load runs; `loaded` (laid out by a QVBoxLayout)
  // once a list came; `what` names the records in the load error.
  FleetListFrame(Page* page, QWidget* progress, QWidget* loaded, ChipRow* chips, QString what)
      : page_(page), progress_(progress), loaded_(loaded), chips_(chips), what_(std::move(what)) {}
  FleetListFrame(const FleetListFrame&) = delete;
  FleetListFrame& operator=(const FleetListFrame&) = delete;

  const std::optional<std::string>& serverFilter() const { return serverFilter_; }
  void setServerFilter(std::optional<std::string> serverId) { serverFilter_ = std::move(serverId); }
  // The chosen server's name, when one is chosen and its name is known.
  std::optional<std::string> serverFilterName() const;
  const ServerNames& serverNames() const { return serverNames_; }

  StateMessage* state() const { return state_; }
  void clearState();
  // In the list's place, under the chips.
  void showMessage(StateMessageSpec spec);

 protected:
  // The spinner, the list's part or neither (after a failed load).
  void showLoading(bool waiting, bool loaded);
  void showError(const ApiError& error, std::function<void()> retry);
  void showServerChips();

  Page* page_;
  QWidget* progress_;
  QWidget* loaded_;
  ChipRow* chips_;
  QString what_;
  std::optional<std::string> serverFilter_;
  ServerNames serverNames_;
  StateMessage* state_ = nullptr;
};

// R: a record with `serverId` and `serverName`.
template <class R>
class FleetList : public FleetListFrame {
 public:
  using Records = std::vector<R>;
  using Loader = std::function<Pending<Records>(const std::optional<std::string>& serverId)>;
  // `shown` runs once the screen has something to show: while a load runs
  // (records() is null: empty the table) and after a good answer.
  FleetList(Page* page, QWidget* progress, QWidget* loaded, ChipRow* chips, QString what,
            Loader load, std::function<void()> shown)
      : FleetListFrame(page, progress, loaded, chips, std::move(what)),
        load_(std::move(load)),
        shown_(std::move(shown)) {}

  void refresh() {
    result_.reset();
    render();
    loads_.start(page_, load_(serverFilter_), [this](ApiResult<Records> r) {
      result_ = std::move(r);
      render();
    });
  }
  bool loading() const { return !result_.has_value(); }
  const Records* records() const { return result_ && *result_ ? &**result_ : nullptr; }

 private:
  void render() {
    clearState();
    showLoading(!result_, result_ && *result_);
    if (result_ && !*result_) return showError(result_->error(), [this] { refresh(); });
    if (const Records* list = records()) {
      serverNames_ = mergeRecordServers(serverNames_, *list);
      showServerChips();
    }
    shown_();
  }

  Loader load_;
  std::function<void()> shown_;
  std::optional<ApiResult<Records>> result_;
  LatestLoad<Records> loads_;
};

}  // namespace vl::app
