/*
 * Polls the server list and shows the processor, memory and disk figures of one chosen server,
 * with a button for its terminal. refresh() stores the list or an error and settles which server
 * is selected; render() then redraws the bar from that stored state. Results of a poll reach
 * render() through quiet_, which holds them back while the server menu is open, whereas a
 * selection or a resize draws at once. The selection is kept as an id, since each successful poll
 * replaces the server objects.
 */
#include "app/features/shell/runtime_status_bar.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <cmath>

#include "app/core/status_format.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {
// These three arrays share one index with the values and percentages in render(): 0 is processor,
// 1 memory, 2 disk. Reordering one means reordering them all.
constexpr const char* kMetricLabels[3] = {"CPU", "RAM", "Disk"};
constexpr const char* kMetricTips[3] = {
    "Total host CPU usage", "Total host RAM used / installed capacity",
    "Host root filesystem: space used / total capacity (disk limit)"};
constexpr Icon kMetricIcons[3] = {Icon::gear, Icon::storage, Icon::box};
}  // namespace

RuntimeStatusBar::RuntimeStatusBar(ApiClient* api, bool isAdmin,
                                   std::function<void(const Server&)> openTerminal, AppEnv env,
                                   QWidget* parent)
    : QWidget(parent),
      api_(api),
      admin_(isAdmin),
      openTerminal_(std::move(openTerminal)),
      env_(std::move(env)) {
  setObjectName("runtime-status-bar");
  setAttribute(Qt::WA_StyledBackground);
  setFixedHeight(32);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 1, 4, 0);
  row->setSpacing(0);

  selector_ = new QToolButton(this);
  selector_->setObjectName("statusSelector");
  selector_->setToolTip("Select metrics server");
  selector_->setPopupMode(QToolButton::InstantPopup);
  selector_->setMenu(new QMenu(selector_));
  auto* face = new QHBoxLayout(selector_);
  face->setContentsMargins(6, 0, 4, 0);
  face->setSpacing(6);
  dot_ = new StatusDot(QColor::fromRgba(kNeutralColor), 8, selector_);
  selectorText_ = new QLabel(selector_);
  selectorText_->setFont(AppText::base(11));
  auto* chevron = new QLabel(selector_);
  chevron->setPixmap(iconPixmap(Icon::chevronDown, AppTheme::scheme().onSurfaceVariant, 14));
  face->addWidget(dot_);
  face->addWidget(selectorText_, 1);
  face->addWidget(chevron);
  selector_->setFixedHeight(28);
  row->addWidget(selector_);
  row->addSpacing(8);

  // The scroll area lets the bar become narrower than its figures; placed directly in the row,
  // their labels would impose a minimum width on the bar.
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  auto* figures = new QWidget();
  auto* frow = new QHBoxLayout(figures);
  frow->setContentsMargins(0, 0, 0, 0);
  frow->setSpacing(0);
  for (int i = 0; i < 3; ++i) {
    // render() repeats the gaps used here (20 between figures, 6 beside an icon, 16 before "Last
    // reported") when it measures the room, so a change must be made in both places.
    if (i) frow->addSpacing(20);
    auto* holder = new QWidget(figures);
    holder->setToolTip(kMetricTips[i]);
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    metricIcon_[i] = new QLabel(holder);
    metricText_[i] = new QLabel(holder);
    metricText_[i]->setFont(AppText::base(11));
    h->addWidget(metricIcon_[i]);
    h->addWidget(metricText_[i]);
    frow->addWidget(holder);
  }
  frow->addSpacing(16);
  lastReported_ = new QLabel("Last reported", figures);
  lastReported_->setFont(AppText::base(11));
  lastReported_->setProperty("role", "muted");
  frow->addWidget(lastReported_);
  frow->addStretch(1);
  scroll->setWidget(figures);
  row->addWidget(scroll, 1);

  retry_ = new QToolButton(this);
  retry_->setIcon(makeIcon(Icon::refresh, AppTheme::scheme().onSurfaceVariant, 16));
  retry_->setToolTip("Retry metrics");
  connect(retry_, &QToolButton::clicked, this, [this] { refresh(); });
  row->addWidget(retry_);

  terminal_ = new QToolButton(this);
  terminal_->setObjectName("status-bar-terminal");
  terminal_->setText("Terminal");
  terminal_->setIcon(makeIcon(Icon::terminal, AppTheme::scheme().primary, 16));
  terminal_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  terminal_->setStyleSheet(QString("QToolButton { color: %1; font-size: 12px; font-weight: 600; }"
                                   " QToolButton:disabled { color: %2; }")
                               .arg(cssColor(AppTheme::scheme().primary),
                                    cssColor(withAlpha(AppTheme::scheme().onSurface, 0.38))));
  connect(terminal_, &QToolButton::clicked, this, [this] {
    // Checked again at the click, because a server can go offline by the passing of time alone
    // while the button still shows the state of the last render.
    if (const Server* s = selected(); s && live() && admin_ && openTerminal_) openTerminal_(*s);
  });
  row->addWidget(terminal_);
  row->addSpacing(4);

  // Draws the loading state before any answer has come. It needs all the widgets above, so it
  // stays after them.
  render();
  // Only an open pop-up holds it (the server menu it fills again); the
  // figures go on changing under the pointer and beside a dialog.
  quiet_ = new QuietRefresh(this, {selector_}, QuietRefresh::kPopUps);
  refresh();
  poll_ = env_.tickers();
  poll_->start(kPollPeriod, [this] { refresh(); });
}

