/*
 * Builds the main window's frame: a resizable rail or a bottom bar for choosing a module, the
 * module area and a status bar. The constructor shows a progress page and asks who the user is;
 * the answer triggers build(), which creates all widgets once. After that the handlers change only
 * selected_, railExpansion_ or railWidth_ and call relayout(), which brings visibility, sizes,
 * highlights and the shown module in line with them. A module's index is the same in allModules(),
 * the rail and the module stack, so their order must agree.
 */
#include "app/features/shell/app_shell.h"

#include <nlohmann/json.hpp>

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/features/alerts/alerts_screen.h"
#include "app/features/containers/container_list_screen.h"
#include "app/features/containers/container_terminal_screen.h"
#include "app/features/databases/database_marketplace_screen.h"
#include "app/features/images/image_list_screen.h"
#include "app/features/kubernetes/kubernetes_screen.h"
#include "app/features/networks/network_list_screen.h"
#include "app/features/servers/server_list_screen.h"
#include "app/features/settings/settings_screen.h"
#include "app/features/shell/docker_compose_screen.h"
#include "app/features/shell/runtime_status_bar.h"
#include "app/features/users/user_dialogs.h"
#include "app/features/users/user_list_screen.h"
#include "app/features/volumes/volume_list_screen.h"
#include "app/widgets/painted.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/theme.h"

namespace vl::app {

// The position in this list is the module's index everywhere, including the cases of
// buildModuleRoot(). Admin-only entries must stay at the end: moduleTitles() leaves them out, yet
// build() and openMoreSheet() use indexes into that shorter list to read this one. The first four
// entries go on the bottom bar without an admin check, so they must be open to everyone.
const std::vector<ModuleDestination>& allModules() {
  static const std::vector<ModuleDestination> m = {
      {Icon::serverRack, "Servers", "Servers", false},
      {Icon::cube, "Container Management", "Containers", false},
      {Icon::bell, "Alerts", "Alerts", false},
      {Icon::box, "Images", "Images", false},
      {Icon::hub, "Networks", "Networks", false},
      {Icon::storage, "Volumes", "Volumes", false},
      {Icon::rocket, "Deployment Management", "Deploy", false},
      {Icon::storefront, "Databases", "Databases", false},
      {Icon::hub, "Kubernetes", "Kubernetes", false},
      {Icon::people, "Users", "Users", true},
      {Icon::gear, "Settings", "Settings", true},
  };
  return m;
}

// One destination of the rail or the bottom bar.
class NavItem : public QAbstractButton {
 public:
  enum class Mode { railExtended, railCollapsed, bar };
  NavItem(Icon icon, QString title, QString shortLabel, QWidget* parent)
      : QAbstractButton(parent),
        icon_(icon),
        title_(std::move(title)),
        short_(std::move(shortLabel)) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title_);
  }
  void setMode(Mode m) {
    mode_ = m;
    // Only the height is fixed here; the width comes from the surrounding layout.
    setFixedHeight(m == Mode::railExtended ? 48 : m == Mode::railCollapsed ? 60 : 68);
    update();
  }
  void setSelected(bool s) {
    selected_ = s;
    update();
  }
  // Used for the "More" slot, which takes on another module's look. title_ and the accessible name
  // stay as constructed.
  void setFace(Icon icon, QString shortLabel) {
    icon_ = icon;
    short_ = std::move(shortLabel);
    update();
  }
  bool selected() const { return selected_; }
  QString shortLabel() const { return short_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ColorScheme& s = AppTheme::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor iconColor = selected_ ? s.onPrimaryContainer : s.onSurfaceVariant;
    QPixmap pm = iconPixmap(icon_, iconColor, 24, selected_, devicePixelRatioF());
    if (mode_ == Mode::railExtended) {
      // At the extended height of 48 the pill is 40 high, so half its height, 20, gives fully
      // round ends.
      QRectF pill(12, 4, width() - 24, height() - 8);
      if (selected_) {
        p.setPen(Qt::NoPen);
        p.setBrush(s.primaryContainer);
        p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
      }
      p.drawPixmap(28, (height() - 24) / 2, pm);
      QFont f = AppText::base(14, selected_ ? 600 : 500);
      p.setFont(f);
      p.setPen(selected_ ? s.primary : s.onSurfaceVariant);
      // The text starts at 64, clear of the icon that spans 28 to 52, and keeps 20 pixels free on
      // the right. An item 240 wide leaves 156 for the title before it is elided.
      QRect text(64, 0, width() - 64 - 20, height());
      p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                 p.fontMetrics().elidedText(title_, Qt::ElideRight, text.width()));
      return;
    }
    // On the bar the 32-pixel pill spans 12 to 44 and the label starts at 46 of 68. On the
    // collapsed rail it spans 6 to 38 and the label starts at 40 of 60.
    int top = mode_ == Mode::bar ? 12 : 6;
    QRectF pill((width() - 56) / 2.0, top, 56, 32);
    if (selected_) {
      p.setPen(Qt::NoPen);
      p.setBrush(s.primaryContainer);
      p.drawRoundedRect(pill, 16, 16);
    }
    p.drawPixmap(QPointF(pill.center().x() - 12, pill.center().y() - 12), pm);
    // A label a little too long for the 72-pixel rail ("Containers") steps
    // down a pixel or two before it is cut.
    QFont f = AppText::base(12, selected_ ? 600 : 500);
    // The limit equals the width of the label's rectangle below. The loop stops at 10 pixels, and
    // what still does not fit is elided.
    while (f.pixelSize() > 10 && QFontMetrics(f).horizontalAdvance(short_) > width() - 4)
      f.setPixelSize(f.pixelSize() - 1);
    p.setFont(f);
    p.setPen(selected_ ? s.primary : s.onSurfaceVariant);
    QRect text(2, static_cast<int>(pill.bottom()) + 2, width() - 4, 18);
    p.drawText(text, Qt::AlignCenter,
               p.fontMetrics().elidedText(short_, Qt::ElideRight, width() - 4));
  }

 private:
  Icon icon_;
  QString title_, short_;
  Mode mode_ = Mode::railExtended;
  bool selected_ = false;
};

