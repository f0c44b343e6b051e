/*
 * Builds the widgets that show one server and the two actions started from them, removal and
 * deployment. A card is constructed empty, and each `set` call pours a server and a single `now`
 * into the labels, pill, meters and menu, so one card can be reused across refreshes. The status
 * computed there decides both the dimming of the meters and whether the menu permits removal. A
 * menu choice only calls the stored callback; the confirmation, the request and the error message
 * belong to `confirmAndRemoveServer`, which the owner of the callback can use.
 */
#include "app/core/qstring_text.h"
#include "app/features/servers/server_widgets.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "app/widgets/navigation.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// A menu entry with a note under its title (QMenu's own items have one line).
class MenuEntry : public QWidget {
 public:
  std::function<void()> onChosen;
  using QWidget::QWidget;

 protected:
  // The labels inside the entry leave mouse events unhandled, so a click on the icon or text ends
  // up here too. Handling it here keeps it from the menu, which is why `choose` closes the menu
  // itself.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && isEnabled() && onChosen) onChosen();
  }
  void enterEvent(QEnterEvent*) override {
    hover_ = true;
    update();
  }
  void leaveEvent(QEvent*) override {
    hover_ = false;
    update();
  }
  void paintEvent(QPaintEvent*) override {
    // `hover_` may still be true when the entry gets disabled under the pointer, so the enabled
    // state is checked again while painting.
    if (!hover_ || !isEnabled()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(AppTheme::scheme().surfaceContainerHighest);
    p.drawRoundedRect(rect(), 6, 6);
  }

 private:
  bool hover_ = false;
};

}  // namespace

// The entry is owned by its action, the action by the menu and the menu by this button, so the
// `this` captured in `onChosen` outlives the entry.
ServerMenuButton::ServerMenuButton(bool canRemove, std::function<void()> onRemove, bool compact,
                                   QWidget* parent)
    : QToolButton(parent), canRemove_(canRemove), onRemove_(std::move(onRemove)) {
  setObjectName("serverMenu");
  setToolTip("More");
  int size = compact ? 18 : 22;
  setIcon(makeIcon(Icon::moreVert, AppTheme::scheme().onSurfaceVariant, size));
  setIconSize({size, size});
  setPopupMode(QToolButton::InstantPopup);
  menu_ = new QMenu(this);
  auto* action = new QWidgetAction(menu_);
  auto* entry = new MenuEntry();
  entry->setObjectName("removeServerEntry");
  entry->setMinimumWidth(260);
  auto* row = new QHBoxLayout(entry);
  row->setContentsMargins(16, 10, 16, 10);
  row->setSpacing(12);
  icon_ = new QLabel(entry);
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  title_ = new QLabel("Remove server", entry);
  note_ = new QLabel("Only disconnected servers can be removed", entry);
  note_->setFont(AppText::bodySmall());
  note_->setProperty("role", "muted");
  texts->addWidget(title_);
  texts->addWidget(note_);
  row->addLayout(texts, 1);
  entry->onChosen = [this] { choose(); };
  entry_ = entry;
  action->setDefaultWidget(entry);
  menu_->addAction(action);
  setMenu(menu_);
  // Called directly, since `setCanRemove` returns early when the value is unchanged and would
  // leave the entry without an icon or colour.
  syncEntry();
}

void ServerMenuButton::setCanRemove(bool canRemove) {
  if (canRemove == canRemove_) return;
  canRemove_ = canRemove;
  syncEntry();
}

// Brings everything that depends on `canRemove_` into line: icon and title colour, the explaining
// note and the enabled state. Any new way to change the flag must end here.
void ServerMenuButton::syncEntry() {
  QColor c = canRemove_ ? QColor::fromRgba(kFailedColor) : AppTheme::scheme().onSurfaceVariant;
  if (!canRemove_) c = withAlpha(c, 0.6);
  icon_->setPixmap(iconPixmap(Icon::trash, c, 20, false, devicePixelRatioF()));
  title_->setStyleSheet("color: " + cssColor(c) + ";");
  note_->setVisible(!canRemove_);
  entry_->setEnabled(canRemove_);
}

// The hidden note label keeps its text, so the flag decides what is returned, not the label.
QString ServerMenuButton::entryNote() const {
  return canRemove_ ? QString() : note_->text();
}

