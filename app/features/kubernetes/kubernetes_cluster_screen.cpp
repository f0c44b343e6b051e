/*
 * Shows one cluster and rebuilds the whole view from each answer of the server. refresh() starts a
 * load with the current namespace filter, present() stores its result, and render() draws one of
 * three states: loading, an error text, or the toolbar with its sections. render() also keeps the
 * deployments and pods in members, in the order of their rows, so a tapped row's index finds its
 * object. The filter and the sections' folding outlive a rebuild, while the widget pointers are
 * set anew.
 */
#include "app/features/kubernetes/kubernetes_cluster_screen.h"

#include <QPlainTextEdit>
#include <QSignalBlocker>

#include "app/core/status_format.h"
#include "app/features/kubernetes/helm_releases_screen.h"
#include "app/features/kubernetes/kube_widgets.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/theme.h"

namespace vl::app {

// The base class reads the name before `cluster` is moved away, and id_ reads the member cluster_,
// not the emptied argument. That works because cluster_ is declared before id_ in the class;
// swapping them would read an object not yet constructed.
KubernetesClusterScreen::KubernetesClusterScreen(ApiClient* api, Json cluster, bool isAdmin,
                                                 AppEnv env, QWidget* parent)
    : Page(kq(kubeField(cluster, "name")), parent),
      api_(api),
      cluster_(std::move(cluster)),
      id_(kubeField(cluster_, "id")),
      admin_(isAdmin),
      env_(std::move(env)) {
  setObjectName("kubernetesClusterScreen");
  addBackButton([this] {
    if (Navigator* nav = Navigator::of(this)) nav->maybePop();
  });
  addRefreshAction([this] { refresh(); });
  refresh();
}

void KubernetesClusterScreen::refresh() {
  // Until the first answer there is nothing to show, so the loading text is drawn. Later refreshes
  // leave the old content in place until present() replaces it.
  if (!overview_) render();
  loads_.start(this, api_->kubernetesOverview(id_, filter_ns_),
               [this](ApiResult<Json> r) { present(std::move(r)); });
}

void KubernetesClusterScreen::present(ApiResult<Json> answer) {
  overview_ = std::move(answer);
  render();
}

// The filter is not applied to the rows already here; it goes along with a new load. An empty
// optional asks for all namespaces.
void KubernetesClusterScreen::setNamespaceFilter(const std::optional<std::string>& ns) {
  filter_ns_ = ns;
  refresh();
}

void KubernetesClusterScreen::render() {
  if (content_) retireWidget(content_);
  // These point into the content just retired. They are cleared before the early returns below, so
  // in the loading and error states the accessors give null instead of stale widgets.
  toolbar_ = nullptr;
  filter_ = nullptr;
  lists_ = {};
  headers_ = {};
  // overview_ has two levels: an empty optional means no answer yet, a held result without a value
  // means the load failed, and **overview_ is the JSON of a successful one.
  if (!overview_) {
    content_ = kubeCentredText("Loading cluster\u2026", this);
    addShown(body(), content_, 1);
    return;
  }
  if (!*overview_) {
    content_ = kubeCentredText(kq(overview_->error().toString()), this);
    addShown(body(), content_, 1);
    return;
  }
  const Json& o = **overview_;
  namespaces_ = kubeTexts(o, "namespaces");
  std::vector<Json> nodes = kubeItems(o, "nodes");
  deployments_ = kubeItems(o, "deployments");
  pods_ = kubeItems(o, "pods");
  std::vector<Json> events = kubeItems(o, "events");
  gpuResources_ = kubeGpuResources(nodes);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("clusterOverview");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 16);
  col->setSpacing(0);