namespace {

// The 8-pixel divider between the rail and the content that resizes the rail.
class ResizeHandle : public QWidget {
 public:
  ResizeHandle(std::function<void(double)> onDrag, QWidget* parent)
      : QWidget(parent), onDrag_(std::move(onDrag)) {
    setObjectName("sidebar-resize-handle");
    setFixedWidth(8);
    setCursor(Qt::SizeHorCursor);
    setToolTip("Drag to resize menu");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(width() / 2, 0, 1, height()), AppTheme::scheme().outlineVariant);
  }
  // Moves arrive only while a button is held, since mouse tracking is not turned on, so last_ is
  // always set by a press first.
  void mousePressEvent(QMouseEvent* e) override { last_ = e->globalPosition().x(); }
  void mouseMoveEvent(QMouseEvent* e) override {
    // Global coordinates are needed because the handle moves along with the rail it resizes; a
    // local position would shift under the pointer. Each move reports the distance since the
    // previous one, not since the press.
    double x = e->globalPosition().x();
    double dx = x - last_;
    last_ = x;
    if (dx != 0 && onDrag_) onDrag_(dx);
  }

 private:
  std::function<void(double)> onDrag_;
  double last_ = 0;
};

QToolButton* iconButton(Icon icon, const QString& tip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(makeIcon(icon, AppTheme::scheme().onSurfaceVariant, 20));
  b->setIconSize({20, 20});
  b->setToolTip(tip);
  return b;
}

}  // namespace

AppShell::AppShell(ApiClient* api, bool localAccess, std::function<void()> signOut,
                   std::function<void(bool)> accessModeChanged, AppEnv env, QWidget* parent)
    : QWidget(parent),
      api_(api),
      local_(localAccess),
      signOut_(std::move(signOut)),
      accessModeChanged_(std::move(accessModeChanged)),
      env_(std::move(env)) {
  setObjectName("appShell");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  // Keeps the layout from forcing the children's minimum size on the shell, so wide modules do not
  // stop it from becoming narrow.
  l->setSizeConstraint(QLayout::SetNoConstraint);
  progress_ = progressPage(this);
  l->addWidget(progress_);
  api_->getMe().then(this, [this](ApiResult<AppUser> me) {
    // If the request fails, the shell is still built, with admin_, email_ and userId_ left at
    // their initial values.
    if (me) {
      admin_ = me->isAdmin();
      email_ = me->email;
      userId_ = me->id;
    }
    build();
  });
}

std::vector<QString> AppShell::moduleTitles() const {
  std::vector<QString> out;
  for (auto& m : allModules())
    if (!m.adminOnly || admin_) out.push_back(m.title);
  return out;
}

