/*
 * Collects the input for creating a Docker network and for attaching a container to one, and sends
 * the requests. The create dialog adds driver and internal options to a shared base and supplies
 * the request through send(), translating the reply into the base's outcome. The connect dialog
 * starts loading the server's containers in its constructor, puts the picker in place when they
 * arrive, and submits the selected one. The two functions at the end open the dialogs on the
 * caller's window and pass the answer to its callback.
 */
#include "app/core/qstring_text.h"
#include "app/features/networks/network_dialogs.h"

#include <QPointer>

#include "app/core/status_format.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

constexpr int kContentWidth = 360;

QLabel* fieldLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setProperty("role", "fieldLabel");
  return l;
}

QLabel* redError(QWidget* parent) {
  QLabel* l = toneLabel(kFailedColor, parent);
  l->setObjectName("dialogError");
  return l;
}

}  // namespace

// ---- create

CreateNetworkDialog::CreateNetworkDialog(ApiClient* api, std::optional<std::string> serverId,
                                         std::optional<std::string> serverName, QWidget* parent)
    : CreateOnServerDialog(api, "Create network", std::move(serverId), std::move(serverName),
                           parent) {
  content()->addSpacing(12);
  content()->addWidget(fieldLabel("Driver", this));
  content()->addSpacing(4);
  driver_ = new QComboBox(this);
  driver_->setObjectName("driverBox");
  for (const char* d : {"bridge", "overlay", "macvlan"}) driver_->addItem(d, d);
  content()->addWidget(driver_);
  content()->addSpacing(4);
  internal_ = new QCheckBox("Internal (no external connectivity)", this);
  internal_->setObjectName("internalBox");
  content()->addWidget(internal_);
  // Comes last so that an error appears beneath the options added here.
  addErrorLine();
}

// Keeps two kinds of failure apart: a call that failed is passed on as an error, while a reply in
// which the server refused becomes an Outcome with success false and the server's own message, if
// it gave one.
void CreateNetworkDialog::send(const std::string& serverId, const std::string& name,
                               std::function<void(ApiResult<Outcome>)> done) {
  std::string driver = driver_->currentData().toString().toStdString();
  api_->createNetwork(serverId, driver.empty() ? "bridge" : driver, internal_->isChecked(), name)
      .then(this, [done = std::move(done)](ApiResult<NetworkOpResult> r) {
        if (!r) return done(std::unexpected(r.error()));
        done(Outcome{r->success, r->error});
      });
}

// ---- connect

NetworkConnectDialog::NetworkConnectDialog(ApiClient* api, std::string networkId,
                                           const std::string& networkName, std::string serverId,
                                           QWidget* parent)
    : AppDialog(parent, "Connect a container to " + qs(networkName)),
      api_(api),
      networkId_(std::move(networkId)),
      serverId_(std::move(serverId)) {
  setPreferredWidth(kContentWidth + 48);
  progress_ = new QWidget(this);
  auto* pr = new QHBoxLayout(progress_);
  pr->setContentsMargins(16, 16, 16, 16);
  pr->addWidget(new Spinner(24, 2, progress_), 0, Qt::AlignCenter);
  content()->addWidget(progress_);
  // Created early but added to the layout at the end of the constructor, which places it below the
  // other content.
  error_ = redError(this);
  cancel_ = addButton("Cancel", "text");
  connect_ = new BusyButton("Connect", 16, this);
  addButton(connect_);
  connect(cancel_, &QPushButton::clicked, this, [this] { answer(false); });
  connect(connect_, &QPushButton::clicked, this, [this] { submit(); });
  // The reply arrives after the dialog is on screen. Until then container_ is null, and submitting
  // just asks for a container.
  ContainerFilter filter;
  filter.serverId = serverId_;
  api_->listContainers(filter).then(this, [this](ApiResult<std::vector<FleetContainer>> r) {
    loading_ = false;
    progress_->hide();
    // A failed load reads as a server without containers.
    if (!r || r->empty()) {
      auto* none = new QLabel("No containers found on this server.", this);
      none->setWordWrap(true);
      content()->insertWidget(0, none);
    } else {
      auto* box = new QWidget(this);
      auto* col = new QVBoxLayout(box);
      col->setContentsMargins(0, 0, 0, 0);
      col->setSpacing(4);
      col->addWidget(fieldLabel("Container", box));
      container_ = new QComboBox(box);
      container_->setObjectName("containerBox");
      container_->setPlaceholderText("Container");
      for (const FleetContainer& c : *r) container_->addItem(qs(c.info.name), qs(c.info.containerId));
      // Nothing is preselected, so the user has to choose a container deliberately; submit()
      // rejects index -1.
      container_->setCurrentIndex(-1);
      col->addWidget(container_);
      content()->insertWidget(0, box);
    }
    // Index 1 is right behind the widget that either branch inserted at 0, so the gap separates it
    // from what follows.
    content()->insertSpacing(1, 12);
  });
  content()->addWidget(error_);
}

// Asks isHidden() and not isVisible(), because the latter is also false while the dialog itself is
// not shown, even if an error is set.
QString NetworkConnectDialog::errorText() const {
  return error_->isHidden() ? QString() : error_->text();
}

void NetworkConnectDialog::setBusy(bool busy) {
  busy_ = busy;
  connect_->setBusy(busy);
  cancel_->setEnabled(!busy);
}

void NetworkConnectDialog::submit() {
  // The method is public and can be called without the button, so the disabled state alone would
  // not stop a second request.
  if (busy_) return;
  // A null box covers two cases: the containers are still loading, or the server has none.
  if (!container_ || container_->currentIndex() < 0) {
    setErrorText(error_, QString("Select a container"));
    return;
  }
  setBusy(true);
  setErrorText(error_, std::nullopt);
  api_->connectContainerToNetwork(serverId_, networkId_,
                                  container_->currentData().toString().toStdString())
      .then(this, [this](ApiResult<NetworkOpResult> r) {
        // Released before the outcome is looked at, so a failure leaves the dialog ready for
        // another try.
        setBusy(false);
        if (!r) {
          setErrorText(error_, qs(r.error().toString()));
        } else if (!r->success) {
          setErrorText(error_, r->error ? qs(*r->error) : QString("Connect failed"));
        } else {
          answer(true);
        }
      });
}

void showCreateNetworkDialog(QWidget* from, ApiClient* api, std::optional<std::string> serverId,
                             std::optional<std::string> serverName,
                             std::function<void(std::optional<bool>)> done) {
  openDialog(
      new CreateNetworkDialog(api, std::move(serverId), std::move(serverName), from->window()),
      std::move(done));
}

void showNetworkConnectDialog(QWidget* from, ApiClient* api, const std::string& networkId,
                              const std::string& networkName, const std::string& serverId,
                              std::function<void(std::optional<bool>)> done) {
  openDialog(new NetworkConnectDialog(api, networkId, networkName, serverId, from->window()),
             std::move(done));
}

}  // namespace vl::app