// Checks the flag itself because it can be called without a mouse click, where the disabled entry
// would not stop it.
void ServerMenuButton::choose() {
  if (!canRemove_) return;
  // Closed before the callback, so that the popup is not left open over a dialog the callback may
  // show.
  menu_->close();
  if (onRemove_) onRemove_();
}

// `context` must not be null, as its window becomes the dialog's parent. `api` is kept as a raw
// pointer and has to outlive the dialog; the id is copied because the caller's string may be gone
// by the time the user answers.
void confirmAndRemoveServer(QWidget* context, ApiClient* api, const std::string& serverId,
                            const std::string& serverName, std::function<void(bool)> done) {
  const QString text =
      "• It disappears from Servers and Containers.\n"
      "• Its container snapshot, metric history and container schedules are deleted.\n"
      "• Past deployments keep a record of which server they ran on.\n"
      "• Its agent can no longer connect. To add this machine back, enroll it again with Add "
      "server.";
  auto* dialog = confirmDialog(context->window(), "Remove " + qs(serverName) + "?", text,
                               "Remove server", true);
  dialog->setObjectName("removeServerDialog");
  QPointer<QWidget> ctx(context);
  openDialog(dialog, [ctx, api, serverId, done = std::move(done)](std::optional<bool> yes) {
    if (!ctx) return;
    // An empty answer also differs from true, so dismissing the dialog counts as "no" and still
    // reports false.
    if (yes != true) {
      if (done) done(false);
      return;
    }
    api->removeServer(serverId).then(ctx, [ctx, done](ApiResult<Nothing> r) {
      if (!r) {
        // An API error shows the server's own text; other failures, which have none, show their
        // general description.
        const ApiError& e = r.error();
        showSnackBar(ctx, "Couldn't remove server: " + qs(e.isApi() ? e.error : e.toString()));
      }
      if (done) done(r.has_value());
    });
  });
}

void openServerDeploy(Navigator* nav, ApiClient* api, const AppEnv& env,
                      const std::string& serverId, const std::string& serverName, bool isAdmin) {
  // The opener is looked up at each call, and without a registered one the call does nothing.
  if (const auto& opener = navigation().deployFromCatalog)
    opener(nav, api, env, serverId, serverName, isAdmin);
}

UsageMeter::UsageMeter(const QString& label, QWidget* parent) : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  // The bottom margin of 10 reserves room for the painted bar: 6 pixels of track and 4 of gap
  // above it.
  col->setContentsMargins(0, 0, 0, 10);
  col->setSpacing(2);
  label_ = new QLabel(label, this);
  label_->setFont(AppText::bodySmall());
  label_->setProperty("role", "muted");
  value_ = new QLabel(this);
  value_->setObjectName("usageValue");
  value_->setFont(AppText::titleSmall());
  col->addWidget(label_);
  col->addWidget(value_);
  set(0, false);
}

// Derives one look for both halves of the meter: the label takes its text and colour now, the bar
// takes fill and colour at the next paint, hence `update()`.
void UsageMeter::set(double percent, bool dimmed) {
  look_ = usageMeterLook(percent, dimmed);
  value_->setText(qs(look_.text));
  QColor c = look_.valueColor ? QColor::fromRgba(*look_.valueColor) : AppTheme::scheme().onSurface;
  value_->setStyleSheet("color: " + cssColor(c) + ";");
  update();
}

void UsageMeter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The track sits on the bottom edge: at height 52 it starts at y 46. With a width of 80, a fill
  // of 0.5 paints 40 pixels.
  QRectF track(0, height() - 6, width(), 6);
  p.setPen(Qt::NoPen);
  p.setBrush(AppTheme::scheme().surfaceContainerHighest);
  p.drawRoundedRect(track, 3, 3);
  if (look_.fill > 0) {
    p.setBrush(QColor::fromRgba(look_.barColor));
    p.drawRoundedRect(QRectF(track.x(), track.y(), track.width() * look_.fill, track.height()), 3,
                      3);
  }
}

