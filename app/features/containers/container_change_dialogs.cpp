/*
 * Runs the dialogs that change a single container, each built on one shared submit cycle. A
 * subclass constructor adds its fields and then calls addError(); confirming runs submit(), which
 * asks the subclass's send() to check the input and start the request. The answer comes back to
 * submit(), which either shows the failure and lets the user try again or calls succeeded() to
 * close the dialog. The show functions at the end create a dialog and pass its answer to the
 * caller's callback.
 */
#include "app/core/qstring_text.h"
#include "app/features/containers/container_change_dialogs.h"

#include <QLabel>

#include "app/core/container_config_logic.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

FormField* field(const QString& label, const QString& hint, const QString& text, QWidget* parent) {
  auto* f = new FormField(label, false, parent);
  if (!hint.isEmpty()) f->edit()->setPlaceholderText(hint);
  f->edit()->setText(text);
  return f;
}

// Gives the first message recorded for the field, or none when the field was accepted.
std::optional<QString> messageFor(const std::vector<ConfigFieldError>& errors, ConfigField f) {
  for (const auto& e : errors)
    if (e.field == f) return qs(e.message);
  return std::nullopt;
}

}  // namespace

ContainerChangeDialog::ContainerChangeDialog(QWidget* parent, const QString& title,
                                             const QString& confirmLabel, QString fallback)
    : AppDialog(parent, title), fallback_(std::move(fallback)) {
  setPreferredWidth(360 + 48);
  cancel_ = addButton("Cancel", "text");
  confirm_ = new BusyButton(confirmLabel, 16, this);
  addButton(confirm_);
  // Enter in a field submits through the field, never through "Cancel".
  cancel_->setAutoDefault(false);
  confirm_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, [this] { answer(false); });
  connect(confirm_, &QPushButton::clicked, this, [this] { submit(); });
}

// Each subclass constructor must call this after adding its fields: it places the line below them,
// and error_ stays null until then although submit() writes to it.
void ContainerChangeDialog::addError() {
  content()->addSpacing(8);
  error_ = errorLabel(this);
  error_->setObjectName("dialogError");
  content()->addWidget(error_);
}

QString ContainerChangeDialog::errorText() const {
  return error_ && !error_->isHidden() ? error_->text() : QString();
}

// Enter in a name field calls this directly, past the disabled buttons, so busy_ is what stops a
// second request while one is running.
void ContainerChangeDialog::submit() {
  if (busy_) return;
  // The input is checked before anything is locked, so a refusal leaves the dialog editable and
  // not busy.
  auto request = send();
  if (!request) return;
  busy_ = true;
  setErrorText(error_, std::nullopt);
  confirm_->setBusy(true);
  cancel_->setEnabled(false);
  // Dismissed meanwhile: the dialog is gone and the outcome is dropped.
  request->then(this, [this](ApiResult<ContainerOpResult> r) {
    // The controls are released before the result is looked at, so both kinds of failure below
    // leave a dialog that can be submitted again.
    busy_ = false;
    confirm_->setBusy(false);
    cancel_->setEnabled(true);
    // The call itself failed: the dialog's own text comes first and the reason follows, as in
    // "Failed to clone container: " and then the error.
    if (!r) {
      setErrorText(error_, fallback_ + ": " + qs(r.error().toString()));
      return;
    }
    // The call went through but the operation was refused. Its own message is shown without a
    // prefix, and the fallback text stands in only when there is none.
    if (!r->success) {
      setErrorText(error_, qs(r->error.value_or(fallback_.toStdString())));
      return;
    }
    succeeded(*r);
  });
}

// ---- Clone and rename

CloneContainerDialog::CloneContainerDialog(ApiClient* api, std::string serverId,
                                           std::string containerId, const std::string& currentName,
                                           QWidget* parent)
    : ContainerChangeDialog(parent, "Clone container", "Clone", "Failed to clone container"),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)) {
  setObjectName("cloneDialog");
  auto* note = new QLabel(
      "Duplicates this container's configuration into a new, not-started container. Data in "
      "volumes is not copied.",
      this);
  note->setWordWrap(true);
  note->setFont(AppText::bodySmall());
  note->setProperty("role", "muted");
  content()->addWidget(note);
  content()->addSpacing(12);
  // Proposes a name derived from the source, so "web" gives "web-clone".
  name_ = field("New container name", {}, qs(currentName + "-clone"), this);
  content()->addWidget(name_);
  addError();
  connect(name_->edit(), &QLineEdit::returnPressed, this, [this] { submit(); });
  name_->edit()->setFocus();
}

