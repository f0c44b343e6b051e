// The cluster screen's changes: the workload form with its dry run and
// review, revisions and rollback, deletion, and the model-server form.

#include <QIntValidator>
#include <QScrollArea>

#include "app/features/kubernetes/dialog_controllers.h"
#include "app/features/kubernetes/kube_widgets.h"
#include "app/features/kubernetes/kubernetes_cluster_screen.h"
#include "app/widgets/theme.h"

namespace vl::app {

// ---- dialogs

KubeFormDialog::KubeFormDialog(QWidget* parent, const QString& title, const QString& submitLabel,
                               const QString& busyLabel)
    : AppDialog(parent, title), submitLabel_(submitLabel), busyLabel_(busyLabel) {
  // The rows sit in a widget of their own so that subclasses can reach it through
  // fields()->parentWidget() and use it as the parent of their inputs.
  auto* box = new QWidget(this);
  // 480 wide where the window has room; narrower windows get a narrower form.
  setPreferredWidth(480 + 48);
  fields_ = new QVBoxLayout(box);
  fields_->setContentsMargins(0, 0, 0, 0);
  fields_->setSpacing(0);
  content()->addWidget(box);
  // Cancel is wired here, but Submit is left for the flow that opens the dialog to connect.
  // Submitting does not close the form: it starts a dry run, and the form answers true after the
  // real request has succeeded.
  cancel_ = addButton("Cancel", "text");
  submit_ = addButton(submitLabel, "filled");
  connect(cancel_, &QPushButton::clicked, this, [this] { answer(false); });
}

// Locks both buttons while a request or its review is pending, and swaps the submit label as the
// visible sign of it. A flow that set this to true must set it back on each path that leaves the
// form open, or the user can neither retry nor cancel.
void KubeFormDialog::setBusy(bool busy) {
  busy_ = busy;
  cancel_->setEnabled(!busy);
  submit_->setEnabled(!busy);
  submit_->setText(busy ? busyLabel_ : submitLabel_);
}

namespace {

// A hint for on-screen keyboards, not a validator: the text stays a string and goes into the form
// as typed. The same pointer is returned so the call can wrap the creation of the field.
QLineEdit* numeric(QLineEdit* e) {
  e->setInputMethodHints(Qt::ImhDigitsOnly);
  return e;
}

// Gives an empty string both when nothing is selected and when the selected entry was added
// without data, as "No GPU" is. Callers treat the two cases alike.
std::string comboText(QComboBox* c) {
  QVariant v = c->currentData();
  return v.isValid() ? v.toString().toStdString() : std::string();
}

// The first entry carries no data, so comboText() reads it as an empty resource. Real resources
// start at index 1 and store their name as data. A chosen name that is not among the choices gives
// findData() == -1, which leaves the dropdown without a selection.
QComboBox* gpuDropdown(QVBoxLayout* col, QWidget* parent, const QString& none,
                       const std::vector<std::string>& choices, const std::string& chosen) {
  auto* c = kubeDropdown(col, "GPU resource (optional)", parent);
  c->setObjectName("gpuResource");
  c->addItem(none);
  for (const auto& g : choices) c->addItem(kq(g), kq(g));
  if (!chosen.empty()) c->setCurrentIndex(c->findData(kq(chosen)));
  return c;
}

}  // namespace

// One form serves both deploying and updating. An update locks namespace and name, because
// together they identify the deployment the request is sent to. The starting values are also kept
// in initial_, which form() builds on.
WorkloadDialog::WorkloadDialog(QWidget* parent, const WorkloadForm& f, bool update)
    : KubeFormDialog(parent, update ? "Update deployment" : "Deploy to Kubernetes",
                     update ? "Update" : "Deploy", "Saving\u2026"),
      initial_(f) {
  setObjectName("workloadDialog");
  QWidget* box = fields()->parentWidget();
  ns = kubeDropdown(fields(), "Namespace", box, 0);
  ns->setObjectName("namespace");
  for (const auto& n : f.namespaceChoices) ns->addItem(kq(n), kq(n));
  // Set explicitly even when nothing matches: -1 clears a selection the combo box may have made
  // while it was filled, so an unknown namespace is not silently replaced by the first one.
  ns->setCurrentIndex(ns->findData(kq(f.ns)));
  ns->setEnabled(!update);
  name = kubeLineField(fields(), "Deployment name", kq(f.name), box);
  name->setReadOnly(update);
  image = kubeLineField(fields(), "Container image", kq(f.image), box);
  replicas = numeric(kubeLineField(fields(), "Replicas", kq(f.replicas), box));
  cpu = kubeLineField(fields(), "CPU request and limit (e.g. 500m)", kq(f.cpu), box);
  memory = kubeLineField(fields(), "Memory request and limit (e.g. 1Gi)", kq(f.memory), box);
  // Without GPU resources to offer, neither GPU input is created, so code that reads them has to
  // test gpu first, as form() does.
  if (!f.gpuChoices.empty()) {
    gpu = gpuDropdown(fields(), box, "No GPU", f.gpuChoices, f.gpuResource);
    gpuCount = numeric(kubeLineField(fields(), "GPU count", kq(f.gpuCount), box));
  }
  fields()->addSpacing(8);
  auto* note = new QLabel("The Kubernetes API validates this change in dry-run mode first.", box);
  note->setProperty("role", "muted");
  note->setWordWrap(true);
  fields()->addWidget(note);
  fields()->addStretch(1);
}

// Starts from the initial values and overwrites what has an input, so anything without one
// survives. With no GPU choices, for example, the GPU resource and count the form was opened with
// are passed on unchanged.
WorkloadForm WorkloadDialog::form() const {
  WorkloadForm f = initial_;
  // An empty result means no selection, not an empty namespace. If the form was opened for
  // "team-a" and the list lacks it, the index is -1, the text is empty and "team-a" stays in
  // place.
  std::string chosen = comboText(ns);
  if (!chosen.empty()) f.ns = chosen;
  f.name = name->text().toStdString();
  f.image = image->text().toStdString();
  f.replicas = replicas->text().toStdString();
  f.cpu = cpu->text().toStdString();
  f.memory = memory->text().toStdString();
  // Choosing "No GPU" stores an empty resource over the initial one, while the count is still
  // copied from its input.
  if (gpu) {
    f.gpuResource = comboText(gpu);
    f.gpuCount = gpuCount->text().toStdString();
  }
  return f;
}

// The submit button reads "Review" because pressing it deploys nothing yet: it leads to a dry run
// and then to a confirmation.
ModelServerDialog::ModelServerDialog(QWidget* parent, const std::vector<std::string>& namespaces,
                                     const std::vector<std::string>& gpuResources,
                                     const std::string& chosenNs)
    : KubeFormDialog(parent, "Deploy Ollama model", "Review", "Checking\u2026"),
      chosenNs_(chosenNs) {
  setObjectName("modelServerDialog");
  QWidget* box = fields()->parentWidget();
  // A default-constructed form supplies the starting texts, so the defaults live in
  // ModelServerForm and not in this dialog.
  ModelServerForm f;
  ns = kubeDropdown(fields(), "Namespace", box, 0);
  ns->setObjectName("namespace");
  for (const auto& n : namespaces) ns->addItem(kq(n), kq(n));
  // A namespace that left the cluster after it was chosen stays the
  // request's, shown as the dropdown's hint.
  ns->setPlaceholderText(kq(chosenNs));
  ns->setCurrentIndex(ns->findData(kq(chosenNs)));
  name = kubeLineField(fields(), "Service name", kq(f.name), box);
  model = kubeLineField(fields(), "Ollama model (e.g. llama3.2:1b)", kq(f.model), box);
  cpu = kubeLineField(fields(), "CPU request", kq(f.cpu), box);
  memory = kubeLineField(fields(), "RAM request", kq(f.memory), box);
  storage = numeric(kubeLineField(fields(), "Model storage (GiB)", kq(f.storageGi), box));
  if (!gpuResources.empty()) {
    gpu = gpuDropdown(fields(), box, "CPU only", gpuResources, "");
    gpuCount = numeric(kubeLineField(fields(), "GPU count", kq(f.gpuCount), box));
  }
  fields()->addStretch(1);
}

// Unlike the workload form, this begins with fresh defaults, since the dialog keeps nothing from
// its opening but the chosen namespace. That namespace is the fallback when the dropdown has no
// selection.
ModelServerForm ModelServerDialog::form() const {
  ModelServerForm f;
  std::string chosen = comboText(ns);
  f.ns = chosen.empty() ? chosenNs_ : chosen;
  f.name = name->text().toStdString();
  f.model = model->text().toStdString();
  f.cpu = cpu->text().toStdString();
  f.memory = memory->text().toStdString();
  f.storageGi = storage->text().toStdString();
  if (gpu) {
    f.gpuResource = comboText(gpu);
    f.gpuCount = gpuCount->text().toStdString();
  }
  return f;
}

RevisionDialog::RevisionDialog(QWidget* parent, const QString& title, int width)
    : AppDialog(parent, title) {
  setObjectName("revisionDialog");
  list_ = new KubeListView(this);
  list_->setFitsContent(true);
  list_->setFixedWidth(width);
  // The row number indexes choices_, which is empty until setRevisions() has run, hence the bounds
  // check. Rows whose choice is empty are ignored here too, besides being marked as not tappable.
  list_->onTap = [this](int row, bool) {
    if (row < 0 || row >= static_cast<int>(choices_.size()) || !choices_[static_cast<size_t>(row)])
      return;
    // Stored before answering, because the code that handles the answer reads the revision through
    // chosen().
    chosen_ = choices_[static_cast<size_t>(row)];
    answer(true);
  };
  content()->addWidget(list_);
  auto* close = addButton("Close", "text");
  connect(close, &QPushButton::clicked, this, [this] { answer(false); });
}

// Takes two parallel lists: choices[i] is the revision that tapping rows[i] selects, or nothing if
// that row can't be selected. The lists must have the same length, since the loop below indexes
// choices by row.
void RevisionDialog::setRevisions(std::vector<KubeRow> rows,
                                  std::vector<std::optional<int64_t>> choices,
                                  const QString& emptyText) {
  if (rows.empty()) {
    list_->hide();
    auto* none = new QLabel(emptyText, this);
    // The label takes the width of the hidden list, so an empty dialog is as wide as a filled one.
    none->setFixedWidth(list_->width());
    content()->addWidget(none);
  }
  // Has to run before choices is moved into the member on the next line.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].tappable = choices[i].has_value();
  choices_ = std::move(choices);
  list_->rows()->setRows(std::move(rows));
}

// Builds a two-button question and returns it unopened; the caller opens it with openDialog(). The
// buttons answer false and true, and a dismissal brings no value, so callers compare with true and
// treat everything else as a no.
AppDialog* kubeChoiceDialog(QWidget* parent, const QString& title, const QString& text,
                            const QString& no, const QString& yes) {
  auto* d = new AppDialog(parent, title);
  auto* body = new QLabel(text, d);
  body->setObjectName("dialogText");
  body->setWordWrap(true);
  body->setMinimumWidth(420);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  d->content()->addWidget(body);
  auto* back = d->addButton(no, "text");
  auto* ok = d->addButton(yes, "filled");
  QObject::connect(back, &QPushButton::clicked, d, [d] { d->answer(false); });
  QObject::connect(ok, &QPushButton::clicked, d, [d] { d->answer(true); });
  return d;
}

// ---- workload flows

void KubernetesClusterScreen::deploy(const Json* existing) {
  // The path is form, dry run, review, real request, refresh. The form stays open and busy
  // underneath the review, so going back or failing returns the user to the values already typed.
  if (!isVisible()) return;
  // Copied because the callbacks below run after this function has returned, when the caller's
  // object may no longer exist.
  std::optional<Json> current = existing ? std::optional<Json>(*existing) : std::nullopt;
  WorkloadForm start = kubeWorkloadForm(namespaces_, gpuResources_, filter_ns_, existing);
  auto* d = new WorkloadDialog(window(), start, existing != nullptr);
  // The lambdas hold the dialog twice: d to use it, and this guarded pointer to learn whether it
  // is still there. They must not touch d before dialogOpen(form) has confirmed it.
  QPointer<AppDialog> form(d);
  QPointer<KubernetesClusterScreen> self(this);
  // Copies of the id and the client let the lambdas send requests without going through the
  // screen.
  std::string id = id_;
  ApiClient* api = api_;
  auto submit = [self, form, d, current, id, api] {
    if (!dialogOpen(form) || d->busy()) return;
    // Built once per submit and then shared by the dry run, the review text and the real request,
    // so what is applied is exactly what was checked and shown.
    Json request = kubeWorkloadRequest(d->form());
    std::string ns = d->form().ns;
    std::string name = d->name->text().toStdString();
    d->setBusy(true);
    // Both rounds go through this one lambda and differ just in the dryRun flag. An existing
    // deployment is addressed by namespace and name; a new one carries them in its request.
    auto call = [api, id, current, ns, name, request](bool dryRun) {
      return current ? api->updateKubernetesWorkload(id, ns, name, request, dryRun)
                     : api->deployKubernetesWorkload(id, request, dryRun);
    };
    // Screen and form are tested separately since either can be gone without the other: the
    // message needs the screen, unlocking needs the form.
    auto fail = [self, form, d](const ApiError& e) {
      if (self) showSnackBar(self, kq(e.toString()));
      if (dialogOpen(form)) d->setBusy(false);
    };
    call(true).then(d, [=](ApiResult<Json> dry) {
      if (!dialogOpen(form)) return;
      if (!dry) return fail(dry.error());
      auto* review = kubeChoiceDialog(
          d, current ? "Review update" : "Review deployment",
          kq(kubeWorkloadReview(request, current ? &*current : nullptr, *dry)), "Back", "Apply");
      review->setObjectName("workloadReview");
      openDialog(review, [=](std::optional<bool> apply) {
        if (!dialogOpen(form)) return;
        // Covers both "Back" and a dismissed review: the form is unlocked for editing, and the
        // next submit starts over with a new dry run.
        if (apply != true) return d->setBusy(false);
        // The change is under way: its end reloads the overview even when
        // the form was dismissed meanwhile.
        call(false).then(self, [=](ApiResult<Json> done) {
          if (!done) return fail(done.error());
          if (dialogOpen(form)) d->answer(true);
          if (self) self->refresh();
        });
      });
    });
  };
  connect(d->submitButton(), &QPushButton::clicked, d, submit);
  showDialogDisposing(d, {d->name, d->image, d->cpu, d->memory, d->replicas, d->gpuCount}, {});
}

// Loads the revisions, lets the user pick one, tries the rollback as a dry run, asks for
// confirmation and then performs it. Namespace and name are copied first, as the later steps run
// when the reference may be stale.
void KubernetesClusterScreen::history(const Json& deployment) {
  std::string ns = kubeField(deployment, "namespace"), name = kubeField(deployment, "name");
  QPointer<KubernetesClusterScreen> self(this);
  api_->kubernetesRevisions(id_, ns, name)
      .then(this, [self, ns, name](ApiResult<std::vector<Json>> r) {
        // The reply may arrive after the user has left the screen; a dialog must not pop up over
        // another one then.
        if (!self || !self->isVisible()) return;
        if (!r) return showSnackBar(self, kq(r.error().toString()));
        auto* d = new RevisionDialog(self->window(), kq(name) + " revisions", 420);
        std::vector<KubeRow> rows;
        std::vector<std::optional<int64_t>> choices;
        for (const Json& rev : *r) {
          KubeRow row;
          row.title =
              kq("Revision " + kubeField(rev, "revision") + " \u00b7 " + kubeField(rev, "image"));
          row.subtitle = kq(kubeField(rev, "createdAt"));
          // A revision without the field counts as not current.
          bool current = rev.value("current", Json(false)) == Json(true);
          // A missing number becomes a null value, which fails the integer test below. The
          // reference is bound to a temporary here, whose life it extends to the end of the loop
          // pass.
          const Json& n = rev.contains("revision") ? rev["revision"] : Json();
          if (current)
            row.trailingText = "Current";
          else
            row.leading = Icon::restore;
          // With revisions 7 (current), 6 and 5 the choices are {none, 6, 5}, so 7 can't be
          // picked. A revision that isn't stored as an integer also gets none. Adding one choice
          // and one row per pass keeps the two lists aligned.
          choices.push_back(!current && n.is_number_integer() ? std::optional(n.get<int64_t>())
                                                              : std::nullopt);
          rows.push_back(std::move(row));
        }
        d->setRevisions(std::move(rows), std::move(choices), "No retained revisions found.");
        openDialog(d, [self, d, ns, name](std::optional<bool> a) {
          if (!self || a != true || !d->chosen()) return;
          int64_t revision = *d->chosen();
          // The trailing true requests a dry run; the call after the confirmation leaves it out
          // and really rolls back.
          self->api_->rollbackKubernetesWorkload(self->id_, ns, name, revision, true)
              .then(self, [self, ns, name, revision](ApiResult<Nothing> dry) {
                // Checked again because the dry run took time as well, and the confirmation should
                // not open over a screen that is no longer shown.
                if (!self || !self->isVisible()) return;
                if (!dry) return showSnackBar(self, kq(dry.error().toString()));
                auto* c = kubeChoiceDialog(self->window(), "Roll back deployment?",
                                           kq(kubeRollbackText(ns, name, revision)), "Cancel",
                                           "Roll back");
                openDialog(c, [self, ns, name, revision](std::optional<bool> ok) {
                  if (!self || ok != true) return;
                  self->api_->rollbackKubernetesWorkload(self->id_, ns, name, revision)
                      .then(self, [self](ApiResult<Nothing> done) {
                        if (!done) return showSnackBar(self, kq(done.error().toString()));
                        self->refresh();
                      });
                });
              });
        });
      });
}

// Deletion has no dry run; the confirmation is the single step before the request. The names are
// copied out of the JSON because the answer comes after this function has returned.
void KubernetesClusterScreen::deleteWorkload(const Json& deployment) {
  std::string ns = kubeField(deployment, "namespace"), name = kubeField(deployment, "name");
  auto* d = kubeChoiceDialog(
      window(), "Delete deployment?",
      kq("Delete " + ns + "/" + name + " and its Pods? Persistent volumes will be retained."),
      "Cancel", "Delete");
  QPointer<KubernetesClusterScreen> self(this);
  openDialog(d, [self, ns, name](std::optional<bool> a) {
    if (!self || a != true) return;
    self->api_->deleteKubernetesWorkload(self->id_, ns, name)
        .then(self, [self](ApiResult<Nothing> r) {
          if (!r) return showSnackBar(self, kq(r.error().toString()));
          self->refresh();
        });
  });
}

// ---- model server

void KubernetesClusterScreen::deployOllama() {
  // Follows the same path as deploy(), but creates a new service and so has no existing object to
  // compare with in the review.
  if (!isVisible()) return;
  auto* d = new ModelServerDialog(window(), namespaces_, gpuResources_,
                                  kubeInitialNamespace(namespaces_, filter_ns_));
  QPointer<AppDialog> form(d);
  QPointer<KubernetesClusterScreen> self(this);
  std::string id = id_;
  ApiClient* api = api_;
  auto submit = [self, form, d, id, api] {
    if (!dialogOpen(form) || d->busy()) return;
    Json request = kubeModelServerRequest(d->form());
    d->setBusy(true);
    auto fail = [self, form, d](const ApiError& e) {
      if (self) showSnackBar(self, kq(e.toString()));
      if (dialogOpen(form)) d->setBusy(false);
    };
    // Here too the last argument makes it a dry run, and the deploying call further down omits it
    // while sending the same request object.
    api->deployKubernetesOllama(id, request, true).then(d, [=](ApiResult<Json> dry) {
      if (!dialogOpen(form)) return;
      if (!dry) return fail(dry.error());
      auto* review = kubeChoiceDialog(d, "Review model service",
                                      kq(kubeModelServerReview(request, *dry)), "Back", "Deploy");
      review->setObjectName("modelServerReview");
      openDialog(review, [=](std::optional<bool> go) {
        if (!dialogOpen(form)) return;
        if (go != true) return d->setBusy(false);
        // Tied to the screen instead of the form, so that a form closed in the meantime does not
        // keep the overview from reloading.
        api->deployKubernetesOllama(id, request).then(self, [=](ApiResult<Json> done) {
          if (!done) return fail(done.error());
          if (dialogOpen(form)) d->answer(true);
          if (self) self->refresh();
        });
      });
    });
  };
  connect(d->submitButton(), &QPushButton::clicked, d, submit);
  showDialogDisposing(d, {d->name, d->model, d->cpu, d->memory, d->storage, d->gpuCount}, {});
}

}  // namespace vl::app
