/*
 * Builds an editable container configuration and turns what was typed into a checked one.
 * ContainerConfigForm lays out fields, combo boxes and growing lists of rows; texts() gathers them
 * as typed, and submit() passes them to containerConfigFrom, which yields either a configuration
 * for onSubmit or errors that showErrors spreads over the fields. PortField is one port row: when
 * its host port loses the focus it asks the server about that port and shows a warning, which does
 * not stop a submission. An error's row number is an index into ports_, so that vector must keep
 * the order in which texts() reads it. Adding or removing rows, showing errors and switching the
 * policy end in resized(), which tells the host.
 */
#include "app/core/qstring_text.h"
#include "app/features/containers/container_config_form.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "app/widgets/theme.h"

namespace vl::app {

namespace {

std::string s(const QString& t) {
  return t.toStdString();
}

// The tooltip doubles as the accessible name, because the button shows an icon and no text.
QToolButton* iconButton(Icon icon, const QString& tip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(makeIcon(icon, AppTheme::scheme().onSurfaceVariant, 20));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  b->setAutoRaise(true);
  return b;
}

// The hint stands in for a label. It is set as the accessible name too, since the placeholder
// disappears once something is typed.
QLineEdit* denseEdit(const QString& hint, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setPlaceholderText(hint);
  e->setAccessibleName(hint);
  return e;
}

QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(AppText::titleSmall());
  return l;
}

// An empty hint falls back to the label, so "Container name" is both the caption and the
// placeholder.
FormField* field(const QString& label, const QString& hint, QWidget* parent) {
  auto* f = new FormField(label, false, parent);
  f->edit()->setPlaceholderText(hint.isEmpty() ? label : hint);
  return f;
}

}  // namespace

// addButton is an out parameter and must not be null. The button is a child of the returned
// widget, so the caller borrows it and connects its click itself.
QWidget* sectionHeader(const QString& title, QToolButton** addButton, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 8, 0, 8);
  row->addWidget(heading(title, w), 1);
  *addButton = iconButton(Icon::add, "Add", w);
  row->addWidget(*addButton);
  return w;
}

// ---- PortField

PortField::PortField(ApiClient* api, std::function<std::optional<std::string>()> serverId,
                     std::optional<std::string> ownContainerId, const PortRowTexts& initial,
                     std::function<void()> onRemove, QWidget* parent)
    : QWidget(parent), api_(api), serverId_(std::move(serverId)), own_(std::move(ownContainerId)) {
  setObjectName("portField");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 8);
  col->setSpacing(2);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  container_ = denseEdit("Container port", this);
  container_->setText(qs(initial.containerPort));
  // This hint only steers input methods such as on-screen keyboards. Letters can still be typed or
  // pasted, so the text has to be checked wherever it is read as a number.
  container_->setInputMethodHints(Qt::ImhDigitsOnly);
  host_ = denseEdit("Host port (optional)", this);
  host_->setText(qs(initial.hostPort));
  host_->setInputMethodHints(Qt::ImhDigitsOnly);
  // FocusOut is delivered to the line edit and not to this widget, so without the filter
  // checkConflict would not run when the field is left.
  host_->installEventFilter(this);
  protocol_ = new QComboBox(this);
  protocol_->setAccessibleName("Protocol");
  // The label is for people; the lower-case item data is what texts() and checkConflict read.
  protocol_->addItem("TCP", "tcp");
  protocol_->addItem("UDP", "udp");
  // Anything other than "udp", an empty protocol included, selects TCP.
  protocol_->setCurrentIndex(initial.protocol == "udp" ? 1 : 0);
  remove_ = iconButton(Icon::deleteOutline, "Remove", this);
  // The callback may be empty. ContainerConfigForm passes an empty one and connects to
  // removeButton() instead, because its handler needs the pointer to the finished row.
  connect(remove_, &QToolButton::clicked, this, [onRemove = std::move(onRemove)] {
    if (onRemove) onRemove();
  });
  row->addWidget(container_, 1);
  row->addWidget(host_, 1);
  row->addWidget(protocol_);
  row->addWidget(remove_);
  col->addLayout(row);
  conflictRow_ = new QWidget(this);
  auto* warn = new QHBoxLayout(conflictRow_);
  warn->setContentsMargins(0, 0, 0, 0);
  warn->setSpacing(4);
  auto* icon = new QLabel(conflictRow_);
  icon->setPixmap(iconPixmap(Icon::warning, QColor::fromRgba(kWarningColor), 14));
  conflictText_ = new QLabel(conflictRow_);
  conflictText_->setObjectName("portConflict");
  conflictText_->setFont(AppText::base(12));
  conflictText_->setStyleSheet(
      QString("color: %1;").arg(cssColor(QColor::fromRgba(kWarningColor))));
  warn->addWidget(icon);
  warn->addWidget(conflictText_, 1);
  conflictRow_->hide();
  col->addWidget(conflictRow_);
  error_ = new QLabel(this);
  error_->setProperty("role", "fieldError");
  error_->hide();
  col->addWidget(error_);
  // The row's refusal is about what was typed: an edit takes it away until the
  // next submission checks again.
  for (QLineEdit* e : {container_, host_})
    connect(e, &QLineEdit::textEdited, this, [this] { setError(QString()); });
}

