/*
 * Shows one server by gathering a detail request, a metrics request and a live stream into state_
 * and redrawing from there. Answers, stream events and clock ticks lead to render(), which picks
 * the progress, error or body page from detail_ and leaves the body to renderBody and
 * renderContainers. Metric cards and container rows are rebuilt on each body pass, while the
 * banner stays until its text changes. Stream messages may arrive before the detail: they enter
 * state_, but the body waits for a successful detail. The constructor builds the widgets before it
 * starts the loads, because loadHistory renders at once.
 */
#include "app/core/qstring_text.h"
#include "app/features/servers/server_detail_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QMouseEvent>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>

#include "app/widgets/flow_layout.h"
#include "app/widgets/navigation.h"
#include "app/widgets/theme.h"
#include "internal/shared/json/json.h"

namespace vl::app {

namespace {

// A tappable row of the containers card.
class ContainerRow : public QWidget {
 public:
  // May be left empty, in which case a click on the row does nothing.
  std::function<void()> onTap;
  using QWidget::QWidget;

 protected:
  // Acts on release and checks the position, so a press that is dragged off the row before letting
  // go does not open it.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap) onTap();
  }
};

// The title at the start, `trailing` at the end.
QWidget* sectionHeader(const QString& title, QWidget* trailing, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 8);
  row->setSpacing(12);
  auto* t = new QLabel(title, w);
  t->setFont(AppText::titleMedium());
  t->setMinimumHeight(32);
  row->addWidget(t);
  row->addStretch(1);
  // Callers create the trailing widget without a parent, so the header takes ownership of it here.
  // Null gives a header with the title alone.
  if (trailing) {
    trailing->setParent(w);
    row->addWidget(trailing, 0, Qt::AlignVCenter);
  }
  return w;
}

}  // namespace

