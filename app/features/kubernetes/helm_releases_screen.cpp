/*
 * Loads the releases of the chosen namespace and draws them as a message or a list; each refresh
 * stores its result and rebuilds that content. The row menu leads to uninstall and rollback, which
 * confirm first, call the API and then refresh. Installing runs from a form through local checks,
 * a dry run and a review to the real call. Dialogs and requests answer later, when the screen or
 * form may have gone, so the callbacks carry QPointers and their own copies of names and the
 * namespace.
 */
#include "app/features/kubernetes/helm_releases_screen.h"

#include <QSignalBlocker>

#include "app/core/kubernetes_view.h"
#include "app/features/kubernetes/dialog_controllers.h"
#include "app/features/kubernetes/kube_widgets.h"
#include "app/features/kubernetes/kubernetes_cluster_screen.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {
const QString kNoChart = "Select chart archive (.tgz)";
}

// Cancel is wired here and answers false. Review and the chart button get their handlers from
// HelmReleasesScreen::apply(), which owns the flow.
HelmInstallDialog::HelmInstallDialog(QWidget* parent)
    : AppDialog(parent, "Install or upgrade Helm chart") {
  setObjectName("helmInstallDialog");
  auto* box = new QWidget(this);
  // 520 wide where the window has room; narrower windows get a narrower form.
  setPreferredWidth(520 + 48);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  name = kubeLineField(col, "Release name", {}, box, 0);
  col->addSpacing(12);
  chartButton = kubeButton(kNoChart, Icon::upload, false, box);
  chartButton->setObjectName("chartButton");
  col->addWidget(chartButton);
  values = kubeTextField(col, "Values (JSON)", "{}", 6, box);
  content()->addWidget(box);
  cancel = addButton("Cancel", "text");
  review = addButton("Review", "filled");
  connect(cancel, &QPushButton::clicked, this, [this] { answer(false); });
}

void HelmInstallDialog::setChart(PickedFile file) {
  // The name is read before the file is moved from; the other way round the button could lose its
  // text.
  chartButton->setText(file.name);
  chart = std::move(file);
}

// Blocks the three buttons during a check. The text fields stay editable, but the request has been
// built by then, so later typing does not change what is sent. Escape still dismisses the form.
void HelmInstallDialog::setBusy(bool busy) {
  busy_ = busy;
  chartButton->setEnabled(!busy);
  cancel->setEnabled(!busy);
  review->setEnabled(!busy);
  review->setText(busy ? "Checking\u2026" : "Review");
}

HelmReleasesScreen::HelmReleasesScreen(ApiClient* api, std::string clusterId,
                                       const std::string& clusterName,
                                       std::vector<std::string> namespaces,
                                       std::string initialNamespace, bool isAdmin, AppEnv env,
                                       QWidget* parent)
    : Page(kq(clusterName) + " \u00b7 Helm", parent),
      api_(api),
      id_(std::move(clusterId)),
      namespaces_(std::move(namespaces)),
      ns_(std::move(initialNamespace)),
      admin_(isAdmin),
      env_(std::move(env)) {
  setObjectName("helmReleasesScreen");
  addBackButton([this] {
    if (Navigator* nav = Navigator::of(this)) nav->maybePop();
  });
  addRefreshAction([this] { refresh(); });
  // Viewers do not get the button at all; apply() tests the role again because it can be called
  // directly.
  if (admin_) {
    auto* install = kubeIconButton(Icon::add, "Install or upgrade", this);
    install->setObjectName("helmInstall");
    connect(install, &QToolButton::clicked, this, [this] { apply(); });
    addAppBarWidget(install);
  }
  auto* row = new QWidget(this);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(12, 12, 12, 12);
  selector_ = new QComboBox(row);
  selector_->setObjectName("helmNamespace");
  selector_->setMinimumWidth(220);
  for (const auto& n : namespaces_) selector_->addItem(kq(n), kq(n));
  {
    QSignalBlocker quiet(selector_);
    // findData gives -1 for a namespace that is not in the list: the selector then shows no
    // choice, while ns_ is still the one loaded.
    selector_->setCurrentIndex(selector_->findData(kq(ns_)));
  }
  // Connected only after the items and the first index are set, so building the selector starts no
  // load. An index of -1 yields an empty text and is ignored.
  connect(selector_, &QComboBox::currentIndexChanged, this, [this](int i) {
    QString n = selector_->itemData(i).toString();
    if (!n.isEmpty()) setNamespace(n.toStdString());
  });
  h->addWidget(selector_);
  h->addStretch(1);
  body()->addWidget(row);
  // Comes last, since it needs ns_, the id and the page's layout in place.
  refresh();
}

void HelmReleasesScreen::refresh() {
  // Draws the loading text only before the first result; later refreshes leave the current content
  // up until the answer replaces it.
  if (!releases_) render();
  loads_.start(this, api_->kubernetesHelmReleases(id_, ns_),
               [this](ApiResult<std::vector<Json>> r) {
                 releases_ = std::move(r);
                 render();
               });
}