// Nothing is trimmed or checked here; that is left to containerConfigFrom on submission.
PortRowTexts PortField::texts() const {
  return {s(container_->text()), s(host_->text()), s(protocol_->currentData().toString())};
}

// An empty text hides the label. The constructor clears the message on textEdited, which fires for
// user input only, so a setText from code leaves it standing.
void PortField::setError(const QString& text) {
  error_->setText(text);
  error_->setVisible(!text.isEmpty());
}

// isHidden() looks at the label's own state. isVisible() would also be false while a parent is not
// shown, and a set message would then read as none.
QString PortField::errorText() const {
  return error_->isHidden() ? QString() : error_->text();
}

// The event is only observed: the base class result lets the line edit go on to handle its own
// loss of focus.
bool PortField::eventFilter(QObject* o, QEvent* e) {
  if (o == host_ && e->type() == QEvent::FocusOut) checkConflict();
  return QWidget::eventFilter(o, e);
}

void PortField::setConflict(std::optional<QString> text) {
  conflict_ = std::move(text);
  conflictText_->setText(conflict_.value_or(QString()));
  conflictRow_->setVisible(conflict_.has_value());
}

// Without a server, or with a host port that is empty or not a number, no request is sent and an
// earlier warning is dropped. For example " 8080 " is trimmed and asked about, while "80a" leaves
// ok false.
void PortField::checkConflict() {
  bool ok = false;
  const QString t = host_->text().trimmed();
  const int port = t.toInt(&ok);
  // The server is asked for on each check and not stored, so a choice made after the row was built
  // counts. An empty function means no server.
  const std::optional<std::string> server = serverId_ ? serverId_() : std::nullopt;
  if (!server || t.isEmpty() || !ok) {
    if (conflict_) setConflict(std::nullopt);
    return;
  }
  // Port and protocol are captured by value for the reply, so the warning names what was asked
  // about even if the fields have changed since.
  const std::string protocol = s(protocol_->currentData().toString());
  // Overlapping checks each land as they finish; the last one wins.
  api_->checkPortConflict(*server, port, protocol)
      .then(this, [this, port, protocol](ApiResult<PortConflictResult> r) {
        // A failed request says nothing about the port, so the warning stays as it was.
        if (!r) return;
        // A port held by own_ itself counts as free: if container X publishes 8080 and own_ is X,
        // no warning appears.
        const bool conflict = r->conflict && r->containerId != own_;
        setConflict(conflict
                        ? std::optional<QString>(
                              QString("Port %1/%2 is already in use").arg(port).arg(qs(protocol)))
                        : std::nullopt);
      });
}

// ---- ContainerConfigForm

