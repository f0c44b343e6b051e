/*
 * Shows a container's resource use as tiles and two line charts, with a panel of insights below
 * them. Samples come from one history request and from the server's live stream; both go through
 * add(), which extends the CPU and memory series and replaces latest_, and render() then redraws
 * everything from that state. The insights panel loads on its own: it waits for the container's
 * detail, takes the current limits from it and sends them with the insights request. Widgets are
 * built before requests start, because the callbacks and render() write to them.
 */
#include "app/core/qstring_text.h"
#include "app/features/containers/container_resources_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/json_read.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/literal_text.h"
#include "app/widgets/painted.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// Wrapping is on for each label made here; callers that need a single line turn it off afterwards.
QLabel* label(const QString& text, QFont font, QWidget* parent, const char* role = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setWordWrap(true);
  if (role) l->setProperty("role", role);
  return l;
}

// Caption, value in bold, optional second line.
QWidget* statTile(const QString& caption, const QString& value,
                  const std::optional<QString>& second, QWidget* parent) {
  QFrame* card = makeCard(parent);
  card->setObjectName("statTile");
  card->setMinimumWidth(150);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(14, 10, 14, 10);
  col->setSpacing(2);
  col->addWidget(label(caption, AppText::bodySmall(), card, "muted"));
  auto* v = label(value, AppText::base(15, 700), card);
  v->setObjectName("tileValue");
  // Undoes the wrapping set by label(), so a figure and its unit stay on one line.
  v->setWordWrap(false);
  col->addWidget(v);
  if (second) col->addWidget(label(*second, AppText::bodySmall(), card, "muted"));
  return card;
}

// A card with a symbol, a title, an optional action, then its rows or its empty text.
QFrame* section(Icon icon, const QString& title, const QString& emptyText, QWidget* action,
                const std::vector<QWidget*>& children, QWidget* parent) {
  // The rows may come in without a parent, and so may the action; both end up owned by the card.
  // The empty text appears only when there are no rows.
  QFrame* card = makeCard(parent);
  card->setObjectName("insightSection");
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(16, 12, 16, 12);
  col->setSpacing(8);
  auto* head = new QHBoxLayout;
  auto* ic = new QLabel(card);
  ic->setPixmap(
      iconPixmap(icon, AppTheme::scheme().onSurfaceVariant, 18, false, card->devicePixelRatioF()));
  head->addWidget(ic);
  head->addWidget(label(title, AppText::titleSmall(), card), 1);
  if (action) head->addWidget(action);
  // Adding the row to the card's layout also makes the card the parent of an action button created
  // without one.
  col->addLayout(head);
  if (children.empty()) col->addWidget(label(emptyText, AppText::base(13), card, "muted"));
  for (QWidget* c : children) {
    c->setParent(card);
    col->addWidget(c);
  }
  return card;
}

// A severity pill beside the title, the message beneath.
QWidget* findingTile(const std::string& severity, const QString& title, const QString& message) {
  // Created without a parent: section() must take the tile in, or nothing deletes it.
  auto* w = new QWidget;
  w->setObjectName("findingTile");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 4, 0, 4);
  col->setSpacing(4);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  StatusLabel pill = severityPill(severity);
  auto* badge = new StatusPill(qs(pill.label), pill.tone, w);
  badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);  // never elided by the title
  row->addWidget(badge);
  row->addWidget(label(title, AppText::base(14, 600), w), 1);
  col->addLayout(row);
  col->addWidget(label(message, AppText::bodySmall(), w, "muted"));
  return w;
}

}  // namespace

// Lays out only the title and the current value; the chart itself is painted under them by
// paintEvent(). The dash stands until the first values arrive.
MetricChart::MetricChart(QString title, std::function<QString(double)> format,
                         std::optional<double> maximum, QWidget* parent)
    : QFrame(parent), format_(std::move(format)), maximum_(maximum) {
  setObjectName("metricChart");
  setMinimumHeight(180);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  auto* head = new QHBoxLayout;
  head->addWidget(label(title, AppText::titleSmall(), this), 1);
  value_ = label("—", AppText::base(14, 700), this);
  value_->setObjectName("chartValue");
  value_->setWordWrap(false);
  head->addWidget(value_);
  col->addLayout(head);
  // Holds the heading at the top edge, leaving the space below it free for painting.
  col->addStretch(1);
}