// Asks for the server list and updates the state when the answer arrives. The flag is cleared
// first in the callback, on failure as well as success; left set, it would block every later tick
// and the retry button.
void RuntimeStatusBar::refresh() {
  if (refreshing_) return;  // a tick inside a slow poll is skipped, not queued
  refreshing_ = true;
  api_->listServers().then(this, [this](ApiResult<std::vector<Server>> r) {
    refreshing_ = false;
    loading_ = false;
    // A failed poll keeps the old list and selection, so the last figures stay on view. The error
    // makes live() false, which greys the dot, disables the terminal and brings up the retry
    // button.
    if (!r) {
      error_ = "Metrics unavailable";
      quiet_->show([this] { render(); });
      return;
    }
    servers_ = std::move(*r);
    error_.reset();
    // A selected server that is still listed stays selected, even when offline. Otherwise the
    // first online server is taken, or failing that the first in the list. With a offline, b
    // online and the selected c gone, the choice is b; an empty list leaves none.
    bool found = false;
    for (auto& s : servers_) found = found || (selectedId_ && s.id == *selectedId_);
    if (!found) {
      selectedId_.reset();
      Instant now = env_.now();
      for (auto& s : servers_)
        if (isServerOnline(s, now)) {
          selectedId_ = s.id;
          break;
        }
      if (!selectedId_ && !servers_.empty()) selectedId_ = servers_.front().id;
    }
    // The server menu is filled anew: not while it is open.
    quiet_->show([this] { render(); });
  });
}

// The id is not checked here. One that is not in the list shows no server until the next
// successful refresh picks another.
void RuntimeStatusBar::select(const std::string& serverId) {
  selectedId_ = serverId;
  render();
}

// The pointer leads into servers_, so it must not be kept beyond the next refresh, which replaces
// that list.
const Server* RuntimeStatusBar::selected() const {
  if (!selectedId_) return nullptr;
  for (auto& s : servers_)
    if (s.id == *selectedId_) return &s;
  return nullptr;
}

bool RuntimeStatusBar::live() const {
  const Server* s = selected();
  return s && isServerOnline(*s, env_.now()) && !error_;
}

// The order decides which message wins: an error hides the server's own status, and "No servers
// connected" appears once loading is over and nothing is selected.
QString RuntimeStatusBar::statusText() const {
  if (error_) return *error_;
  if (loading_) return "Loading metrics…";
  if (const Server* s = selected())
    return QString::fromStdString(serverStatus(*s, env_.now()).label);
  return "No servers connected";
}

// The compact form and the room for the figures both depend on the width, so a resize needs a full
// render.
void RuntimeStatusBar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  render();
}

