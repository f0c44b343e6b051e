/*
 * Shows the connected Kubernetes clusters and lets an administrator connect, create, disconnect or
 * delete them. refresh() fetches the list and stores the whole result, and render() rebuilds the
 * page body from it. Each change starts in a dialog, goes to the server and ends in another
 * refresh() or, if refused, in a snack bar, so the page shows what the server reports and not a
 * local guess. The busy state of a local creation is kept apart from the body, because it has to
 * survive a rebuild. Dialog callbacks hold a guarded pointer, as the page may be gone when the
 * answer comes.
 */
#include "app/features/kubernetes/kubernetes_screen.h"

#include "app/core/kubernetes_view.h"
#include "app/features/kubernetes/dialog_controllers.h"
#include "app/features/kubernetes/kube_widgets.h"
#include "app/features/kubernetes/kubernetes_cluster_screen.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

// A viewer gets no add button, so add_ stays null for that role and must be checked before use.
KubernetesScreen::KubernetesScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : Page("Kubernetes", parent), api_(api), admin_(isAdmin), env_(std::move(env)) {
  setObjectName("kubernetesScreen");
  addRefreshAction([this] { refresh(); });
  spinner_ = new Spinner(20, 2, this);
  spinner_->setObjectName("creatingLocal");
  spinner_->hide();
  addAppBarWidget(spinner_);
  if (admin_) {
    add_ = kubeIconButton(Icon::add, "Add cluster", this);
    add_->setObjectName("addCluster");
    connect(add_, &QToolButton::clicked, this, [this] {
      kubePopupMenu(add_, QPoint(0, add_->height()),
                    {{"Create local cluster", [this] { createLocal(); }},
                     {"Connect existing cluster", [this] { connectCluster(); }}});
    });
    addAppBarWidget(add_);
  }
  // This comes last because the first render() already sets the spinner and the add button, which
  // must exist by then.
  refresh();
}

// The loading text appears only before the first answer. Later calls leave the old body in place
// until the new result is in; a failed one then replaces the list with its error.
void KubernetesScreen::refresh() {
  if (!clusters_) render();
  loads_.start(this, api_->listKubernetesClusters(), [this](ApiResult<std::vector<Json>> r) {
    clusters_ = std::move(r);
    render();
  });
}

// clusters_ has two layers: the outer one is empty until the first answer, and the inner one holds
// either an error or the list. The order of the tests below follows from that, since each layer
// may be read only after the one around it has been checked.
void KubernetesScreen::render() {
  if (content_) retireWidget(content_);
  // Both refer to widgets inside the body that was just retired. Left as they were, they would let
  // setCreating() or a caller reach into the old body.
  list_ = nullptr;
  emptyButtons_.clear();
  if (!clusters_) {
    content_ = kubeCentredText("Loading clusters\u2026", this);
  } else if (!*clusters_) {
    content_ = kubeCentredText(kq(clusters_->error().toString()), this);
  } else if ((*clusters_)->empty()) {
    auto* box = new QWidget(this);
    auto* col = new QVBoxLayout(box);
    col->addStretch(1);
    auto* text = new QLabel("No Kubernetes clusters connected.", box);
    text->setAlignment(Qt::AlignCenter);
    col->addWidget(text);
    if (admin_) {
      col->addSpacing(16);
      auto* row = new QWidget(box);
      auto* flow = new FlowLayout(row, 12, 8);
      auto* create = kubeButton("Create local cluster", Icon::add, true, row);
      auto* link = kubeButton("Connect existing cluster", Icon::link, false, row);
      connect(create, &QPushButton::clicked, this, [this] { createLocal(); });
      connect(link, &QPushButton::clicked, this, [this] { connectCluster(); });
      flow->addWidget(create);
      flow->addWidget(link);
      emptyButtons_ = {create, link};
      auto* centre = new QHBoxLayout();
      centre->addStretch(1);
      centre->addWidget(row);
      centre->addStretch(1);
      col->addLayout(centre);
    }
    col->addStretch(1);
    content_ = box;
  } else {
    list_ = new KubeListView(this);
    list_->setObjectName("clusterList");
    std::vector<KubeRow> rows;
    for (const Json& c : **clusters_) {
      KubeRow r;
      r.leading = Icon::hub;
      r.title = kq(kubeField(c, "name"));
      r.subtitle = kq(kubeClusterSubtitle(c));
      if (admin_) {
        r.trailing = Icon::trash;
        r.trailingTip = kubeIsLocal(c) ? "Delete local cluster" : "Disconnect";
      }
      rows.push_back(std::move(r));
    }
    list_->rows()->setRows(std::move(rows));
    // Rows stand in the same order as the clusters, so the row number is the index. The check
    // covers a tap that arrives when the stored result is an error or has fewer entries. The copy
    // stays intact if a refresh replaces the list meanwhile.
    list_->onTap = [this](int row, bool trailing) {
      if (!clusters() || row >= static_cast<int>(clusters()->size())) return;
      Json c = (*clusters())[static_cast<size_t>(row)];
      if (trailing)
        remove(c);
      else
        open(c);
    };
    content_ = list_;
  }
  addShown(body(), content_, 1);
  // Newly built buttons start enabled. Applying the state again keeps them disabled when a refresh
  // happens during a local creation.
  setCreating(creatingLocal_);
}

// The one place that changes the busy state, so that the spinner, the add button and the buttons
// of the empty state agree. The last two may be absent, depending on the role and on the body
// shown.
void KubernetesScreen::setCreating(bool on) {
  creatingLocal_ = on;
  spinner_->setVisible(on);
  if (add_) add_->setEnabled(!on);
  for (auto* b : emptyButtons_) b->setEnabled(!on);
}