ContainerConfigForm::ContainerConfigForm(Options options, QWidget* parent)
    : QScrollArea(parent), options_(std::move(options)) {
  setObjectName("containerConfigForm");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column_ = new QWidget;
  auto* col = new QVBoxLayout(column_);
  col->setContentsMargins(16, 0, 16, 16);
  col->setSpacing(8);
  auto* title = new QLabel(options_.title, column_);
  title->setObjectName("formTitle");
  title->setFont(AppText::titleLarge());
  col->addWidget(title);
  // Reparenting hands the caller's header widget to the form, which deletes it along with the
  // column.
  if (options_.header) {
    options_.header->setParent(column_);
    col->addWidget(options_.header);
  }
  col->addSpacing(8);
  const ContainerFormTexts initial =
      options_.initial ? containerFormTexts(*options_.initial) : ContainerFormTexts{};

  image_ = field("Image", "e.g. nginx:latest", column_);
  image_->edit()->setText(qs(initial.image));
  name_ = field("Container name", {}, column_);
  name_->edit()->setText(qs(initial.name));
  command_ = field("Command (optional)", "space-separated, e.g. python app.py", column_);
  command_->edit()->setText(qs(initial.command));
  col->addWidget(image_);
  col->addWidget(name_);
  col->addWidget(command_);

  // Adds a section's header and an empty layout beneath it. Rows added later go into that layout,
  // so they land in their own section and not at the end of the column.
  auto list = [&](const QString& titleText, QToolButton** add) {
    col->addWidget(sectionHeader(titleText, add, column_));
    auto* l = new QVBoxLayout;
    l->setSpacing(0);
    col->addLayout(l);
    return l;
  };
  envList_ = list("Environment variables", &addEnv_);
  portList_ = list("Ports", &addPort_);
  volumeList_ = list("Named volumes", &addVolume_);
  // The lambdas drop the bool that clicked carries and let the default arguments produce an empty
  // row.
  connect(addEnv_, &QToolButton::clicked, this, [this] { addEnvRow(); });
  connect(addPort_, &QToolButton::clicked, this, [this] { addPortRow(); });
  connect(addVolume_, &QToolButton::clicked, this, [this] { addVolumeRow(); });
  // These calls already run resized(), while policy_ and the fields below it are not yet created.
  // resized() must therefore keep to column_ and onResized, which is still empty during
  // construction.
  for (const auto& [k, v] : initial.env) addEnvRow(k, v);
  for (const auto& p : initial.ports) addPortRow(p);
  for (const auto& v : initial.volumes) addVolumeRow(v);

  col->addWidget(heading("Restart policy", column_));
  policy_ = new QComboBox(column_);
  policy_->setObjectName("restartPolicy");
  policy_->setAccessibleName("Restart policy");
  for (const auto& [value, label] : containerRestartPolicies())
    policy_->addItem(qs(label), qs(value));
  // findData gives -1 for a policy that is not in the list; max turns that into 0, the first
  // entry.
  policy_->setCurrentIndex(std::max(0, policy_->findData(qs(initial.restartPolicy))));
  col->addWidget(policy_);
  retry_ = field("Max retry count (0 = unlimited)", {}, column_);
  retry_->edit()->setText(qs(initial.maxRetry));
  retry_->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  col->addWidget(retry_);
  auto showRetry = [this] {
    retry_->setVisible(policy_->currentData().toString() == "on-failure");
    resized();
  };
  // Connected only after the policy was preselected and retry_ exists, since the handler uses
  // retry_. The first visibility is therefore set by hand on the next line.
  connect(policy_, &QComboBox::currentIndexChanged, this, showRetry);
  retry_->setVisible(initial.restartPolicy == "on-failure");

  col->addSpacing(8);
  col->addWidget(heading("Resource limits", column_));
  cpu_ = field("CPU limit, in cores (blank = unlimited)", "e.g. 1.5", column_);
  cpu_->edit()->setText(qs(initial.cpu));
  cpu_->edit()->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  memLimit_ = field("Memory limit, in MB (blank = unlimited)", {}, column_);
  memLimit_->edit()->setText(qs(initial.memoryLimit));
  memReservation_ = field("Memory reservation, in MB (blank = none)", {}, column_);
  memReservation_->edit()->setText(qs(initial.memoryReservation));
  pids_ = field("Process limit (blank = unlimited)", {}, column_);
  pids_->edit()->setText(qs(initial.pids));
  for (FormField* f : {cpu_, memLimit_, memReservation_, pids_}) col->addWidget(f);
  for (FormField* f : {memLimit_, memReservation_, pids_})
    f->edit()->setInputMethodHints(Qt::ImhDigitsOnly);

  error_ = errorLabel(column_);
  error_->setObjectName("formError");
  col->addWidget(error_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  cancel_ = new QPushButton("Cancel", column_);
  submit_ = new BusyButton(options_.submitLabel, 16, column_);
  buttons->addWidget(cancel_, 1);
  buttons->addWidget(submit_, 1);
  col->addLayout(buttons);
  col->addStretch(1);
  // onCancel is read at the time of the click, so the host can set it after construction, and
  // leaving it empty is allowed.
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (onCancel) onCancel();
  });
  connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
  // Comes last because QScrollArea expects the widget to have its layout already. From here on the
  // scroll area owns column_, which was created without a parent.
  setWidget(column_);
}