void HelmReleasesScreen::setNamespace(const std::string& ns) {
  if (ns.empty()) return;
  ns_ = ns;
  refresh();
}

void HelmReleasesScreen::showError(const QString& text) {
  // An error that arrives while the screen is hidden is dropped.
  if (isVisible()) showSnackBar(this, text);
}

void HelmReleasesScreen::render() {
  if (content_) retireWidget(content_);
  // list_ points at the same widget as the content just retired, so it is cleared at once and set
  // again only if a list is built. Null therefore means that a message is shown.
  list_ = nullptr;
  if (!releases_) {
    // The order of the tests matters: the result must exist before it is asked for success, and be
    // a success before its vector is read.
    content_ = kubeCentredText("Loading releases\u2026", this);
  } else if (!*releases_) {
    content_ = kubeCentredText(kq(releases_->error().toString()), this);
  } else if ((*releases_)->empty()) {
    content_ = kubeCentredText("No Helm releases in this namespace.", this);
  } else {
    list_ = new KubeListView(this);
    list_->setObjectName("helmReleases");
    std::vector<KubeRow> rows;
    for (const Json& rel : **releases_) {
      KubeRow r;
      r.title = kq(kubeField(rel, "name"));
      r.subtitle = kq(kubeHelmReleaseSubtitle(rel));
      // Keeps the row itself from reacting; the trailing icon, set for administrators only, still
      // does.
      r.tappable = false;
      if (admin_) {
        r.trailing = Icon::moreVert;
        r.trailingTip = "Release actions";
      }
      rows.push_back(std::move(r));
    }
    list_->rows()->setRows(std::move(rows));
    list_->onTap = [this](int row, bool trailing) {
      // The row number is checked against the current releases before it is used as an index.
      if (!trailing || !releases() || row >= static_cast<int>(releases()->size())) return;
      // Copied, because a refresh may replace releases_ while the menu is open.
      Json rel = (*releases())[static_cast<size_t>(row)];
      QPointer<HelmReleasesScreen> self(this);
      kubePopupMenu(list_->viewport(), list_->trailingRect(row).bottomLeft(),
                    {{"History and rollback",
                      [self, rel] {
                        if (self) self->history(rel);
                      }},
                     {"Uninstall", [self, rel] {
                        if (self) self->uninstall(rel);
                      }}});
    };
    content_ = list_;
  }
  addShown(body(), content_, 1);
}

void HelmReleasesScreen::uninstall(const Json& release) {
  // The namespace is copied now, so the request goes to the one named in the question even if ns_
  // changes before the answer.
  std::string name = kubeField(release, "name"), ns = ns_;
  auto* d = kubeChoiceDialog(
      window(), "Uninstall Helm release?",
      kq("Uninstall " + name + " from " + ns + "? Chart resources may be removed."), "Cancel",
      "Uninstall");
  QPointer<HelmReleasesScreen> self(this);
  openDialog(d, [self, name, ns](std::optional<bool> a) {
    // An optional compared with true covers both ways out: a dismissal has no value and Cancel
    // gives false.
    if (!self || a != true) return;
    self->api_->uninstallKubernetesHelm(self->id_, ns, name)
        .then(self, [self](ApiResult<Nothing> r) {
          if (!r) return self->showError(kq(r.error().toString()));
          self->refresh();
        });
  });
}

// Loads the revisions first and opens the dialog only on success. Choosing one leads to a second
// dialog, and only its confirmation sends the rollback.
void HelmReleasesScreen::history(const Json& release) {
  std::string name = kubeField(release, "name"), ns = ns_;
  std::string deployed = kubeField(release, "revision");
  QPointer<HelmReleasesScreen> self(this);
  api_->kubernetesHelmHistory(id_, ns, name)
      .then(this, [self, name, ns, deployed](ApiResult<std::vector<Json>> r) {
        // The user may have left the screen while the history was loading; no dialog should then
        // appear.
        if (!self || !self->isVisible()) return;
        if (!r) return self->showError(kq(r.error().toString()));
        auto* d = new RevisionDialog(self->window(), kq(name) + " history", 440);
        std::vector<KubeRow> rows;
        std::vector<std::optional<int64_t>> choices;
        for (const Json& e : *r) {
          KubeRow row;
          row.title = kq("Revision " + kubeField(e, "revision") + " \u00b7 " +
                         kubeField(e, "chartVersion"));
          row.subtitle = kq(kubeField(e, "status"));
          // contains() comes first because operator[] on a const Json must not be given a missing
          // key. A missing revision becomes a null Json, which is not an integer and so cannot be
          // chosen.
          const Json& n = e.contains("revision") ? e["revision"] : Json();
          bool choosable = n.is_number_integer() && kubeText(n) != deployed;
          // Choices and rows share their index, so each row adds one entry to both. With revision
          // 3 deployed, a history of 3 and 2 gives the choices none and 2.
          choices.push_back(choosable ? std::optional(n.get<int64_t>()) : std::nullopt);
          rows.push_back(std::move(row));
        }
        d->setRevisions(std::move(rows), std::move(choices), {});
        openDialog(d, [self, d, name, ns](std::optional<bool> a) {
          if (!self || !self->isVisible() || a != true || !d->chosen()) return;
          // Copied out of the dialog, since the confirmation is answered later, when this dialog
          // may have been deleted.
          int64_t revision = *d->chosen();
          auto* c = kubeChoiceDialog(self->window(), "Roll back Helm release?",
                                     kq("Restore " + name + " to revision " +
                                        std::to_string(revision) + " in " + ns + "?"),
                                     "Cancel", "Roll back");
          openDialog(c, [self, name, ns, revision](std::optional<bool> ok) {
            if (!self || ok != true) return;
            self->api_->rollbackKubernetesHelm(self->id_, ns, name, revision)
                .then(self, [self](ApiResult<Nothing> done) {
                  if (!done) return self->showError(kq(done.error().toString()));
                  self->refresh();
                });
          });
        });
      });
}