// Replaces the whole series. The last element is taken as the current value for the heading, and
// update() schedules the repaint.
void MetricChart::setValues(const std::deque<double>& values) {
  values_ = values;
  value_->setText(values_.empty() ? QString("—") : format_(values_.back()));
  update();
}

void MetricChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Leaves 30 px for the heading and 4 px at the bottom: at the minimum height of 180 the plot
  // runs from y = 30 to y = 176, 146 px high.
  const QRectF area(0, 30, width(), height() - 34);
  // A line needs two points, and the step below divides by the count less one, which would be zero
  // for a single value.
  if (values_.size() < 2) {
    p.setPen(AppTheme::scheme().onSurfaceVariant);
    p.setFont(AppText::bodySmall());
    p.drawText(area, Qt::AlignCenter, "Waiting for data…");
    return;
  }
  // The tiny floor keeps the division by top valid when the scale comes out as zero, for example
  // if no usage was measured.
  const double top = std::max(chartTop(values_, maximum_), 1e-9);
  // The points span the full width: five values on a 400 px wide chart stand 100 px apart, the
  // first at the left edge and the last at the right.
  const double dx = area.width() / static_cast<double>(values_.size() - 1);
  QPainterPath line;
  for (size_t i = 0; i < values_.size(); ++i) {
    // Values outside the scale are drawn on its edge. With a top of 100 and a plot 146 px high, 25
    // lies 36.5 px above the bottom.
    double v = std::clamp(values_[i], 0.0, top);
    QPointF pt(area.left() + dx * static_cast<double>(i), area.bottom() - v / top * area.height());
    if (i == 0)
      line.moveTo(pt);
    else
      line.lineTo(pt);
  }
  // The area is closed on a copy, so the pen strokes only the curve and not the sides or the
  // baseline.
  QPainterPath fill = line;
  fill.lineTo(area.right(), area.bottom());
  fill.lineTo(area.left(), area.bottom());
  fill.closeSubpath();
  const QColor c = QColor::fromRgba(kChartColor);
  p.fillPath(fill, withAlpha(c, 0.15));
  p.setPen(QPen(c, 2));
  p.drawPath(line);
}

// The first load starts from here, so the spinner, the button and the content layout must exist
// before the last line, as load() renders at once.
ContainerInsightsPanel::ContainerInsightsPanel(ApiClient* api, std::string serverId,
                                               std::string containerId,
                                               Pending<ContainerDetail> detail, ReviewLimits review,
                                               AppEnv env, QWidget* parent)
    : QFrame(parent),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)),
      detail_(std::move(detail)),
      review_(std::move(review)),
      env_(std::move(env)) {
  setObjectName("insightsPanel");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  auto* head = new QHBoxLayout;
  head->addWidget(label("Insights", AppText::titleMedium(), this), 1);
  spinner_ = new Spinner(16, 2, this);
  head->addWidget(spinner_);
  refresh_ = new QToolButton(this);
  refresh_->setIcon(makeIcon(Icon::refresh, AppTheme::scheme().onSurfaceVariant, 20));
  refresh_->setToolTip("Refresh insights");
  connect(refresh_, &QToolButton::clicked, this, [this] { load(); });
  head->addWidget(refresh_);
  col->addLayout(head);
  auto* body = new QWidget(this);
  content_ = new QVBoxLayout(body);
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(12);
  col->addWidget(body);
  load();
}

// Dropping the kept limits makes load() wait for the new detail instead of asking again with the
// old limits.
void ContainerInsightsPanel::setDetail(Pending<ContainerDetail> detail) {
  detail_ = std::move(detail);
  limits_.reset();
  load();
}

// Earlier insights are not cleared, so they stay on screen during a reload. With limits already
// held, the request goes out directly; otherwise it follows the detail's answer.
void ContainerInsightsPanel::load() {
  loading_ = true;
  error_.reset();
  render();
  if (limits_) {
    requestInsights(*limits_);
    return;
  }
  // One answer per request: it is kept for later reloads.
  detail_.then(this, [this](ApiResult<ContainerDetail> d) {
    // Stays empty when the detail could not be loaded; the insights are still requested, just
    // without limits.
    std::optional<ResourceLimits> limits;
    if (d)
      limits =
          ResourceLimits{d->nanoCpus, d->memoryLimitBytes, d->memoryReservationBytes, d->pidsLimit};
    limits_ = limits;
    requestInsights(limits);
  });
}