QSize ContainerConfigForm::sizeHint() const {
  // The whole column: the sheet around it caps the height to the window.
  return column_->sizeHint() + QSize(0, 2);
}

// The column takes its new size before the host is told, so a host that reads sizeHint() in
// onResized sees the current height.
void ContainerConfigForm::resized() {
  column_->adjustSize();
  updateGeometry();
  if (onResized) onResized();
}

void ContainerConfigForm::addEnvRow(const std::string& key, const std::string& value) {
  auto* row = new QWidget(column_);
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 0, 0, 8);
  l->setSpacing(8);
  // The braces fill EnvRow by position: row, key, value, remove. The three inner widgets are
  // children of row, so deleting row deletes them as well.
  EnvRow r{row, denseEdit("KEY", row), denseEdit("value", row),
           iconButton(Icon::deleteOutline, "Remove", row)};
  r.key->setText(qs(key));
  r.value->setText(qs(value));
  l->addWidget(r.key, 1);
  l->addWidget(r.value, 1);
  l->addWidget(r.remove);
  // Matches by pointer, as indexes shift when an earlier row goes. The entry is erased first so
  // that texts() no longer reads it, and deleteLater is needed because the clicked button sits
  // inside the row and is still emitting its signal.
  connect(r.remove, &QToolButton::clicked, this, [this, row] {
    std::erase_if(env_, [row](const EnvRow& e) { return e.row == row; });
    row->deleteLater();
    resized();
  });
  env_.push_back(r);
  envList_->addWidget(row);
  // A child created under a visible parent starts hidden, and layouts skip hidden widgets. It has
  // to be shown before resized() for the height to include it.
  row->show();
  resized();
}

// Removing a row shifts the later ones down in ports_. A message already shown lives in its
// PortField and stays with it; row numbers are worked out afresh on the next submission.
void ContainerConfigForm::addPortRow(const PortRowTexts& texts) {
  auto* f =
      new PortField(options_.api, options_.serverId, options_.ownContainerId, texts, {}, column_);
  connect(f->removeButton(), &QToolButton::clicked, this, [this, f] {
    std::erase(ports_, f);
    f->deleteLater();
    resized();
  });
  ports_.push_back(f);
  portList_->addWidget(f);
  f->show();
  resized();
}

void ContainerConfigForm::addVolumeRow(const VolumeRowTexts& texts) {
  auto* row = new QWidget(column_);
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 0, 0, 8);
  l->setSpacing(8);
  VolumeRow r{row, denseEdit("Volume name", row), denseEdit("Mount path", row),
              new QCheckBox("RO", row), iconButton(Icon::deleteOutline, "Remove", row)};
  r.name->setText(qs(texts.name));
  r.target->setText(qs(texts.target));
  r.readOnly->setChecked(texts.readOnly);
  r.readOnly->setFont(AppText::base(12));
  l->addWidget(r.name, 1);
  l->addWidget(r.target, 1);
  l->addWidget(r.readOnly);
  l->addWidget(r.remove);
  // Same order as for environment rows: forget the entry, then delete the widget once its click
  // has been handled.
  connect(r.remove, &QToolButton::clicked, this, [this, row] {
    std::erase_if(volumes_, [row](const VolumeRow& v) { return v.row == row; });
    row->deleteLater();
    resized();
  });
  volumes_.push_back(r);
  volumeList_->addWidget(row);
  row->show();
  resized();
}