int AppShell::shownIndex() const {
  // selected_ may point past the modules this user has. With nine titles for a non-administrator,
  // index 9 (Users) falls back to 0 (Servers).
  return selected_ < static_cast<int>(moduleTitles().size()) ? selected_ : 0;
}

QWidget* AppShell::moduleRoot(int index) const {
  // Null before build() has run, and also for an index outside the stack.
  return modules_ ? modules_->widget(index) : nullptr;
}

double AppShell::windowWidth() const {
  // The width of the top-level window decides between rail and bar, not the shell's own width.
  return window()->width();
}

bool AppShell::compact() const {
  return isCompactWidth(windowWidth());
}

RailGeometry AppShell::rail() const {
  // Computed anew on each call from the window width and the stored choices, so no cached geometry
  // can go stale.
  return railGeometry(windowWidth(), railExpansion_, railWidth_);
}

void AppShell::build() {
  const ColorScheme& s = AppTheme::scheme();
  delete progress_;
  progress_ = nullptr;
  // The cast relies on the constructor having installed a QVBoxLayout.
  auto* outer = static_cast<QVBoxLayout*>(layout());
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  outer->addLayout(row, 1);

  // The rail: brand, entries, account menu.
  railPanel_ = new QWidget(this);
  railPanel_->setObjectName("railPanel");
  railPanel_->setAttribute(Qt::WA_StyledBackground);
  auto* rcol = new QVBoxLayout(railPanel_);
  rcol->setContentsMargins(0, 0, 0, 0);
  rcol->setSpacing(0);

  // Both headers are built once; relayout() shows the one that suits the rail's state.
  railHeaderExtended_ = new QWidget(railPanel_);
  auto* he = new QHBoxLayout(railHeaderExtended_);
  he->setContentsMargins(16, 12, 8, 12);
  he->setSpacing(0);
  he->addWidget(new AppLogo(36, railHeaderExtended_));
  he->addSpacing(10);
  auto* brand = new QLabel("Vantorelwick", railHeaderExtended_);
  brand->setFont(AppText::base(16, 700));
  brand->setMinimumWidth(10);
  he->addWidget(brand, 1);
  auto* collapse = iconButton(Icon::chevronLeft, "Collapse menu", railHeaderExtended_);
  collapse->setObjectName("railCollapse");
  connect(collapse, &QToolButton::clicked, this, [this] { toggleRail(); });
  he->addWidget(collapse);
  rcol->addWidget(railHeaderExtended_);

  railHeaderCollapsed_ = new QWidget(railPanel_);
  auto* hc = new QVBoxLayout(railHeaderCollapsed_);
  hc->setContentsMargins(0, 12, 0, 8);
  auto* logo = new AppLogo(36, railHeaderCollapsed_);
  logo->setToolTip("Vantorelwick");
  hc->addWidget(logo, 0, Qt::AlignHCenter);
  auto* expand = iconButton(Icon::chevronRight, "Expand menu", railHeaderCollapsed_);
  expand->setObjectName("railExpand");
  connect(expand, &QToolButton::clicked, this, [this] { toggleRail(); });
  hc->addWidget(expand, 0, Qt::AlignHCenter);
  rcol->addWidget(railHeaderCollapsed_);

  auto* scroll = railScroll_ = new QScrollArea(railPanel_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* entries = new QWidget();
  auto* ecol = new QVBoxLayout(entries);
  ecol->setContentsMargins(0, 4, 0, 4);
  ecol->setSpacing(2);
  // admin_ is settled by now, so this is the final module list; the rail entries and the module
  // stack below are both made from it.
  auto mods = moduleTitles();
  for (size_t i = 0; i < mods.size(); ++i) {
    const auto& m = allModules()[i];
    auto* item = new NavItem(m.icon, m.title, m.shortLabel, entries);
    connect(item, &NavItem::clicked, this, [this, i] { selectModule(static_cast<int>(i)); });
    ecol->addWidget(item);
    railItems_.push_back(item);
  }
  ecol->addStretch(1);
  scroll->setWidget(entries);
  rcol->addWidget(scroll, 1);

  // A local session has no account menu. account_ and accountText_ are then never assigned, which
  // is why relayout() and accountMenuEntries() test them.
  if (!local_) {
    accountHolder_ = new QWidget(railPanel_);
    auto* ah = new QHBoxLayout(accountHolder_);
    ah->setContentsMargins(0, 0, 0, 12);
    account_ = new QToolButton(accountHolder_);
    account_->setObjectName("accountMenu");
    account_->setToolTip("Account");
    account_->setPopupMode(QToolButton::InstantPopup);
    auto* face = new QHBoxLayout(account_);
    face->setContentsMargins(16, 4, 16, 4);
    face->setSpacing(8);
    face->addWidget(new Avatar({}, 14, account_));
    auto* mail = new QLabel(account_);
    mail->setFont(AppText::bodySmall());
    mail->setMaximumWidth(140);
    QString e = QString::fromStdString(email_.value_or(""));
    // Shortened to the same 140 pixels as the label's maximum width; the menu entry below keeps
    // the full address.
    mail->setText(mail->fontMetrics().elidedText(e, Qt::ElideRight, 140));
    face->addWidget(mail);
    face->addStretch(1);
    accountText_ = mail;
    account_->setFixedHeight(44);
    account_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* menu = new QMenu(account_);
    // The address is only a heading in the menu, so it is disabled and gets no handler.
    if (email_) menu->addAction(e)->setEnabled(false);
    connect(menu->addAction("Change password"), &QAction::triggered, this,
            [this] { chooseAccountEntry("password"); });
    connect(menu->addAction("Log out"), &QAction::triggered, this,
            [this] { chooseAccountEntry("logout"); });
    account_->setMenu(menu);
    ah->addWidget(account_);
    rcol->addWidget(accountHolder_);
  }
  row->addWidget(railPanel_);

  handle_ = new ResizeHandle([this](double dx) { dragRail(dx); }, this);
  row->addWidget(handle_);

  // The module area: every root screen built now and kept alive.
  navigator_ = new Navigator(this);
  navigator_->setObjectName("moduleNavigator");
  modules_ = new QStackedWidget();
  // Added in index order, because relayout() passes the module index straight to
  // setCurrentIndex().
  for (size_t i = 0; i < mods.size(); ++i)
    modules_->addWidget(buildModuleRoot(static_cast<int>(i)));
  // The whole stack is the navigator's first page, so pages opened by a module lie on top of it
  // and popToFirst() uncovers it again.
  navigator_->setFirstPage(modules_);
  // The back key closes the module's top page.
  for (auto seq : {QKeySequence(QKeySequence::Back), QKeySequence(Qt::Key_Escape)}) {
    auto* back = new QShortcut(seq, navigator_);
    // The keys work only while the focus is inside the navigator, so Escape pressed elsewhere in
    // the shell does not close a page.
    back->setContext(Qt::WidgetWithChildrenShortcut);
    connect(back, &QShortcut::activated, navigator_, [this] { navigator_->maybePop(); });
  }
  row->addWidget(navigator_, 1);

  statusBar_ = new RuntimeStatusBar(
      api_, admin_, [this](const Server& sv) { openTerminal(sv); }, env_, this);
  outer->addWidget(statusBar_);

  bottomBar_ = new QWidget(this);
  bottomBar_->setObjectName("bottomBar");
  bottomBar_->setAttribute(Qt::WA_StyledBackground);
  bottomBar_->setFixedHeight(68);
  auto* brow = new QHBoxLayout(bottomBar_);
  brow->setContentsMargins(0, 0, 0, 0);
  brow->setSpacing(0);
  for (int i = 0; i < 5; ++i) {
    // The conditional yields a temporary copy, kept alive by the reference until the end of this
    // pass. The first four slots are modules 0 to 3; the fifth opens the sheet with the rest.
    const auto& m = i < 4 ? allModules()[i] : ModuleDestination{Icon::menu, "More", "More"};
    auto* item = new NavItem(m.icon, m.title, m.shortLabel, bottomBar_);
    item->setMode(NavItem::Mode::bar);
    if (i < 4)
      connect(item, &NavItem::clicked, this, [this, i] { selectModule(i); });
    else
      connect(item, &NavItem::clicked, this, [this] { openMoreSheet(); });
    if (i == 4) item->setToolTip("More");
    brow->addWidget(item, 1);
    barItems_.push_back(item);
  }
  outer->addWidget(bottomBar_);
  (void)s;
  // Set only once every widget exists, since relayout() uses them without null checks and a resize
  // can arrive while the user request is still running.
  ready_ = true;
  relayout();
}

void AppShell::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  relayout();
}