ServerCard::ServerCard(std::function<void()> onOpen, std::function<void()> onDeploy,
                       std::function<void()> onRemove, QWidget* parent)
    : QFrame(parent), onOpen_(std::move(onOpen)) {
  setObjectName("card");
  setAttribute(Qt::WA_StyledBackground);
  setCursor(Qt::PointingHandCursor);
  setFrameShape(QFrame::NoFrame);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 14, 16, 14);
  col->setSpacing(0);

  auto* top = new QHBoxLayout();
  top->setSpacing(8);
  name_ = new ElidedLabel({}, this);
  name_->setObjectName("serverName");
  name_->setFont(AppText::titleMedium());
  top->addWidget(name_, 1);
  pill_ = new StatusPill("", StatusTone::neutral, this);
  pill_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  top->addWidget(pill_);
  // An empty `onRemove` means no menu at all, so `menu_` stays null and must be checked before
  // use. A new menu starts with removal off until `set` knows the status.
  if (onRemove) {
    menu_ = new ServerMenuButton(false, std::move(onRemove), true, this);
    menu_->setFixedSize(28, 28);
    top->addWidget(menu_);
  }
  col->addLayout(top);
  col->addSpacing(4);
  mono_ = new ElidedLabel({}, this);
  mono_->setObjectName("serverHost");
  mono_->setFont(AppText::mono(12));
  mono_->setStyleSheet("color: " + cssColor(AppText::monoColor()) + ";");
  col->addWidget(mono_);
  col->addSpacing(16);

  meterRow_ = new QWidget(this);
  auto* meters = new QHBoxLayout(meterRow_);
  meters->setContentsMargins(0, 0, 0, 0);
  meters->setSpacing(12);
  const char* labels[] = {"CPU", "Memory", "Disk"};
  for (int i = 0; i < 3; ++i) {
    meters_[i] = new UsageMeter(labels[i], meterRow_);
    meters->addWidget(meters_[i], 1);
  }
  col->addWidget(meterRow_);
  noResources_ = new QLabel("No resource data yet", this);
  noResources_->setFont(AppText::bodySmall());
  noResources_->setProperty("role", "muted");
  col->addWidget(noResources_);
  col->addSpacing(12);

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(8);
  seen_ = new ElidedLabel({}, this);
  seen_->setObjectName("serverSeen");
  seen_->setFont(AppText::bodySmall());
  seen_->setStyleSheet("color: " + cssColor(QColor::fromRgba(kNeutralColor)) + ";");
  bottom->addWidget(seen_, 1);
  deploy_ = new QPushButton("Deploy", this);
  deploy_->setObjectName("serverDeploy");
  deploy_->setProperty("variant", "tonal");
  deploy_->setIcon(makeIcon(Icon::rocket, AppTheme::scheme().onSecondaryContainer, 16));
  deploy_->setIconSize({16, 16});
  deploy_->setCursor(Qt::PointingHandCursor);
  connect(deploy_, &QPushButton::clicked, this, [d = std::move(onDeploy)] {
    if (d) d();
  });
  bottom->addWidget(deploy_);
  col->addLayout(bottom);
}

// The same `now` feeds the status and the "seen" text, so the two cannot disagree about the
// server's age.
void ServerCard::set(const Server& server, Instant now) {
  server_ = server;
  StatusLabel st = serverStatus(server, now);
  name_->setText(qs(server.name));
  pill_->set(qs(st.label), st.tone);
  if (menu_) menu_->setCanRemove(st.tone == StatusTone::failed);
  // Without a hostname the line is just the platform, such as "linux/amd64", with no leading
  // separator.
  QStringList host;
  if (!server.hostname.empty()) host << qs(server.hostname);
  host << qs(server.os + "/" + server.arch);
  mono_->setText(host.join(QString("  ") + QChar(0x00B7) + "  "));
  bool dimmed = st.tone != StatusTone::healthy;
  meterRow_->setVisible(server.lastResources.has_value());
  noResources_->setVisible(!server.lastResources);
  // Without resources the meters keep their old figures, which is harmless only because their row
  // is hidden above.
  if (server.lastResources) {
    meters_[0]->set(server.lastResources->cpuPercent, dimmed);
    meters_[1]->set(server.lastResources->memPercent, dimmed);
    meters_[2]->set(server.lastResources->diskPercent, dimmed);
  }
  seen_->setText(qs(serverSeenText(server, now)));
}

// Opens on release inside the card, so dragging off before letting go cancels. Clicks on the
// Deploy and menu buttons are consumed by those buttons and don't open the page.
void ServerCard::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onOpen_)
    onOpen_();
}

}  // namespace vl::app