// Blank rows are included, and so is the retry count while its field is hidden. Ports keep the
// order of ports_, so entry i in the result belongs to ports_[i].
ContainerFormTexts ContainerConfigForm::texts() const {
  ContainerFormTexts t;
  t.image = s(image_->text());
  t.name = s(name_->text());
  t.command = s(command_->text());
  for (const auto& e : env_) t.env.emplace_back(s(e.key->text()), s(e.value->text()));
  for (const PortField* p : ports_) t.ports.push_back(p->texts());
  for (const auto& v : volumes_)
    t.volumes.push_back({s(v.name->text()), s(v.target->text()), v.readOnly->isChecked()});
  t.restartPolicy = s(policy_->currentData().toString());
  t.maxRetry = s(retry_->text());
  t.cpu = s(cpu_->text());
  t.memoryLimit = s(memLimit_->text());
  t.memoryReservation = s(memReservation_->text());
  t.pids = s(pids_->text());
  return t;
}

// Single fields are looked up with row -1 and port fields with their index; the first match wins.
// Fields without a match are passed nullopt, so that an earlier refusal does not linger.
void ContainerConfigForm::showErrors(const std::vector<ConfigFieldError>& errors) {
  auto message = [&](ConfigField f, int row = -1) -> std::optional<QString> {
    for (const auto& e : errors)
      if (e.field == f && e.row == row) return qs(e.message);
    return std::nullopt;
  };
  image_->check(message(ConfigField::image));
  name_->check(message(ConfigField::name));
  retry_->check(message(ConfigField::maxRetry));
  cpu_->check(message(ConfigField::cpu));
  memLimit_->check(message(ConfigField::memoryLimit));
  memReservation_->check(message(ConfigField::memoryReservation));
  pids_->check(message(ConfigField::pids));
  for (size_t i = 0; i < ports_.size(); ++i) {
    const int row = static_cast<int>(i);
    auto c = message(ConfigField::containerPort, row);
    auto h = message(ConfigField::hostPort, row);
    // A row has one error line, so a container port error hides a host port error until the first
    // is put right.
    ports_[i]->setError(c ? "Container port: " + *c : h ? "Host port: " + *h : QString());
  }
  resized();
}

// The busy test is needed because this method is public and can be called without the button.
// onSubmit runs only for a configuration that passed the checks.
void ContainerConfigForm::submit() {
  if (submit_->busy()) return;
  auto config = containerConfigFrom(texts());
  if (!config) {
    showErrors(config.error());
    return;
  }
  showErrors({});
  if (onSubmit) onSubmit(*config);
}

// Called by the host around its request; submit() does not set it. Cancel is disabled meanwhile,
// but the input fields stay editable.
void ContainerConfigForm::setBusy(bool busy) {
  submit_->setBusy(busy);
  cancel_->setEnabled(!busy);
}

// This is the message for the form as a whole, placed above the buttons and separate from the
// refusals under single fields.
void ContainerConfigForm::setError(const std::optional<QString>& text) {
  setErrorText(error_, text);
  resized();
}

QString ContainerConfigForm::errorText() const {
  return error_->isHidden() ? QString() : error_->text();
}

QString ContainerConfigForm::fieldError(ConfigField f) const {
  switch (f) {
    case ConfigField::image:
      return image_->errorText();
    case ConfigField::name:
      return name_->errorText();
    case ConfigField::maxRetry:
      return retry_->errorText();
    case ConfigField::cpu:
      return cpu_->errorText();
    case ConfigField::memoryLimit:
      return memLimit_->errorText();
    case ConfigField::memoryReservation:
      return memReservation_->errorText();
    case ConfigField::pids:
      return pids_->errorText();
    // Both port fields give the first row that has a message, whichever of the two was asked for;
    // the text's prefix tells them apart.
    case ConfigField::containerPort:
    case ConfigField::hostPort:
      for (const PortField* p : ports_)
        if (!p->errorText().isEmpty()) return p->errorText();
      return {};
  }
  return {};
}

}  // namespace vl::app