void AppShell::relayout() {
  if (!ready_) return;
  int shown = shownIndex();
  bool isCompact = compact();
  railPanel_->setVisible(!isCompact);
  handle_->setVisible(!isCompact);
  bottomBar_->setVisible(isCompact);
  // The rail is sized even while hidden, so it is right as soon as the window grows wide again.
  RailGeometry g = rail();
  railPanel_->setFixedWidth(static_cast<int>(g.width));
  railHeaderExtended_->setVisible(g.extended);
  railHeaderCollapsed_->setVisible(!g.extended);
  // On the 72-pixel rail a scroll bar would take the labels' room ("Contain…");
  // the entries still scroll with the wheel.
  railScroll_->setVerticalScrollBarPolicy(g.extended ? Qt::ScrollBarAsNeeded
                                                     : Qt::ScrollBarAlwaysOff);
  for (size_t i = 0; i < railItems_.size(); ++i) {
    railItems_[i]->setMode(g.extended ? NavItem::Mode::railExtended : NavItem::Mode::railCollapsed);
    railItems_[i]->setSelected(static_cast<int>(i) == shown);
  }
  if (accountText_) accountText_->setVisible(g.extended);
  // The bar: four modules and "More", which wears the shown sheet module's face.
  for (int i = 0; i < 4; ++i) barItems_[i]->setSelected(i == shown);
  // Modules from index 4 on have no slot of their own. With Databases (7) shown, the last slot
  // takes its icon and label and is highlighted; going back to 0 to 3 restores "More".
  if (shown >= 4) {
    const auto& m = allModules()[shown];
    barItems_[4]->setFace(m.icon, m.shortLabel);
  } else {
    barItems_[4]->setFace(Icon::menu, "More");
  }
  barItems_[4]->setSelected(shown >= 4);
  // Switching the stack only changes which root is visible, so each module keeps its state.
  modules_->setCurrentIndex(shown);
}