std::optional<Pending<ContainerOpResult>> CloneContainerDialog::send() {
  const std::string name = name_->text().trimmed().toStdString();
  // A name that is blank after trimming sends nothing and shows no message; the dialog just stays
  // open.
  if (name.empty()) return std::nullopt;
  return api_->cloneContainer(serverId_, containerId_, name);
}

// The id is stored before answer(true), because the opener's callback reads it through createdId()
// once the answer arrives.
void CloneContainerDialog::succeeded(const ContainerOpResult& r) {
  // Without an id the caller counts it as cancelled.
  created_ = r.containerId;
  answer(true);
}

RenameContainerDialog::RenameContainerDialog(ApiClient* api, std::string serverId,
                                             std::string containerId,
                                             const std::string& currentName, QWidget* parent)
    : ContainerChangeDialog(parent, "Rename container", "Rename", "Failed to rename container"),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)) {
  setObjectName("renameDialog");
  name_ = field("New name", {}, qs(currentName), this);
  content()->addWidget(name_);
  addError();
  connect(name_->edit(), &QLineEdit::returnPressed, this, [this] { submit(); });
  name_->edit()->setFocus();
}

// The name is not compared with the current one, so confirming the prefilled text unchanged still
// sends a request.
std::optional<Pending<ContainerOpResult>> RenameContainerDialog::send() {
  const std::string name = name_->text().trimmed().toStdString();
  if (name.empty()) return std::nullopt;
  return api_->renameContainer(serverId_, containerId_, name);
}

// ---- Resource limits

ResourceLimitsDialog::ResourceLimitsDialog(ApiClient* api, std::string serverId,
                                           std::string containerId, const ResourceLimits& start,
                                           QWidget* parent)
    : ContainerChangeDialog(parent, "Resource limits", "Save", "Failed to update limits"),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)) {
  setObjectName("limitsDialog");
  const LimitTexts t = containerLimitTexts(start);
  cpu_ = field("CPU limit, in cores (blank = unlimited)", "e.g. 1.5", qs(t.cpu), this);
  cpu_->edit()->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  memLimit_ = field("Memory limit, in MB (blank = unlimited)", {}, qs(t.memoryLimit), this);
  memReservation_ =
      field("Memory reservation, in MB (blank = none)",
            "Soft limit, only enforced under host pressure", qs(t.memoryReservation), this);
  pids_ = field("Process limit (blank = unlimited)", {}, qs(t.pids), this);
  bool first = true;
  for (FormField* f : {cpu_, memLimit_, memReservation_, pids_}) {
    if (!first) content()->addSpacing(12);
    first = false;
    // Cores may be fractional, such as 1.5, so the CPU field keeps its own hint while the others
    // ask for digits. These hints only guide input methods such as on-screen keyboards; they do
    // not filter typed text, so send() still has to parse it.
    if (f != cpu_) f->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
    content()->addWidget(f);
  }
  addError();
}

// The order matches the order in which the constructor lays out the fields.
std::vector<QString> ResourceLimitsDialog::fieldErrors() const {
  return {cpu_->errorText(), memLimit_->errorText(), memReservation_->errorText(),
          pids_->errorText()};
}

std::optional<Pending<ContainerOpResult>> ResourceLimitsDialog::send() {
  auto limits =
      containerLimitsFrom({cpu_->text().toStdString(), memLimit_->text().toStdString(),
                           memReservation_->text().toStdString(), pids_->text().toStdString()});
  // An empty list stands in for the errors on success, so the four checks below run either way and
  // an accepted field is passed no message.
  const std::vector<ConfigFieldError> none;
  const auto& errors = limits ? none : limits.error();
  // A refused field is reported under it and nothing is sent: a typo must
  // not lift a limit.
  cpu_->check(messageFor(errors, ConfigField::cpu));
  memLimit_->check(messageFor(errors, ConfigField::memoryLimit));
  memReservation_->check(messageFor(errors, ConfigField::memoryReservation));
  pids_->check(messageFor(errors, ConfigField::pids));
  if (!limits) return std::nullopt;
  // The fields hold cores and MB, but the request carries nano CPUs and bytes: 1.5 cores are
  // 1500000000 nano CPUs.
  return api_->updateResourceLimits(serverId_, containerId_, limits->nanoCpus,
                                    limits->memoryLimitBytes, limits->memoryReservationBytes,
                                    limits->pidsLimit);
}