  toolbar_ = new QWidget(page);
  toolbar_->setObjectName("clusterToolbar");
  auto* flow = new FlowLayout(toolbar_, 12, 8);
  flow->setContentsMargins(16, 16, 16, 16);
  filter_ = new QComboBox(toolbar_);
  filter_->setObjectName("namespaceFilter");
  filter_->setMinimumWidth(200);
  // This entry carries no data, unlike the namespaces below. The change handler therefore reads an
  // invalid QVariant for it and clears the filter, whereas "ai" yields the filter "ai".
  filter_->addItem("All namespaces");
  filter_->setPlaceholderText("All namespaces");
  std::vector<std::string> choices = kubeNamespaceChoices(namespaces_, filter_ns_);
  for (const auto& n : choices) filter_->addItem(kq(n), kq(n));
  if (filter_ns_) {
    QSignalBlocker quiet(filter_);
    filter_->setCurrentIndex(filter_->findData(kq(*filter_ns_)));
  }
  // Connected after the entries and the current index are set. Otherwise filling the box would
  // call setNamespaceFilter(), and every render would start another load.
  connect(filter_, &QComboBox::currentIndexChanged, this, [this](int i) {
    QVariant v = filter_->itemData(i);
    setNamespaceFilter(v.isValid() ? std::optional(v.toString().toStdString()) : std::nullopt);
  });
  flow->addWidget(filter_);
  // Without a namespace none of these actions is offered. Helm releases are open to everyone, and
  // admin_ is handed on to that screen.
  if (!namespaces_.empty()) {
    if (admin_) {
      auto* dep = kubeButton("Deploy workload", Icon::add, true, toolbar_);
      connect(dep, &QPushButton::clicked, this, [this] { deploy(nullptr); });
      flow->addWidget(dep);
      auto* ollama = kubeButton("Deploy Ollama", Icon::sparkle, false, toolbar_);
      connect(ollama, &QPushButton::clicked, this, [this] { deployOllama(); });
      flow->addWidget(ollama);
    }
    auto* helm = kubeButton("Helm releases", Icon::layers, false, toolbar_);
    connect(helm, &QPushButton::clicked, this, [this] { openHelm(); });
    flow->addWidget(helm);
  }
  // Comparing with Json(true) accepts nothing but a literal true, so a missing key or a value of
  // another type counts as false.
  if (o.is_object() && o.value("truncated", Json(false)) == Json(true)) {
    auto* cut = new QLabel("Showing the first 500 objects per kind.", toolbar_);
    cut->setProperty("role", "muted");
    flow->addWidget(cut);
  }
  col->addWidget(toolbar_);

  const ColorScheme& s = AppTheme::scheme();
  std::vector<KubeRow> rows;
  for (const Json& n : nodes) {
    KubeRow r;
    bool ready = n.is_object() && n.value("ready", Json(false)) == Json(true);
    r.leading = ready ? Icon::checkCircle : Icon::warning;
    r.leadingColor = ready ? s.primary : QColor::fromRgba(kWarningColor);
    r.title = kq(kubeField(n, "name"));
    r.subtitle = kq(kubeNodeSubtitle(n));
    r.tappable = false;
    rows.push_back(std::move(r));
  }
  buildSection(col, Nodes, "Nodes", std::move(rows));
  // `rows` was moved from and its content is unspecified until clear() makes it empty for the next
  // section.
  rows.clear();
  for (const Json& d : deployments_) {
    KubeRow r;
    r.title = kq(kubeDeploymentTitle(d));
    r.subtitle = kq(kubeDeploymentSubtitle(d));
    r.tappable = false;
    // Without this icon a row offers no way to update, roll back or delete: those are for
    // administrators, and for deployments the server marks as managed.
    if (admin_ && d.value("managed", Json(false)) == Json(true)) {
      r.trailing = Icon::moreVert;
      r.trailingTip = "Deployment actions";
    }
    rows.push_back(std::move(r));
  }
  buildSection(col, Deployments, "Deployments", std::move(rows));
  rows.clear();
  for (const Json& p : pods_) {
    KubeRow r;
    r.title = kq(kubeDeploymentTitle(p));
    r.subtitle = kq(kubePodSubtitle(p));
    r.tappable = false;
    r.trailing = Icon::file;
    r.trailingTip = "View logs";
    rows.push_back(std::move(r));
  }
  buildSection(col, Pods, "Pods", std::move(rows));
  rows.clear();
  for (const Json& e : events) {
    KubeRow r;
    r.title = kq(kubeEventTitle(e));
    r.subtitle = kq(kubeEventSubtitle(e));
    r.tappable = false;
    rows.push_back(std::move(r));
  }
  buildSection(col, Events, "Events", std::move(rows));
  col->addStretch(1);