void AppShell::selectModule(int index) {
  if (!ready_) return;
  // Open pages cover the stack, so they must close first or the new module would stay hidden
  // beneath them. Choosing the current module again therefore returns to its root screen.
  navigator_->popToFirst();
  selected_ = index;
  relayout();
}

void AppShell::toggleRail() {
  // Takes the opposite of what the rail shows now, not of the stored choice, so a click always
  // asks for the other state.
  railExpansion_ = !rail().extended;
  relayout();
}

void AppShell::dragRail(double dx) {
  auto next = railDrag(windowWidth(), railExpansion_, railWidth_, dx);
  // No value means the drag changes nothing, so the layout pass is skipped. Otherwise the pair
  // carries the new expansion state and the new width.
  if (!next) return;
  railExpansion_ = next->first;
  railWidth_ = next->second;
  relayout();
}

std::vector<QString> AppShell::bottomBarLabels() const {
  std::vector<QString> out;
  for (auto* b : barItems_) out.push_back(b->shortLabel());
  return out;
}

int AppShell::bottomBarSelected() const {
  // Gives the slot, not the module index: 4 stands for any module reached through "More". Before
  // build() there are no slots and the result is -1.
  for (size_t i = 0; i < barItems_.size(); ++i)
    if (barItems_[i]->selected()) return static_cast<int>(i);
  return -1;
}

std::vector<QString> AppShell::accountMenuEntries() const {
  std::vector<QString> out;
  if (!account_) return out;
  // Lists every action, so the disabled address comes first when there is one.
  for (QAction* a : account_->menu()->actions()) out.push_back(a->text());
  return out;
}

void AppShell::chooseAccountEntry(const QString& value) {
  // The account menu and the "More" sheet both send these strings, so a renamed value must change
  // in all three places. Any other value does nothing.
  if (value == "password") openChangePassword();
  if (value == "logout" && signOut_) signOut_();
}

