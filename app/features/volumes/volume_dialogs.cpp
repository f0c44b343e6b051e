/*
 * Two dialogs that change volumes on a server: one creates a volume, the other deletes one once
 * its name has been typed. Creation adds a driver field to a shared base dialog and translates the
 * API's answer into that dialog's outcome. Deletion leaves its decisions to state_, which is told
 * of each attempt and each failure. sync() derives the messages and buttons from it, so it has to
 * run after a change to state_, busy_ or the typed text.
 */
#include "app/core/qstring_text.h"
#include "app/features/volumes/volume_dialogs.h"

#include "app/core/status_format.h"
#include "app/widgets/theme.h"

namespace vl::app {


// ---- create

CreateVolumeDialog::CreateVolumeDialog(ApiClient* api, std::optional<std::string> serverId,
                                       std::optional<std::string> serverName, QWidget* parent)
    : CreateOnServerDialog(api, "Create volume", std::move(serverId), std::move(serverName),
                           parent) {
  content()->addSpacing(12);
  driver_ = new FormField("Driver (blank = default)", false, this);
  driver_->edit()->setObjectName("volumeDriver");
  content()->addWidget(driver_);
  addErrorLine();
}

void CreateVolumeDialog::send(const std::string& serverId, const std::string& name,
                              std::function<void(ApiResult<Outcome>)> done) {
  api_->createVolume(serverId, driver_->text().trimmed().toStdString(), name)
      .then(this, [done = std::move(done)](ApiResult<VolumeOpResult> r) {
        // A call that failed is passed on as an error. A call that got through is passed on as a
        // value even when success is false, with the server's text beside it.
        if (!r) return done(std::unexpected(r.error()));
        done(Outcome{r->success, r->error});
      });
}

// ---- delete

VolumeDeleteDialog::VolumeDeleteDialog(ApiClient* api, VolumeSummary volume, QWidget* parent)
    : AppDialog(parent, "Delete volume?"),
      api_(api),
      volume_(std::move(volume)),
      state_(volume_.name) {
  // The parameter has been moved from by now, so the texts below must take the name and server
  // from volume_.
  setPreferredWidth(400 + 48);
  auto* text =
      new QLabel("This permanently deletes \"" + qs(volume_.name) + "\" from " +
                     qs(volume_.serverName) + " and all data it holds. This cannot be undone.",
                 this);
  text->setWordWrap(true);
  content()->addWidget(text);
  content()->addSpacing(12);
  auto* hint = new QLabel("Type \"" + qs(volume_.name) + "\" to confirm.", this);
  hint->setFont(AppText::bodySmall());
  hint->setProperty("role", "muted");
  hint->setWordWrap(true);
  content()->addWidget(hint);
  content()->addSpacing(8);
  field_ = new QLineEdit(this);
  field_->setObjectName("confirmName");
  content()->addWidget(field_);
  content()->addSpacing(12);
  error_ = toneLabel(kFailedColor, this);
  error_->setObjectName("dialogError");
  content()->addWidget(error_);
  inUse_ = toneLabel(kWarningColor, this);
  // The text never changes; sync() only decides whether the line is visible.
  inUse_->setText(
      "This volume is still in use. Forcing removal may break the container(s) using it.");
  content()->addWidget(inUse_);
  cancel_ = addButton("Cancel", "text");
  delete_ = new BusyButton("Delete", 16, this);
  setVariant(delete_, "danger");
  addButton(delete_);
  connect(cancel_, &QPushButton::clicked, this, [this] { answer(false); });
  connect(delete_, &QPushButton::clicked, this, [this] { submit(); });
  connect(field_, &QLineEdit::textChanged, this, [this] { sync(); });
  // Brings the messages and buttons into line with the empty field before the dialog is shown.
  sync();
}

QString VolumeDeleteDialog::errorText() const {
  return error_->isHidden() ? QString() : error_->text();
}

void VolumeDeleteDialog::sync() {
  setErrorText(error_, state_.error() ? std::optional<QString>(qs(*state_.error())) : std::nullopt);
  // Needs an error as well as the offer to force, so the warning appears only together with the
  // failure it explains.
  inUse_->setVisible(state_.error() && state_.forceOffered());
  delete_->setLabel(state_.forceOffered() ? "Force delete" : "Delete");
  delete_->setBusy(busy_);
  // Comes after setBusy(), so that canSubmit() has the last word on whether the button can be
  // clicked.
  delete_->setEnabled(state_.canSubmit(field_->text(), busy_));
  cancel_->setEnabled(!busy_);
}

void VolumeDeleteDialog::submit() {
  // The same test that enables the button in sync(), so no request starts on input the button
  // would turn down.
  if (!state_.canSubmit(field_->text(), busy_)) return;
  // Read before started() updates state_, so the request does what the button's label promised
  // when it was clicked.
  bool force = state_.forceOffered();
  busy_ = true;
  state_.started();
  sync();
  api_->removeVolume(volume_.serverId, volume_.name, force)
      .then(this, [this, force](ApiResult<VolumeOpResult> r) {
        // Cleared before either outcome, so that the sync() after a failure enables "Cancel"
        // again.
        busy_ = false;
        if (r && r->success) {
          answer(true);
          return;
        }
        // Without a value the call itself failed and only its text is known. Otherwise the server
        // declined, and force tells state_ whether that attempt was already a forced one.
        if (!r)
          state_.raised(r.error().toString());
        else
          state_.refused(r->error, force);
        sync();
      });
}

void showCreateVolumeDialog(QWidget* from, ApiClient* api, std::optional<std::string> serverId,
                            std::optional<std::string> serverName,
                            std::function<void(std::optional<bool>)> done) {
  openDialog(
      new CreateVolumeDialog(api, std::move(serverId), std::move(serverName), from->window()),
      std::move(done));
}

// from only serves to find the window that becomes the parent. The dialog can therefore outlive
// the page that asked for it, and done has to allow for that.
void showVolumeDeleteDialog(QWidget* from, ApiClient* api, const VolumeSummary& volume,
                            std::function<void(std::optional<bool>)> done) {
  openDialog(new VolumeDeleteDialog(api, volume, from->window()), std::move(done));
}

}  // namespace vl::app