void ContainerInsightsPanel::requestInsights(std::optional<ResourceLimits> limits) {
  // Only the last request sent is shown and ends the loading: an older answer
  // arriving later would show insights for limits no longer asked about.
  loads_.start(this, api_->getContainerInsights(serverId_, containerId_, limits),
               [this](ApiResult<ContainerInsights> r) {
                 // A failure leaves insights_ as it was, so render() goes on showing the previous
                 // answer.
                 if (r)
                   insights_ = std::move(*r);
                 else
                   error_ = r.error();
                 loading_ = false;
                 render();
               });
}

// Rebuilds the content from insights_, error_ and loading_. The error text appears only while
// there are no insights to show.
void ContainerInsightsPanel::render() {
  // The spinner and the refresh button take turns, so a reload can't be clicked while one is
  // running.
  spinner_->setVisible(loading_);
  refresh_->setVisible(!loading_);
  // An item taken from a layout belongs to the caller and is deleted here; its widget is deleted
  // once control is back in the event loop.
  while (QLayoutItem* item = content_->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  QWidget* host = content_->parentWidget();
  if (!insights_) {
    if (error_) {
      auto* e = label("Couldn't load insights: " + qs(describeLoadError(*error_)), AppText::base(13),
                      host);
      e->setStyleSheet(QString("color: %1;").arg(cssColor(QColor::fromRgba(kFailedColor))));
      content_->addWidget(e);
    }
    // With neither insights nor an error, as during the first load, only the heading row is
    // visible.
    return;
  }
  const ContainerInsights& in = *insights_;
  // Read once, so the ages in the basis line and in the alerts are measured from the same moment.
  const Instant now = env_.now();
  if (in.stats)
    content_->addWidget(
        label(qs(insightsBasis(*in.stats, now)), AppText::bodySmall(), host, "muted"));
  for (const auto& a : in.openAlerts)
    content_->addWidget(new NoticeBanner(severityTone(a.severity), Icon::warning,
                                         qs(insightAlertTitle(a)), qs(alertMessage(a, now)), {}, {},
                                         host));
  std::vector<QWidget*> anomalies;
  for (const auto& a : in.anomalies)
    anomalies.push_back(findingTile(a.severity, qs(anomalyTitle(a)), qs(a.message)));
  content_->addWidget(
      section(Icon::warning, "Abnormal usage", qs(abnormalEmptyText(in)), nullptr, anomalies, host));
  std::vector<QWidget*> recs;
  for (const auto& r : in.recommendations)
    recs.push_back(findingTile(r.severity, qs(recommendationTitle(r)), qs(r.message)));
  QPushButton* apply = nullptr;
  // The button needs both something to apply and a review callback; without either, the section is
  // shown without an action.
  if (!recs.empty() && review_) {
    apply = new QPushButton(literal("Review & apply"));
    apply->setProperty("variant", "tonal");
    // The suggested limits are copied into the handler, so the button passes on the ones it was
    // drawn with. The outcome of the review is ignored here.
    connect(apply, &QPushButton::clicked, this,
            [this, limits = in.suggestedLimits] { review_(limits, [](bool) {}); });
  }
  content_->addWidget(
      section(Icon::memory, "Recommended limits", qs(recommendedEmptyText(in)), apply, recs, host));
}

// Builds the placeholder and the scrolling figures side by side in one layout, render() showing
// one or the other, then asks for the history and opens the stream.
ContainerResourcesScreen::ContainerResourcesScreen(ApiClient* api, std::string serverId,
                                                   std::string containerId, std::string state,
                                                   Pending<ContainerDetail> detail,
                                                   ReviewLimits review, AppEnv env, QWidget* parent)
    : QWidget(parent),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)),
      state_(std::move(state)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  placeholder_ = label("", AppText::base(14), this, "muted");
  placeholder_->setAlignment(Qt::AlignCenter);
  outer->addWidget(placeholder_, 1);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  figures_ = scroll;
  auto* inner = new QWidget(scroll);
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(0);
  status_ = new StatusStrip(inner);
  col->addWidget(status_);
  waiting_ = new Spinner(24, 2.5, inner);
  col->addWidget(waiting_, 0, Qt::AlignHCenter);
  tiles_ = new QWidget(inner);
  tileFlow_ = new FlowLayout(tiles_, 12, 12);
  tileFlow_->setContentsMargins(0, 0, 0, 0);
  col->addWidget(tiles_);
  col->addSpacing(24);
  // CPU has no fixed maximum, unlike memory, whose chart is given 100.
  cpuChart_ = new MetricChart(
      "CPU (cores)", [](double v) { return qs(formatCores(v)); }, std::nullopt, inner);
  col->addWidget(cpuChart_);
  col->addSpacing(16);
  memChart_ = new MetricChart(
      "Memory %", [](double v) { return qs(formatPercent(v)); }, 100.0, inner);
  col->addWidget(memChart_);
  col->addSpacing(24);
  insights_ = new ContainerInsightsPanel(api_, serverId_, containerId_, std::move(detail),
                                         std::move(review), env, inner);
  col->addWidget(insights_);
  col->addStretch(1);
  scroll->setWidget(inner);
  outer->addWidget(scroll, 1);

  // The history is added in full before a single render. On failure no samples are added, but
  // loading still ends, so the placeholder can move on from its loading text.
  api_->getContainerMetrics(serverId_, containerId_)
      .then(this, [this](ApiResult<std::vector<ContainerResourceUsage>> r) {
        if (r)
          for (const auto& u : *r) add(u);
        loading_ = false;
        render();
      });
  stream_ = new StreamSocket(this);
  // The stream covers the whole server: messages that don't decode, or hold no stats for this
  // container, are skipped without a redraw.
  stream_->onText = [this](const QString& t) {
    auto update = decodeBody<ServerUpdate>(t.toStdString());
    if (!update) return;
    if (const auto* u = statsFor(*update, containerId_)) {
      add(*u);
      render();
    }
  };
  stream_->onError = [this](const QString& e) {
    status_->setStatus("Live updates disconnected: " + e);
  };
  stream_->onDone = [this] { status_->setStatus(QString("Live updates disconnected")); };
  // Opened after the handlers are set, so no message or error arrives without one.
  stream_->open(api_->serverStreamUri(serverId_));
  // Gives the first view before any answer: a spinner and waiting charts for a running container,
  // the loading text for others.
  render();
}