void AppShell::openMoreSheet() {
  const ColorScheme& s = AppTheme::scheme();
  int shown = shownIndex();
  // The sheet reports back later, so the callback checks that the shell still exists. Closing the
  // sheet without a choice gives no result and changes nothing.
  QPointer<AppShell> self(this);
  auto* sheet = new BottomSheet(this, [self](std::optional<QString> result) {
    if (!self || !result) return;
    // The prefix is seven characters long, so "module:7" leaves "7" and selects module 7. Values
    // without it are account entries.
    if (result->startsWith("module:"))
      self->selectModule(result->mid(7).toInt());
    else
      self->chooseAccountEntry(*result);
  });
  auto row = [&](Icon icon, bool filled, const QString& text, const QString& value,
                 bool highlighted) {
    auto* b = new QPushButton(
        makeIcon(icon, highlighted ? s.onPrimaryContainer : s.onSurfaceVariant, 24, filled), text,
        sheet->panel());
    b->setObjectName("sheetRow");
    b->setIconSize({24, 24});
    b->setStyleSheet(QString("QPushButton { text-align: left; padding: 12px 24px; border-radius: 0;"
                             " background: %1; color: %2; font-weight: %3; }")
                         .arg(highlighted ? cssColor(s.primaryContainer) : "transparent",
                              cssColor(highlighted ? s.onPrimaryContainer : s.onSurface),
                              highlighted ? "600" : "400"));
    // The click handler holds the sheet weakly, so a late click cannot reach a deleted one.
    QPointer<BottomSheet> sh(sheet);
    connect(b, &QPushButton::clicked, sheet, [sh, value] {
      if (sh) sh->finish(value);
    });
    sheet->addRow(b);
  };
  auto titles = moduleTitles();
  // Starts where the bottom bar's own slots end. Going by titles.size() keeps the admin-only
  // modules out for other users.
  for (int i = 4; i < static_cast<int>(titles.size()); ++i)
    row(allModules()[i].icon, i == shown, titles[i], "module:" + QString::number(i), i == shown);
  sheet->addRow(makeDivider(sheet->panel()));
  // The address is shown for local sessions too; only the password and logout rows below depend on
  // being signed in.
  if (email_) {
    auto* who = new QWidget(sheet->panel());
    auto* h = new QHBoxLayout(who);
    h->setContentsMargins(24, 12, 24, 12);
    h->setSpacing(12);
    h->addWidget(new Avatar({}, 16, who));
    auto* col = new QVBoxLayout();
    auto* mail = new QLabel(QString::fromStdString(*email_), who);
    mail->setMinimumWidth(10);
    auto* kind = new QLabel(local_ ? "Local access" : "Signed in", who);
    kind->setObjectName("sessionKind");
    kind->setProperty("role", "muted");
    kind->setFont(AppText::bodySmall());
    col->addWidget(mail);
    col->addWidget(kind);
    h->addLayout(col, 1);
    sheet->addRow(who);
  }
  if (!local_) {
    row(Icon::lock, false, "Change password", "password", false);
    row(Icon::arrowForward, false, "Log out", "logout", false);
  }
}

void AppShell::openChangePassword() {
  // The empty callback means the shell does nothing with the dialog's result.
  openDialog(new ChangePasswordDialog(api_, window()), {});
}

// The root screen of module `index` (the order of allModules()). Each case
// stands apart so the areas' screens come in without touching each other.
QWidget* AppShell::buildModuleRoot(int index) {
  // build() asks only for indexes below the number of titles, so cases 9 and 10 are reached for
  // administrators alone. A module added to the list needs its case at the same position.
  switch (index) {
    // Servers
    case 0:
      return new ServerListScreen(api_, admin_, env_);

    // Container Management
    case 1:
      return new ContainerListScreen(api_, admin_, env_);

    // Alerts
    case 2:
      return new AlertsScreen(api_, admin_, env_);

    // Images
    case 3:
      return new ImageListScreen(api_, admin_, env_);

    // Networks
    case 4:
      return new NetworkListScreen(api_, admin_, env_);

    // Volumes
    case 5:
      return new VolumeListScreen(api_, admin_, env_);

    // Deployment Management
    case 6:
      return new DockerComposeScreen(api_, admin_, env_);

    // Databases
    case 7:
      return new DatabaseMarketplaceScreen(api_, admin_, env_);

    // Kubernetes
    case 8:
      return new KubernetesScreen(api_, admin_, env_);

    // Users
    case 9:
      return new UserListScreen(api_, userId_);

    // Settings
    case 10:
      return new SettingsScreen(api_, accessModeChanged_);
  }
  Q_UNREACHABLE();  // allModules() lists exactly the modules above
  return nullptr;
}

void AppShell::openTerminal(const Server& server) {
  // The navigator exists only after build().
  if (!navigator_) return;
  auto* page = new Page("Host terminal · " + QString::fromStdString(server.name));
  page->setObjectName("hostTerminalPage");
  // Goes back the same way as the Back and Escape shortcuts.
  page->addBackButton([this] { navigator_->maybePop(); });
  page->body()->addWidget(
      new ContainerTerminalScreen(api_, server.id, "", QString::fromStdString(server.name), true,
                                  env_, page),
      1);
  // The page is pushed over the current module without touching selected_, so closing it returns
  // to that module.
  navigator_->push(page);
}

}  // namespace vl::app