// ---- Restart policy

RestartPolicyDialog::RestartPolicyDialog(ApiClient* api, std::string serverId,
                                         std::string containerId, int64_t maxRetry,
                                         const std::string& policy, QWidget* parent)
    : ContainerChangeDialog(parent, "Restart policy", "Save", "Failed to update restart policy"),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)) {
  setObjectName("restartPolicyDialog");
  policy_ = new QComboBox(this);
  policy_->setAccessibleName("Restart policy");
  for (const auto& [value, label] : containerRestartPolicies())
    policy_->addItem(qs(label), qs(value));
  // The policy goes through containerKnownPolicy() first, because findData() returns -1 for a
  // value that is not in the list and that index would leave the box with nothing selected.
  policy_->setCurrentIndex(policy_->findData(qs(containerKnownPolicy(policy))));
  content()->addWidget(policy_);
  content()->addSpacing(12);
  // Zero is shown as a blank field, while 5 is shown as "5".
  retry_ = field("Max retry count (0 = unlimited)", {},
                 maxRetry == 0 ? QString() : QString::number(maxRetry), this);
  retry_->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  content()->addWidget(retry_);
  auto showRetry = [this] {
    retry_->setVisible(policy_->currentData().toString() == "on-failure");
  };
  connect(policy_, &QComboBox::currentIndexChanged, this, showRetry);
  // The starting policy was selected before the signal was connected, so the visibility has to be
  // set once by hand. Connecting earlier would have let the handler run before retry_ existed.
  retry_->setVisible(policy_->currentData().toString() == "on-failure");
  addError();
}

std::optional<Pending<ContainerOpResult>> RestartPolicyDialog::send() {
  const std::string policy = policy_->currentData().toString().toStdString();
  // The policy is passed along with the text because the retry field can be hidden and still hold
  // what was typed earlier.
  auto retry = containerRetryFrom(policy, retry_->text().toStdString());
  // A parse error is shown under the field and ends the attempt here, so *retry below is read only
  // when it holds a value.
  if (!retry_->check(retry ? std::nullopt : std::optional(qs(retry.error())))) return std::nullopt;
  return api_->updateRestartPolicy(serverId_, containerId_, policy, *retry);
}

// ---- Openers

void showCloneContainerDialog(QWidget* parent, ApiClient* api, const std::string& serverId,
                              const std::string& containerId, const std::string& currentName,
                              std::function<void(std::optional<std::string>)> done) {
  auto* d = new CloneContainerDialog(api, serverId, containerId, currentName, parent);
  // The dialog pointer is captured because the answer is only a yes or no; the new id has to be
  // read from the dialog itself.
  openDialog(d, [d, done = std::move(done)](std::optional<bool> answer) {
    // Cancelling, dismissing and a success that brought no id all reach the caller as none.
    if (done) done(answer.value_or(false) ? d->createdId() : std::nullopt);
  });
}

void showRenameContainerDialog(QWidget* parent, ApiClient* api, const std::string& serverId,
                               const std::string& containerId, const std::string& currentName,
                               std::function<void(std::optional<bool>)> done) {
  // Unlike clone, the answer is handed on unchanged, so the caller can tell a cancel (false) from
  // a dismissal (none).
  openDialog(new RenameContainerDialog(api, serverId, containerId, currentName, parent),
             std::move(done));
}

void showResourceLimitsDialog(QWidget* parent, ApiClient* api, const std::string& serverId,
                              const std::string& containerId, const ResourceLimits& start,
                              std::function<void(std::optional<bool>)> done) {
  openDialog(new ResourceLimitsDialog(api, serverId, containerId, start, parent), std::move(done));
}

void showRestartPolicyDialog(QWidget* parent, ApiClient* api, const std::string& serverId,
                             const std::string& containerId, int64_t maxRetry,
                             const std::string& policy,
                             std::function<void(std::optional<bool>)> done) {
  openDialog(new RestartPolicyDialog(api, serverId, containerId, maxRetry, policy, parent),
             std::move(done));
}

}  // namespace vl::app