// Only records the sample; callers render afterwards, so a long history costs one redraw.
void ContainerResourcesScreen::add(const ContainerResourceUsage& u) {
  cpu_.add(u.cpuPercent);
  memory_.add(u.memPercent);
  latest_ = u;
}

// No text means the figures are shown. A container in state "exited" reads as loading until the
// history answers, then as not running; a single sample is enough to bring up the figures instead.
std::optional<QString> ContainerResourcesScreen::placeholderText() const {
  if (state_ == "running" || latest_) return std::nullopt;
  return loading_ ? QString("Loading…") : QString(kNotRunningText);
}

void ContainerResourcesScreen::render() {
  auto text = placeholderText();
  placeholder_->setVisible(text.has_value());
  placeholder_->setText(text.value_or(QString()));
  figures_->setVisible(!text);
  // Depends on samples, not on loading_: a running container with an empty history keeps the
  // spinner until its first live sample.
  waiting_->setVisible(!latest_);
  tiles_->setVisible(latest_.has_value());
  // The tiles are thrown away and made anew on each render, so nothing should keep a pointer to
  // one.
  while (QLayoutItem* item = tileFlow_->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  if (latest_) {
    const auto& u = *latest_;
    tileFlow_->addWidget(statTile("CPU", qs(formatCores(u.cpuPercent)), std::nullopt, tiles_));
    tileFlow_->addWidget(
        statTile("Memory", qs(memoryTileValue(u)), qs(memoryTileSecondary(u)), tiles_));
    tileFlow_->addWidget(statTile("Network I/O", qs(networkTileValue(u)), std::nullopt, tiles_));
    tileFlow_->addWidget(statTile("Block I/O", qs(blockTileValue(u)), std::nullopt, tiles_));
    tileFlow_->addWidget(statTile("Processes", QString::number(u.pids), std::nullopt, tiles_));
  }
  // Each chart gets its whole series again, as setValues() replaces what it held.
  cpuChart_->setValues(cpu_.values());
  memChart_->setValues(memory_.values());
}

}  // namespace vl::app