// Asks for a name and a kubeconfig and sends both to the server. Only the name is trimmed, and
// neither is checked for being empty here.
void KubernetesScreen::connectCluster() {
  auto* d = new AppDialog(window(), "Connect Kubernetes cluster");
  d->setObjectName("connectClusterDialog");
  auto* box = new QWidget(d);
  // 520 wide where the window has room; narrower windows get a narrower form.
  d->setPreferredWidth(520 + 48);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* name = kubeLineField(col, "Cluster name", {}, box);
  auto* config = kubeTextField(col, "Kubeconfig YAML", {}, 8, box);
  auto* hint = new QLabel(
      "Use inline token or certificate credentials; no file paths or exec "
      "plugins.",
      box);
  hint->setProperty("role", "muted");
  hint->setFont(AppText::bodySmall());
  hint->setWordWrap(true);
  col->addSpacing(4);
  col->addWidget(hint);
  d->content()->addWidget(box);
  auto* cancel = d->addButton("Cancel", "text");
  auto* ok = d->addButton("Connect", "filled");
  connect(cancel, &QPushButton::clicked, d, [d] { d->answer(false); });
  connect(ok, &QPushButton::clicked, d, [d] { d->answer(true); });
  QPointer<KubernetesScreen> self(this);
  showDialogDisposing(d, {name, config}, [self, name, config](std::optional<bool> a) {
    // The answer has three forms: true for "Connect", false for "Cancel" and no value for a
    // dismissal. Comparing with true treats the last two alike.
    if (!self || a != true) return;
    std::string n = name->text().trimmed().toStdString();
    // Sent exactly as typed: the server checks it.
    std::string kubeconfig = config->toPlainText().toStdString();
    self->api_->addKubernetesCluster(n, kubeconfig).then(self, [self](ApiResult<Nothing> r) {
      if (!r) return showSnackBar(self, kq(r.error().toString()));
      self->refresh();
    });
  });
}

// The busy state is checked here and again when the dialog is answered, since another creation may
// have begun while it was open.
void KubernetesScreen::createLocal() {
  if (creatingLocal_) return;
  auto* d = new AppDialog(window(), "Create local Kubernetes cluster");
  d->setObjectName("createLocalDialog");
  auto* box = new QWidget(d);
  d->setPreferredWidth(480 + 48);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* text = new QLabel(
      "Creates a kind cluster on the control plane machine. That machine needs kind, Docker "
      "CLI, and a running Docker Engine. Creation can take several minutes.",
      box);
  text->setWordWrap(true);
  col->addWidget(text);
  auto* name = kubeLineField(col, "Cluster name", "Local Kubernetes", box);
  d->content()->addWidget(box);
  auto* cancel = d->addButton("Cancel", "text");
  auto* ok = d->addButton("Create", "filled");
  connect(cancel, &QPushButton::clicked, d, [d] { d->answer(false); });
  connect(ok, &QPushButton::clicked, d, [d] { d->answer(true); });
  QPointer<KubernetesScreen> self(this);
  showDialogDisposing(d, {name}, [self, name](std::optional<bool> a) {
    if (!self || a != true || self->creatingLocal_) return;
    std::string n = name->text().trimmed().toStdString();
    // A name made only of blanks is empty after trimming and ends here, before the busy state is
    // set, so nothing has to be undone.
    if (n.empty()) return;
    self->setCreating(true);
    // No deadline of the app's own: the server answers when kind is done.
    self->api_->createLocalKubernetesCluster(n).then(self, [self](ApiResult<Nothing> r) {
      // Comes before the error check, so that success and failure both free the buttons.
      self->setCreating(false);
      if (!r) return showSnackBar(self, kq(r.error().toString()));
      self->refresh();
    });
  });
}

// The two kinds of cluster differ in what is lost: deleting a local one destroys its containers
// and data, while disconnecting leaves the workloads running. One flag picks both the warning and
// the request, so they cannot disagree.
void KubernetesScreen::remove(const Json& cluster) {
  bool local = kubeIsLocal(cluster);
  QString name = kq(kubeField(cluster, "name"));
  auto* d = local ? confirmDialog(window(), "Delete local cluster?",
                                  "Delete " + name +
                                      " and all workloads inside it? This removes its kind "
                                      "containers and data.",
                                  "Delete cluster", false)
                  : confirmDialog(window(), "Disconnect cluster?",
                                  "Remove " + name +
                                      " from Vantorelwick? Kubernetes workloads will keep running.",
                                  "Disconnect", false);
  // The id is copied out now, because the list may be replaced while the dialog is open.
  std::string id = kubeField(cluster, "id");
  QPointer<KubernetesScreen> self(this);
  openDialog(d, [self, id, local](std::optional<bool> a) {
    if (!self || a != true) return;
    auto p = local ? self->api_->deleteLocalKubernetesCluster(id)
                   : self->api_->removeKubernetesCluster(id);
    p.then(self, [self](ApiResult<Nothing> r) {
      if (!r) return showSnackBar(self, kq(r.error().toString()));
      self->refresh();
    });
  });
}

// Does nothing when the page is not inside a Navigator. The role goes along, so the cluster screen
// can limit its own actions in the same way.
void KubernetesScreen::open(const Json& cluster) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  nav->push(new KubernetesClusterScreen(api_, cluster, admin_, env_));
}

}  // namespace vl::app