// Opens the install form and wires its steps. The form stays open through refusals and failures so
// that the entries can be corrected; it closes by itself only after a successful apply.
void HelmReleasesScreen::apply() {
  if (!admin_) return;
  auto* d = new HelmInstallDialog(window());
  QPointer<AppDialog> dialog(d);
  QPointer<HelmReleasesScreen> self(this);
  connect(d->chartButton, &QPushButton::clicked, d, [self, d] {
    if (!self) return;
    // The form may go while the file dialog is open, and a pick that comes back then is discarded.
    QPointer<HelmInstallDialog> alive(d);
    fileDialogsOr(self->env_.fileDialogs)
        .openFile(d, "Select Helm chart", "Helm charts (*.tgz)",
                  [alive](std::optional<PickedFile> f) {
                    // A cancel keeps the earlier choice.
                    if (alive && f) alive->setChart(std::move(*f));
                  });
  });
  connect(d->review, &QPushButton::clicked, d, [self, d, dialog] {
    if (!self || !dialogOpen(dialog) || d->busy()) return;
    std::string values = d->values->toPlainText().toStdString();
    // The length is what the picker reported: it may be absent or out of date, so the bytes are
    // counted again after reading.
    std::optional<qint64> size = d->chart ? d->chart->length : std::nullopt;
    // These checks need only the form's contents, so they run before the file is read.
    if (auto refused = kubeHelmCheck(d->chart.has_value(), values, size))
      return self->showError(kq(*refused));
    d->setBusy(true);
    // The common way out on failure: the message goes to the screen and the form becomes usable
    // again, each only if it is still there.
    auto fail = [self, d, dialog](const QString& text) {
      if (self) self->showError(text);
      if (dialogOpen(dialog)) d->setBusy(false);
    };
    // Read with a cap of one byte over the limit: a file that grew since
    // it was picked is refused without reading it all.
    auto bytes = d->chart->read ? d->chart->read(kHelmChartLimit)
                                : std::expected<QByteArray, QString>(
                                      std::unexpected(QString("The chart cannot be read.")));
    if (!bytes) return fail(bytes.error());
    // Exactly the limit is accepted; one byte more is refused.
    if (bytes->size() > kHelmChartLimit) return fail("Chart must be 8 MB or smaller.");
    // Copied once, so that the request and the review text name the same namespace and file.
    std::string ns = self->ns_, file = d->chart->name.toStdString();
    // About 11 MB at the limit: one copy shared by both calls.
    auto body = std::make_shared<const Json>(
        kubeHelmRequest(ns, d->name->text().toStdString(), *bytes, values));
    // The request carries its own base64 copy, so the raw bytes need not stay in memory beside it.
    bytes->clear();
    ApiClient* api = self->api_;
    std::string id = self->id_;
    // The last argument asks for a dry run. The callback copies the shared pointer, which keeps
    // the body alive until the apply has been sent.
    api->applyKubernetesHelmChart(id, *body, true).then(d, [=](ApiResult<Json> dry) {
      // A form dismissed in the meantime ends the flow silently, even if the dry run failed.
      if (!dialogOpen(dialog)) return;
      if (!dry) return fail(kq(dry.error().toString()));
      auto* review = kubeChoiceDialog(d, "Review Helm release", kq(kubeHelmReview(*dry, ns, file)),
                                      "Back", "Apply");
      review->setObjectName("helmReview");
      openDialog(review, [=](std::optional<bool> go) {
        if (!dialogOpen(dialog)) return;
        // Back or a dismissal of the review returns to the form with its entries intact.
        if (go != true) return d->setBusy(false);
        // Sends the very body that the dry run checked, not one rebuilt from the fields.
        api->applyKubernetesHelmChart(id, *body).then(self, [=](ApiResult<Json> done) {
          if (!done) return fail(kq(done.error().toString()));
          // The form may have been dismissed while this call ran. The release has changed all the
          // same, so the refresh does not depend on the form.
          if (dialogOpen(dialog)) d->answer(true);
          if (self) self->refresh();
        });
      });
    });
  });
  // No callback is needed, as the Review handler has done the work by the time the form closes.
  // The name and values are still emptied.
  showDialogDisposing(d, {d->name, d->values}, {});
}

}  // namespace vl::app
