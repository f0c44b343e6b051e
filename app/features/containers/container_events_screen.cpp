/*
 * Shows a container's recent events as a scrolling list with a refresh button. The constructor
 * builds the frame and starts the first load; the button starts further ones. Each load draws the
 * list twice through render, first as a spinner and then from the answer, as an error text, an
 * empty text or rows. rows_ and message_ are reset on each drawing and so describe what the list
 * currently holds.
 */
#include "app/features/containers/container_events_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/container_usage_view.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

Icon symbolIcon(EventSymbol s) {
  switch (s) {
    case EventSymbol::play:
      return Icon::play;
    case EventSymbol::stop:
      return Icon::stop;
    case EventSymbol::danger:
      return Icon::warning;
    case EventSymbol::restart:
      return Icon::refresh;
    case EventSymbol::pause:
      return Icon::pause;
    case EventSymbol::playCircle:
      return Icon::playCircle;
    case EventSymbol::checkCircle:
      return Icon::checkCircle;
    case EventSymbol::errorCircle:
      return Icon::errorCircle;
    case EventSymbol::memory:
      return Icon::memory;
    case EventSymbol::bin:
      return Icon::trash;
    case EventSymbol::circle:
      return Icon::circle;
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can
  // still warn when a new symbol has no case.
  return Icon::circle;
}

QWidget* eventRow(const ContainerEvent& e, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName("eventRow");
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(16, 6, 16, 6);
  h->setSpacing(16);
  // The colour is optional: an action without one takes the theme's muted colour, and iconPixmap
  // is told below which of the two cases applies.
  auto color = eventColor(e.action);
  const QColor c = color ? QColor::fromRgba(*color) : AppTheme::scheme().onSurfaceVariant;
  auto* icon = new QLabel(row);
  icon->setPixmap(iconPixmap(symbolIcon(eventSymbol(e.action)), c, 22, color.has_value(),
                             row->devicePixelRatioF()));
  h->addWidget(icon);
  auto* col = new QVBoxLayout;
  col->setSpacing(0);
  auto* title = new QLabel(QString::fromStdString(e.action), row);
  title->setFont(AppText::base(14));
  auto* sub = new QLabel(QString::fromStdString(eventTimeText(e.timestamp)), row);
  sub->setFont(AppText::bodySmall());
  sub->setProperty("role", "muted");
  col->addWidget(title);
  col->addWidget(sub);
  h->addLayout(col, 1);
  return row;
}

}  // namespace

ContainerEventsScreen::ContainerEventsScreen(ApiClient* api, std::string serverId,
                                             std::string containerId, QWidget* parent)
    : QWidget(parent),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(16, 4, 8, 4);
  bar->addStretch(1);
  auto* refresh = new QToolButton(this);
  refresh->setObjectName("eventsRefresh");
  refresh->setIcon(makeIcon(Icon::refresh, AppTheme::scheme().onSurfaceVariant, 20));
  refresh->setToolTip("Refresh");
  connect(refresh, &QToolButton::clicked, this, [this] { load(); });
  bar->addWidget(refresh);
  outer->addLayout(bar);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget(scroll);
  list_ = new QVBoxLayout(inner);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(0);
  scroll->setWidget(inner);
  outer->addWidget(scroll, 1);
  // Has to come last, because load draws the spinner into list_ right away.
  load();
}

void ContainerEventsScreen::load() {
  loading_ = true;
  render(nullptr);
  // The answer r lives only as long as the callback, so render may use the pointer during the call
  // but must not keep it; the events it needs later are copied into rows_.
  loads_.start(this, api_->listContainerEvents(serverId_, containerId_),
               [this](ApiResult<std::vector<ContainerEvent>> r) {
                 loading_ = false;
                 render(&r);
               });
}

// A null result means that the load is still running. Otherwise the result holds either an error
// or the events, and both are drawn to replace the spinner.
void ContainerEventsScreen::render(const ApiResult<std::vector<ContainerEvent>>* result) {
  // takeAt hands over the layout item but not its widget, so both are disposed of here. Stretches
  // have no widget. The widgets go through deleteLater, which leaves them alive until control is
  // back in the event loop.
  while (QLayoutItem* item = list_->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  QWidget* host = list_->parentWidget();
  rows_.clear();
  message_.reset();
  if (!result) {
    list_->addStretch(1);
    list_->addWidget(new Spinner(28, 3, host), 0, Qt::AlignCenter);
    list_->addStretch(1);
    return;
  }
  // Shared by the error and the empty case; it also records the text in message_, which stays
  // unset while loading or when rows are shown.
  auto text = [&](const QString& t) {
    message_ = t;
    auto* l = new QLabel(t, host);
    l->setWordWrap(true);
    l->setContentsMargins(16, 16, 16, 16);
    l->setAlignment(Qt::AlignCenter);
    list_->addWidget(l);
    list_->addStretch(1);
  };
  if (!*result) {
    text("Failed to load events: " + QString::fromStdString(result->error().toString()));
    return;
  }
  if ((*result)->empty()) {
    text("No recent events");
    return;
  }
  // Reverses the order of the answer: events a, b, c are listed as c, b, a.
  rows_.assign((*result)->rbegin(), (*result)->rend());
  for (size_t i = 0; i < rows_.size(); ++i) {
    // Dividers go between rows only, so three events get two and a single event none.
    if (i > 0) list_->addWidget(makeDivider(host));
    list_->addWidget(eventRow(rows_[i], host));
  }
  // Takes up the spare height, so a few rows stay together at the top instead of spreading over
  // the page.
  list_->addStretch(1);
}

}  // namespace vl::app