ServerDetailScreen::ServerDetailScreen(ApiClient* api, std::string serverId, std::string serverName,
                                       bool isAdmin, AppEnv env, QWidget* parent)
    : Page(QString::fromStdString(serverName), parent),
      api_(api),
      serverId_(std::move(serverId)),
      serverName_(std::move(serverName)),
      admin_(isAdmin),
      env_(std::move(env)) {
  setObjectName("serverDetail");
  // A long name gives way on narrow windows instead of widening the page.
  title()->setMinimumWidth(1);
  // The Navigator is looked up at press time because the page is constructed before it is pushed.
  addBackButton([this] {
    if (Navigator* nav = Navigator::of(this)) nav->maybePop();
  });
  // Without admin rights there is neither a deploy action nor a menu, and menu_ stays null, which
  // is why render() tests it before use.
  if (admin_) {
    setPrimaryAction({"Deploy app", Icon::rocket, [this] { openDeploy(); }});
    menu_ = new ServerMenuButton(
        false, [this] { remove(); }, false, this);
    addAppBarWidget(menu_);
  }

  stack_ = new QStackedWidget(this);
  progress_ = progressPage(stack_);
  stack_->addWidget(progress_);
  errorHolder_ = new QWidget(stack_);
  auto* eh = new QVBoxLayout(errorHolder_);
  eh->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(errorHolder_);

  scroll_ = new QScrollArea(stack_);
  scroll_->setObjectName("serverDetailScroll");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new QWidget();
  auto* col = new QVBoxLayout(content_);
  col->setContentsMargins(16, 16, 16, 88);  // room for the floating button
  col->setSpacing(0);

  // Header card.
  auto* header = makeCard(content_);
  auto* hc = new QVBoxLayout(header);
  hc->setContentsMargins(16, 14, 16, 14);
  hc->setSpacing(0);
  auto* top = new QHBoxLayout();
  top->setSpacing(8);
  hostname_ = new ElidedLabel({}, header);
  hostname_->setObjectName("serverHostname");
  hostname_->setFont(AppText::titleMedium());
  top->addWidget(hostname_, 1);
  pill_ = new StatusPill("", StatusTone::neutral, header);
  pill_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  top->addWidget(pill_);
  hc->addLayout(top);
  hc->addSpacing(4);
  heartbeat_ = new QLabel(header);
  heartbeat_->setObjectName("serverHeartbeat");
  heartbeat_->setFont(AppText::bodySmall());
  hc->addWidget(heartbeat_);
  hc->addSpacing(12);
  auto* factsHost = new QWidget(header);
  auto* facts = new FlowLayout(factsHost, 16, 4);
  facts->setContentsMargins(0, 0, 0, 0);
  // The order here is tied to the indices renderBody fills: 0 is platform, 1 agent, 2 ID. The
  // names also become object names such as "factPlatform", which fact() searches for, so renaming
  // one changes the label it answers to.
  const char* names[] = {"Platform", "Agent", "ID"};
  for (int i = 0; i < 3; ++i) {
    auto* f = new QWidget(factsHost);
    auto* fr = new QHBoxLayout(f);
    fr->setContentsMargins(0, 0, 0, 0);
    fr->setSpacing(4);
    auto* l = new QLabel(names[i], f);
    l->setFont(AppText::bodySmall());
    l->setStyleSheet("color: " + cssColor(QColor::fromRgba(kNeutralColor)) + ";");
    facts_[i] = new QLabel(f);
    facts_[i]->setObjectName(QString("fact") + names[i]);
    facts_[i]->setFont(AppText::mono(12));
    facts_[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fr->addWidget(l);
    fr->addWidget(facts_[i]);
    facts->addWidget(f);
  }
  hc->addWidget(factsHost);
  col->addWidget(header);

  bannerHolder_ = new QWidget(content_);
  auto* bh = new QVBoxLayout(bannerHolder_);
  bh->setContentsMargins(0, 12, 0, 0);
  bannerHolder_->hide();
  col->addWidget(bannerHolder_);
  col->addSpacing(24);

  QStringList labels;
  for (auto r : serverHistoryRanges()) labels << qs(historyRangeLabel(r));
  // Index 1 is preselected without calling selectRange, so it has to stand for the same range as
  // the initial value of range_, 3600 seconds. Reordering the ranges means changing this index
  // too.
  rangeSel_ = new SegmentedButton(labels, 1, nullptr);
  rangeSel_->setObjectName("rangeSelector");
  rangeSel_->onChanged = [this](int i) { selectRange(serverHistoryRanges()[i]); };
  col->addWidget(sectionHeader("Resources", rangeSel_, content_));
  // The strip keeps its 2 pixels whether the bar inside is shown or hidden, so the cards below do
  // not jump when a history load starts or ends.
  progressStrip_ = new QWidget(content_);
  progressStrip_->setFixedHeight(2);
  auto* ps = new QVBoxLayout(progressStrip_);
  ps->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QProgressBar(progressStrip_);
  bar->setObjectName("historyProgress");
  // An equal minimum and maximum of 0 makes Qt draw a busy bar without a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedHeight(2);
  bar->hide();
  ps->addWidget(bar);
  col->addWidget(progressStrip_);
  col->addSpacing(8);
  metricHost_ = new QWidget(content_);
  metricHost_->setObjectName("metricGrid");
  metricLayout_ = new QBoxLayout(QBoxLayout::TopToBottom, metricHost_);
  metricLayout_->setContentsMargins(0, 0, 0, 0);
  metricLayout_->setSpacing(12);
  // The filter watches the host itself, since its width decides between a row and a stack of
  // cards.
  metricHost_->installEventFilter(this);
  col->addWidget(metricHost_);
  col->addSpacing(24);
  count_ = new QLabel("0");
  count_->setObjectName("containersCount");
  count_->setFont(AppText::bodySmall());
  count_->setProperty("role", "muted");
  col->addWidget(sectionHeader("Containers", count_, content_));
  containersHolder_ = new QWidget(content_);
  auto* ch = new QVBoxLayout(containersHolder_);
  ch->setContentsMargins(0, 0, 0, 0);
  col->addWidget(containersHolder_);
  col->addStretch(1);
  scroll_->setWidget(content_);
  stack_->addWidget(scroll_);
  body()->addWidget(stack_, 1);

  // Start: the detail, the first history, the stream, the re-render tick.
  loadDetail();
  loadHistory();
  connectStream();
  ticker_ = env_.tickers();
  ticker_->start(kRenderPeriod, [this] { render(); });
  render();
}

// Clears the outcome, so the next render() shows the progress page until an answer arrives. It
// does not render itself; the constructor and retryDetail do that after calling it.
void ServerDetailScreen::loadDetail() {
  detail_.reset();
  // Numbers each request so that only the latest may answer. If load 1 is still running when load
  // 2 starts, detailGeneration_ is 2 and the answer carrying gen 1 is dropped.
  int gen = ++detailGeneration_;
  api_->getServerDetail(serverId_).then(this, [this, gen](ApiResult<ServerDetail> r) {
    if (gen != detailGeneration_) return;
    if (r) {
      state_.applyDetail(*r);
      // The server data goes into state_, and detail_ records just the outcome. Applying the
      // detail first matters, because the render below reads the server from state_ as soon as
      // detail_ holds a success.
      detail_.emplace(Nothing{});
    } else {
      detail_.emplace(std::unexpected(r.error()));
    }
    render();
  });
}

void ServerDetailScreen::retryDetail() {
  loadDetail();
  render();
}

void ServerDetailScreen::loadHistory() {
  // Counted before the render so that the busy bar shows while the request runs, provided the body
  // is already on screen.
  ++historyLoads_;
  render();
  api_->getServerMetrics(serverId_, goDuration(range_))
      .then(this, [this](ApiResult<std::vector<MetricSample>> r) {
        // A failure keeps the history as it was, without a message.
        if (r) state_.mergeHistory(std::move(*r), env_.now());
        // Any answer clears the strip, as loads are never cancelled.
        historyLoads_ = 0;
        render();
      });
}

// Expects no current stream, as it overwrites stream_; reconnect() disposes of the old one first.
// The handlers are set before open(), so no early message, error or close goes unheard.
void ServerDetailScreen::connectStream() {
  stream_ = new StreamSocket(this);
  state_.streamOpened();
  stream_->onText = [this](const QString& text) {
    auto j = vl::json::TryParseOrdered(text.toStdString());
    // Text that is not a JSON object is ignored, and the stream carries on.
    if (!j.is_object()) return;
    auto u = ServerUpdate::fromJson(j);
    if (!u) return;  // a message that does not decode changes nothing
    state_.applyUpdate(*u, env_.now());
    render();
  };
  // The recorded error is what makes renderBody show the "Live updates paused" banner, unless the
  // server counts as disconnected.
  stream_->onError = [this](const QString& e) {
    state_.streamFailed(e.toStdString());
    render();
  };
  stream_->onDone = [this] {
    state_.streamClosed();
    render();
  };
  stream_->open(api_->serverStreamUri(serverId_));
}

// Replaces the stream and fetches the history again for the selected range, which can fill in
// samples missed while the connection was down. The old error is cleared before the render, so the
// banner with the Reconnect button goes away without waiting for the new connection.
void ServerDetailScreen::reconnect() {
  if (stream_) {
    stream_->cancel();
    // Deletion is deferred to the event loop, so a handler of the old stream that may still be
    // running is not destroyed under itself.
    stream_->deleteLater();
    stream_ = nullptr;
  }
  state_.clearStreamError();
  render();
  connectStream();
  loadHistory();
}

void ServerDetailScreen::selectRange(std::chrono::seconds range) {
  range_ = range;
  auto& ranges = serverHistoryRanges();
  // The selector works by position, so the range is turned back into its index in
  // serverHistoryRanges(). This keeps the buttons right when the call comes from code rather than
  // from a click. The range should be one from that list, or the index is one past the end.
  rangeSel_->setSelected(
      static_cast<int>(std::find(ranges.begin(), ranges.end(), range) - ranges.begin()));
  render();
  loadHistory();
}

void ServerDetailScreen::remove() {
  // One removal at a time: a second press while one runs does nothing.
  if (removing_ || !state_.canRemove(env_.now())) return;
  removing_ = true;
  render();
  // The confirmation and the request finish later, when this page may already be gone, so the
  // callback holds a guarded pointer and checks it first.
  QPointer<ServerDetailScreen> self(this);
  confirmAndRemoveServer(this, api_, serverId_, serverName_, [self](bool removed) {
    if (!self) return;
    if (removed) {
      if (Navigator* nav = Navigator::of(self)) {
        // The true result tells the server list to report the removal and refresh. removing_ stays
        // set, so the menu cannot start a second removal while the page closes.
        nav->pop(QVariant(true));
        return;
      }
    }
    // Reached when the server was not removed, or when there is no Navigator to close the page.
    // Clearing the flag lets the user try again.
    self->removing_ = false;
    self->render();
  });
}

void ServerDetailScreen::openDeploy() {
  openServerDeploy(Navigator::of(this), api_, env_, serverId_, serverName_, admin_);
}

void ServerDetailScreen::openContainer(const ContainerInfo& container) {
  // The opener is a replaceable hook; while none is set, tapping a container does nothing.
  if (const auto& opener = navigation().openContainer)
    opener(Navigator::of(this), api_, env_, serverId_, serverName_, container, admin_, 0, {});
}

// Finds the value by object name and gives an empty string for an unknown label. Before the first
// body render the known ones are empty too.
QString ServerDetailScreen::fact(const QString& label) const {
  for (int i = 0; i < 3; ++i)
    if (facts_[i]->objectName() == "fact" + label) return facts_[i]->text();
  return {};
}

QString ServerDetailScreen::bannerTitle() const {
  return banner_ ? bannerKey_ : QString();
}

QPushButton* ServerDetailScreen::bannerAction() const {
  return banner_ ? banner_->findChild<QPushButton*>() : nullptr;
}

bool ServerDetailScreen::metricCardsInOneRow() const {
  return metricLayout_->direction() == QBoxLayout::LeftToRight;
}

std::vector<QWidget*> ServerDetailScreen::containerRows() const {
  std::vector<QWidget*> out;
  if (!containersCard_) return out;
  for (QWidget* w : containersCard_->findChildren<QWidget*>("containerRow")) out.push_back(w);
  return out;
}

// detail_ has three states: empty means loading, an error means the message page, and a success
// means the body. A range change or stream event during loading therefore updates state_ but still
// shows the progress page.
void ServerDetailScreen::render() {
  Instant now = env_.now();
  if (menu_) menu_->setCanRemove(state_.canRemove(now) && !removing_);
  // The message is rebuilt on each pass. It must not be deleted directly, because its own retry
  // button can lead here through retryDetail() while its click is still being handled. Hiding it
  // covers the time until the deferred deletion.
  if (errorState_) {
    errorState_->hide();
    errorState_->deleteLater();
    errorState_ = nullptr;
  }
  if (!detail_) {
    stack_->setCurrentWidget(progress_);
    return;
  }
  if (!*detail_) {
    errorState_ = StateMessage::error(
        detail_->error(), [this] { retryDetail(); }, "this server", errorHolder_);
    errorHolder_->layout()->addWidget(errorState_);
    stack_->setCurrentWidget(errorHolder_);
    return;
  }
  renderBody(now);
  stack_->setCurrentWidget(scroll_);
}

// Runs only after render() has found a successful detail, so applyDetail has already filled state_
// when server() is dereferenced here.
void ServerDetailScreen::renderBody(Instant now) {
  const Server& sv = *state_.server();
  std::optional<Instant> hb = state_.heartbeat();
  StatusLabel st = state_.status(now);
  bool disconnected = st.tone == StatusTone::failed;
  bool stale = state_.stale(now);

  hostname_->setText(qs(sv.hostname.empty() ? sv.name : sv.hostname));
  pill_->set(qs(st.label), st.tone);
  heartbeat_->setText(hb ? "Last heartbeat " + qs(formatAgo(*hb, now))
                         : QString("No heartbeat received yet"));
  facts_[0]->setText(qs(sv.os + "/" + sv.arch));
  facts_[1]->setText(qs(sv.agentVersion));
  facts_[2]->setText(qs(sv.id));

  // The banner, made again only when what it says changes.
  QString key, message;
  // A disconnected server takes precedence over a lost stream, so one banner shows at a time. Its
  // message contains the heartbeat's age and is remade when that wording changes, whereas the
  // paused message is fixed and its banner survives the ticks.
  if (disconnected) {
    key = "Server disconnected";
    message = hb ? "The agent last reported " + qs(formatAgo(*hb, now)) +
                       ". Values below are the last ones received."
                 : QString("The agent on this server hasn't reported yet.");
  } else if (state_.streamError()) {
    key = "Live updates paused";
    message = "Lost the live connection to the control plane. Values below may be out of date.";
  }
  if (key + message !=
      (banner_ ? bannerKey_ + banner_->property("message").toString() : QString())) {
    // Reconnect is pressed inside this banner and renders before returning, so the widget has to
    // outlive the call; hence deleteLater.
    if (banner_) {
      banner_->hide();
      banner_->deleteLater();
      banner_ = nullptr;
    }
    if (!key.isEmpty()) {
      if (disconnected)
        banner_ = new NoticeBanner(StatusTone::failed, Icon::linkOff, key, message, {}, {},
                                   bannerHolder_);
      else
        banner_ = new NoticeBanner(
            StatusTone::warning, Icon::syncProblem, key, message, "Reconnect",
            [this] { reconnect(); }, bannerHolder_);
      banner_->setObjectName("serverBanner");
      // Kept on the widget so the next pass can compare the full text, as bannerKey_ holds the
      // title alone.
      banner_->setProperty("message", message);
      bannerHolder_->layout()->addWidget(banner_);
    }
    bannerKey_ = key;
  }
  bannerHolder_->setVisible(banner_ != nullptr);

  if (QProgressBar* bar = progressStrip_->findChild<QProgressBar*>())
    bar->setVisible(historyLoads_ > 0);

  // Metric cards over the whole history, windowed by the range.
  auto window = std::chrono::duration_cast<std::chrono::microseconds>(range_);
  std::vector<MetricPoint> pts[3];
  for (const MetricSample& s : state_.history()) {
    pts[0].push_back({s.recordedAt, s.cpuPercent});
    pts[1].push_back({s.recordedAt, s.memPercent});
    pts[2].push_back({s.recordedAt, s.diskPercent});
  }
  const char* titles[] = {"CPU", "Memory", "Disk"};
  Icon icons[] = {Icon::cpu, Icon::memory, Icon::storage};
  for (int i = 0; i < 3; ++i) {
    auto* card =
        new MetricCard(titles[i], icons[i], std::move(pts[i]), window, now, stale, metricHost_);
    if (cards_[i]) {
      // replaceWidget puts the new card in the old one's place and hands back the old layout item,
      // which the caller must delete. The old card itself remains a child of the host, so it is
      // hidden and deleted separately.
      delete metricLayout_->replaceWidget(cards_[i], card);
      cards_[i]->hide();
      cards_[i]->deleteLater();
    } else {
      metricLayout_->addWidget(card, 1, Qt::AlignTop);
    }
    cards_[i] = card;
  }
  placeMetricCards();
  renderContainers(now);
}

// Called after each body render and on each resize of the host. In a row the cards sit at the top
// of their cells; stacked, they have no alignment and fill them. A resize can come before the
// first cards exist, hence the null check.
void ServerDetailScreen::placeMetricCards() {
  bool row = metricCardsInRow(metricHost_->width());
  auto dir = row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
  if (metricLayout_->direction() != dir) metricLayout_->setDirection(dir);
  for (MetricCard* c : cards_)
    if (c) metricLayout_->setAlignment(c, row ? Qt::AlignTop : Qt::Alignment());
}

bool ServerDetailScreen::eventFilter(QObject* o, QEvent* e) {
  if (o == metricHost_ && e->type() == QEvent::Resize) placeMetricCards();
  // The event is passed on to the base class, so the host still handles its own resize.
  return Page::eventFilter(o, e);
}

void ServerDetailScreen::renderContainers(Instant now) {
  const auto& list = state_.containers();
  count_->setText(QString::number(list.size()));
  bool stale = state_.stale(now);
  std::optional<Instant> hb = state_.heartbeat();
  // The old card is hidden so that it takes no room in the layout beside its replacement until it
  // is deleted.
  if (containersCard_) {
    containersCard_->hide();
    containersCard_->deleteLater();
  }
  auto* card = makeCard(containersHolder_);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  if (list.empty()) {
    auto* empty =
        new QLabel("No containers on this server yet. Use Deploy app to start one.", card);
    empty->setObjectName("noContainers");
    empty->setWordWrap(true);
    empty->setProperty("role", "muted");
    empty->setContentsMargins(16, 16, 16, 16);
    col->addWidget(empty);
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const ContainerInfo& c = list[i];
    // Dividers go before every row but the first: three containers get two, with none at the
    // edges.
    if (i > 0) col->addWidget(makeDivider(card));
    ContainerRowView view = containerRowView(c, stale, hb, now);
    auto* row = new ContainerRow(card);
    row->setObjectName("containerRow");
    row->setProperty("containerId", qs(c.containerId));
    row->setCursor(Qt::PointingHandCursor);
    // The container is captured by value, since a stream update may replace the list in state_
    // before the row is tapped.
    row->onTap = [this, c] { openContainer(c); };
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(16, 10, 16, 10);
    h->setSpacing(12);
    auto* left = new QVBoxLayout();
    left->setSpacing(2);
    auto* name = new ElidedLabel(qs(c.name), row);
    name->setObjectName("containerName");
    name->setFont(AppText::titleSmall());
    left->addWidget(name);
    QString idLine = qs(shortContainerId(c.containerId));
    // Without an image the line is the short ID alone, with no separator left hanging.
    if (c.image) idLine += QString("  ") + QChar(0x00B7) + "  " + qs(*c.image);
    auto* id = new ElidedLabel(idLine, row);
    id->setObjectName("containerIdLine");
    id->setFont(AppText::mono(12));
    id->setStyleSheet("color: " + cssColor(AppText::monoColor()) + ";");
    left->addWidget(id);
    h->addLayout(left, 1);
    auto* right = new QVBoxLayout();
    right->setSpacing(2);
    auto* pill = new StatusPill(qs(view.status.label), view.status.tone, row);
    pill->setObjectName("containerPill");
    pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    right->addWidget(pill, 0, Qt::AlignRight);
    if (view.subtitle && !view.subtitle->empty()) {
      auto* sub = new QLabel(qs(*view.subtitle), row);
      sub->setObjectName("containerSubtitle");
      sub->setFont(AppText::bodySmall());
      sub->setProperty("role", "muted");
      right->addWidget(sub, 0, Qt::AlignRight);
    }
    h->addLayout(right);
    col->addWidget(row);
  }
  containersHolder_->layout()->addWidget(card);
  containersCard_ = card;
}

}  // namespace vl::app