  lists_[Deployments]->onTap = [this](int row, bool trailing) {
    // An empty section still has one row, "None found", at index 0 while deployments_ has size 0.
    // The size check keeps a tap on it from reading past the end.
    if (!trailing || row >= static_cast<int>(deployments_.size())) return;
    // The menu stays open after this handler returns, so its entries hold their own copy of the
    // deployment. A refresh meanwhile replaces deployments_, and a reference into it would dangle.
    Json d = deployments_[static_cast<size_t>(row)];
    KubeListView* list = lists_[Deployments];
    QPointer<KubernetesClusterScreen> self(this);
    kubePopupMenu(list->viewport(), list->trailingRect(row).bottomLeft(),
                  {{"Update",
                    [self, d] {
                      if (self) self->deploy(&d);
                    }},
                   {"History and rollback",
                    [self, d] {
                      if (self) self->history(d);
                    }},
                   {"Delete", [self, d] {
                      if (self) self->deleteWorkload(d);
                    }}});
  };
  lists_[Pods]->onTap = [this](int row, bool trailing) {
    if (!trailing || row >= static_cast<int>(pods_.size())) return;
    const Json& p = pods_[static_cast<size_t>(row)];
    showLogs(kubeField(p, "namespace"), kubeField(p, "name"));
  };

  scroll->setWidget(page);
  content_ = scroll;
  addShown(body(), content_, 1);
}

void KubernetesClusterScreen::buildSection(QVBoxLayout* col, Section s, const char* title,
                                           std::vector<KubeRow> rows) {
  // Counted before the placeholder row goes in, so an empty list is headed "Pods (0)" although its
  // view holds one row.
  size_t count = rows.size();
  auto* header = new QToolButton(col->parentWidget());
  header->setObjectName(QString("section") + title);
  header->setText(kq(kubeSectionTitle(title, count)));
  header->setCheckable(true);
  header->setChecked(expanded_[s]);
  header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header->setFont(AppText::titleSmall());
  header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  header->setMinimumHeight(44);
  // The icon does not follow the checked state by itself, so this runs once now and again on each
  // toggle.
  auto arrow = [header] {
    header->setIcon(makeIcon(header->isChecked() ? Icon::chevronDown : Icon::chevronRight,
                             AppTheme::scheme().onSurfaceVariant, 20));
  };
  arrow();
  auto* list = new KubeListView(col->parentWidget());
  list->setObjectName(QString("list") + title);
  list->setFitsContent(true);
  if (rows.empty()) {
    KubeRow none;
    none.title = "None found";
    none.tappable = false;
    rows.push_back(std::move(none));
  }
  list->rows()->setRows(std::move(rows));
  list->setVisible(expanded_[s]);
  // The folding is stored in expanded_ because the next render() makes new headers and lists and
  // takes their state from there.
  connect(header, &QToolButton::toggled, this, [this, s, list, arrow](bool on) {
    expanded_[s] = on;
    arrow();
    list->setVisible(on);
  });
  col->addWidget(makeDivider(col->parentWidget()));
  col->addWidget(header);
  col->addWidget(list);
  headers_[s] = header;
  lists_[s] = list;
}

void KubernetesClusterScreen::showLogs(const std::string& ns, const std::string& pod) {
  QPointer<KubernetesClusterScreen> self(this);
  // The log may arrive after the user has moved on, so nothing opens, not even an error message,
  // when the screen is gone or hidden.
  api_->kubernetesPodLogs(id_, ns, pod).then(this, [self, pod](ApiResult<std::string> r) {
    if (!self || !self->isVisible()) return;
    if (!r) return showSnackBar(self, kq(r.error().toString()));
    auto* d = new AppDialog(self->window(), kq(pod) + " logs");
    d->setObjectName("podLogsDialog");
    auto* text = new QPlainTextEdit(d);
    text->setObjectName("podLog");
    text->setReadOnly(true);
    text->setFont(AppText::mono(12));
    text->setFixedSize(700, 420);
    text->setPlainText(r->empty() ? QString("No recent logs.") : QString::fromStdString(*r));
    d->content()->addWidget(text);
    auto* close = d->addButton("Close", "text");
    connect(close, &QPushButton::clicked, d, [d] { d->answer(false); });
    openDialog(d, {});
  });
}

void KubernetesClusterScreen::openHelm() {
  Navigator* nav = Navigator::of(this);
  // Without a Navigator there is nowhere to push the page, and the Helm screen needs a namespace
  // to start in. After a failed reload namespaces_ still holds the last successful answer's list,
  // since render() returns before replacing it.
  if (!nav || namespaces_.empty()) return;
  nav->push(new HelmReleasesScreen(api_, id_, kubeField(cluster_, "name"), namespaces_,
                                   kubeInitialNamespace(namespaces_, filter_ns_), admin_, env_));
}

}  // namespace vl::app