void RuntimeStatusBar::render() {
  const ColorScheme& scheme = AppTheme::scheme();
  Instant now = env_.now();
  const Server* s = selected();
  bool isLive = live();
  bool compact = isCompactWidth(this);

  selector_->setEnabled(!servers_.empty());
  selector_->setFixedWidth(compact ? 44 : 180);
  dot_->setColor(QColor::fromRgba(isLive ? kHealthyColor : kNeutralColor));
  selectorText_->setVisible(!compact);
  QString text = statusText();
  if (s) text = QString::fromStdString(s->name) + " · " + text;
  // The text gets 180 - 6 - 8 - 6 - 14 - 10 = 136 pixels: the selector less its left margin, the
  // dot, a gap, the chevron, and a last 10 for the second gap and right margin. The tooltip keeps
  // the uncut text.
  selectorText_->setText(
      selectorText_->fontMetrics().elidedText(text, Qt::ElideRight, 180 - 6 - 8 - 6 - 14 - 10));
  selectorText_->setToolTip(text);
  QMenu* menu = selector_->menu();
  // Clearing also deletes the actions the menu owns, and their connections with them, so repeated
  // renders do not pile up handlers.
  menu->clear();
  for (auto& server : servers_) {
    QAction* a = menu->addAction(QString::fromStdString(
        server.name + " · " + serverStatusFrom(server.lastHeartbeatAt, server.status, now).label));
    a->setCheckable(true);
    a->setChecked(selectedId_ && server.id == *selectedId_);
    // The handler keeps its own copy of the id, as the server it came from may be replaced before
    // the entry is chosen.
    std::string id = server.id;
    connect(a, &QAction::triggered, this, [this, id] { select(id); });
  }

  // Null both when no server is selected and when the selected one has sent no figures; either
  // case shows dashes.
  const ResourceSnapshot* r = s && s->lastResources ? &*s->lastResources : nullptr;
  std::string values[3];
  std::optional<double> percents[3];
  if (r) {
    values[0] = percentText(r->cpuPercent) + "%";
    values[1] = usageText(r->usedMemoryBytes, r->totalMemoryBytes, r->memPercent);
    values[2] = usageText(r->usedDiskBytes, r->totalDiskBytes, r->diskPercent) + " limit";
    percents[0] = r->cpuPercent;
    percents[1] = r->memPercent;
    percents[2] = r->diskPercent;
  } else {
    values[0] = "—";
    values[1] = "— / —";
    values[2] = "— / — limit";
  }
  for (int i = 0; i < 3; ++i) {
    QColor c = scheme.onSurfaceVariant;
    // Below 75 percent the icon keeps its neutral colour. The finite check stops an infinite
    // value, which would otherwise pass the comparison.
    if (percents[i] && std::isfinite(*percents[i]) && *percents[i] >= 75)
      c = toneQColor(usageTone(*percents[i]));
    metricIcon_[i]->setPixmap(iconPixmap(kMetricIcons[i], c, 14));
    metricIcon_[i]->setProperty("iconColor", c);
    metricText_[i]->setText(QString(kMetricLabels[i]) + " " + QString::fromStdString(values[i]));
    // Removes the full figure that an earlier, narrower render may have put here, so the holder's
    // general explanation shows again.
    metricText_[i]->setToolTip({});
  }
  lastReported_->setVisible(s && !isLive);
  retry_->setVisible(error_.has_value());
  // The figures come first. Where they would not fit beside the labelled
  // button, the button keeps only its icon (its tooltip still says what it
  // does); where they still would not, memory and disk show their share only,
  // the whole figure in the label's tooltip. A figure cut at the bar's edge
  // would read as a different one ("252 GB lim").
  terminal_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  const QMargins m = layout()->contentsMargins();
  // Measured anew at each call, since the terminal button's width changes between the calls. At
  // 800 wide with no error, a 180 selector and a 100 button, 800 - 8 - 180 - 8 - 100 - 4 leaves
  // 500.
  auto room = [&] {
    return width() - m.left() - m.right() - selector_->width() - 8 -
           (error_ ? retry_->sizeHint().width() : 0) - terminal_->sizeHint().width() - 4;
  };
  // Measured from the labels: the figures' own layout learns of new texts
  // only once its queued relayout has run.
  auto needed = [&] {
    int w = 2 * 20;
    for (int i = 0; i < 3; ++i)
      w += metricIcon_[i]->sizeHint().width() + 6 + metricText_[i]->sizeHint().width();
    // isHidden() tells whether the label itself was hidden. isVisible() would also be false while
    // the bar has not been shown yet, and the label would be left out of the sum.
    if (!lastReported_->isHidden()) w += 16 + lastReported_->sizeHint().width();
    return w;
  };
  if (needed() > room()) terminal_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  // Starts at 1 because the processor figure is already a bare percentage. The tooltip must take
  // the full text before the label is shortened; a figure without a finite percentage stays as it
  // is.
  if (needed() > room())
    for (int i = 1; i < 3; ++i)
      if (percents[i] && std::isfinite(*percents[i])) {
        metricText_[i]->setToolTip(metricText_[i]->text());
        metricText_[i]->setText(QString(kMetricLabels[i]) + " " +
                                QString::fromStdString(percentText(*percents[i])) + "%");
      }
  // The same conditions as in the click handler; the tooltip names the one that is missing, the
  // role before the connection.
  terminal_->setEnabled(admin_ && isLive);
  terminal_->setToolTip(admin_ && isLive ? "Open the host terminal"
                        : admin_         ? "Connect a server to open its host terminal"
                                         : "Administrator access required for terminals");
}

}  // namespace vl::app
