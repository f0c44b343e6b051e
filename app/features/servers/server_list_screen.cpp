/*
 * Shows the servers as a grid of cards, fed by refresh(), which fetches the list, stores the
 * outcome in result_ and calls render(). That redraws the intro, then picks the progress page, an
 * error or empty message, or the grid. Cards are matched to servers by id, so cardFor() serves
 * both the redraw and the card callbacks. layoutGrid() places the cards and runs again when a
 * resize changes the column count. Adding or removing a server leads to another refresh() instead
 * of an edit of the local list.
 */
#include "app/core/qstring_text.h"
#include "app/features/servers/server_list_screen.h"

#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QShortcut>
#include <QToolButton>
#include <algorithm>

#include "app/features/servers/add_server_dialog.h"
#include "app/features/servers/server_detail_screen.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {
}  // namespace

ServerListScreen::ServerListScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : Page("Servers", parent), api_(api), admin_(isAdmin), env_(std::move(env)) {
  setObjectName("serverList");
  if (admin_) setPrimaryAction({"Add server", Icon::serverRack, [this] { openAddServer(); }});
  addRefreshAction([this] { refresh(); });

  introHolder_ = new QWidget(this);
  auto* ih = new QVBoxLayout(introHolder_);
  ih->setContentsMargins(0, 0, 0, 0);
  body()->addWidget(introHolder_);
  body()->addSpacing(4);

  stack_ = new QStackedWidget(this);
  progress_ = progressPage(stack_);
  // The first page added to a QStackedWidget becomes the current one, so progress shows before
  // render() has run at all.
  stack_->addWidget(progress_);
  stateHolder_ = new QWidget(stack_);
  auto* sh = new QVBoxLayout(stateHolder_);
  sh->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(stateHolder_);
  scroll_ = new QScrollArea(stack_);
  scroll_->setObjectName("serverGrid");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  gridHost_ = new QWidget();
  grid_ = new QGridLayout(gridHost_);
  grid_->setContentsMargins(kServerGridMargin, 8, kServerGridMargin, 88);  // room for the button
  grid_->setSpacing(static_cast<int>(kServerGridGap));
  grid_->setAlignment(Qt::AlignTop);
  scroll_->setWidget(gridHost_);
  // Watches the viewport and not the screen, because the column count depends on the width left
  // beside a vertical scroll bar.
  scroll_->viewport()->installEventFilter(this);
  stack_->addWidget(scroll_);
  body()->addWidget(stack_, 1);

  // Drawn directly because render() waits for an answer; until then the intro has its text but no
  // counts.
  renderIntro();
  ticker_ = env_.tickers();
  ticker_->start(kRefreshPeriod, [this] {
    // Only while this list is the page shown (not covered, not another module).
    if (isVisible()) refresh();
  });
  refresh();
}

// The result on screen stays until the new answer replaces it, so a refresh does not flash the
// progress page. The optional done callback gets nullopt on success and the error otherwise.
void ServerListScreen::refresh(std::function<void(std::optional<ApiError>)> done) {
  loads_.start(
      this, api_->listServers(),
      [this](ApiResult<std::vector<Server>> r) {
        result_ = std::move(r);
        render();
      },
      [done](const ApiResult<std::vector<Server>>& r) {
        if (done) done(r ? std::nullopt : std::optional<ApiError>(r.error()));
      });
}

// Returns null when no card has this id, which render() takes as a new server and the card
// callbacks take as one that has gone.
ServerCard* ServerListScreen::cardFor(const std::string& id) const {
  for (ServerCard* c : cards_)
    if (c->server().id == id) return c;
  return nullptr;
}

QStringList ServerListScreen::summaryTexts() const {
  return summary_;
}

void ServerListScreen::renderIntro() {
  std::vector<QWidget*> chips;
  summary_.clear();
  if (servers() && !servers()->empty()) {
    ServerSummary s = serverSummary(*servers(), env_.now());
    auto chip = [&](int n, const char* label, std::optional<uint32_t> color) {
      summary_ << QString::number(n) + " " + label;
      // A chip is coloured only from a count of 1 up: with none disconnected it reads "0
      // disconnected" in the plain style. The total has no colour at any count.
      chips.push_back(
          summaryStat(QString::number(n), label,
                      n >= 1 && color ? std::optional(QColor::fromRgba(*color)) : std::nullopt));
    };
    chip(s.online, "online", kHealthyColor);
    chip(s.disconnected, "disconnected", kFailedColor);
    chip(s.total, "total", std::nullopt);
  }
  if (intro_) {
    intro_->hide();
    intro_->deleteLater();
  }
  intro_ = pageIntro(
      "Machines running the agent. Open one for live resources and containers, or deploy an app "
      "to it.",
      chips, nullptr, introHolder_);
  introHolder_->layout()->addWidget(intro_);
}

void ServerListScreen::render() {
  renderIntro();
  if (state_) {
    state_->hide();
    state_->deleteLater();
    state_ = nullptr;
  }
  if (!result_) {
    stack_->setCurrentWidget(progress_);
    return;
  }
  if (!*result_) {
    state_ = StateMessage::error(
        result_->error(), [this] { refresh(); }, "servers", stateHolder_);
  } else if ((*result_)->empty()) {
    StateMessageSpec spec;
    spec.icon = Icon::serverRack;
    spec.title = "No servers yet";
    spec.message =
        "Add a server to install the agent on it. It shows up here as soon as the agent connects, "
        "ready to deploy to.";
    // Viewers cannot create enrollment tokens: no action that could only fail.
    if (admin_) {
      spec.actionLabel = "Add server";
      spec.onAction = [this] { openAddServer(); };
    }
    state_ = new StateMessage(std::move(spec), stateHolder_);
  }
  if (state_) {
    // This path returns before the cards are touched, so after a failed load the next good one
    // finds them in cards_ and reuses them.
    stateHolder_->layout()->addWidget(state_);
    stack_->setCurrentWidget(stateHolder_);
    return;
  }

  // Cards are kept by server and updated in place, so an open menu, a
  // confirmation and the scroll position live through a refresh.
  Instant now = env_.now();
  std::vector<ServerCard*> next;
  for (const Server& sv : **result_) {
    ServerCard* card = cardFor(sv.id);
    if (!card) {
      std::string id = sv.id;
      // The callbacks keep the id and look the server up when used, so they act on the data of the
      // latest refresh. The returned copy stays valid even if a refresh then drops the card.
      auto find = [this, id]() -> std::optional<Server> {
        if (ServerCard* c = cardFor(id)) return c->server();
        return std::nullopt;
      };
      card = new ServerCard(
          [this, find] {
            if (auto s = find()) openDetail(*s);
          },
          [this, find] {
            if (auto s = find()) openDeploy(*s);
          },
          admin_ ? std::function<void()>([this, find] {
            if (auto s = find()) removeServer(*s);
          })
                 : std::function<void()>(),
          gridHost_);
      card->setProperty("serverId", qs(sv.id));
    }
    card->set(sv, now);
    next.push_back(card);
  }
  // Cards whose server is no longer listed leave the grid at once, but are deleted later by the
  // event loop.
  for (ServerCard* old : cards_)
    if (std::find(next.begin(), next.end(), old) == next.end()) {
      grid_->removeWidget(old);
      old->hide();
      old->deleteLater();
    }
  cards_ = std::move(next);
  columns_ = 0;  // lay out again
  layoutGrid();
  stack_->setCurrentWidget(scroll_);
}

// Returns early when the column count is unchanged, so most small resizes move nothing. render()
// sets columns_ to 0 first to force a new placement, as the cards may have changed while the count
// did not. The count must be at least 1, since it is used as a divisor below.
void ServerListScreen::layoutGrid() {
  double usable = scroll_->viewport()->width() - 2 * kServerGridMargin;
  int cols = serverGridColumns(usable);
  if (cols == columns_) return;
  columns_ = cols;
  for (ServerCard* c : cards_) grid_->removeWidget(c);
  // QGridLayout does not drop columns once used. Going from 3 to 2, the third would keep its
  // stretch and take up width, so all are reset before the current ones are set.
  for (int i = 0; i < grid_->columnCount(); ++i) grid_->setColumnStretch(i, 0);
  for (size_t i = 0; i < cards_.size(); ++i) {
    // Fills row by row: with 3 columns, card 4 lands in row 1, column 1, counting from 0.
    grid_->addWidget(cards_[i], static_cast<int>(i) / cols, static_cast<int>(i) % cols,
                     Qt::AlignTop);
    cards_[i]->show();
  }
  for (int i = 0; i < cols; ++i) grid_->setColumnStretch(i, 1);
}

bool ServerListScreen::eventFilter(QObject* o, QEvent* e) {
  // With no cards there is nothing to place, and render() lays out the first ones itself.
  if (o == scroll_->viewport() && e->type() == QEvent::Resize && !cards_.empty()) layoutGrid();
  return Page::eventFilter(o, e);
}

void ServerListScreen::openDetail(const Server& server) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  auto* page = new ServerDetailScreen(api_, server.id, server.name, admin_, env_);
  QPointer<ServerListScreen> self(this);
  // Copied because the callback runs when the page closes, by which time the server passed in may
  // no longer exist.
  std::string name = server.name;
  nav->push(page, [self, name](std::optional<QVariant> result) {
    // Anything but a true result, such as a plain back, leaves the list as it is.
    if (!self || !result || !result->toBool()) return;
    showSnackBar(self, "Removed " + qs(name));
    self->refresh();
  });
}

void ServerListScreen::openDeploy(const Server& server) {
  openServerDeploy(Navigator::of(this), api_, env_, server.id, server.name, admin_);
}

void ServerListScreen::removeServer(const Server& server) {
  QPointer<ServerListScreen> self(this);
  std::string name = server.name;
  confirmAndRemoveServer(this, api_, server.id, server.name, [self, name](bool removed) {
    if (!self || !removed) return;
    showSnackBar(self, "Removed " + qs(name));
    self->refresh();
  });
}

void ServerListScreen::openAddServer() {
  QPointer<ServerListScreen> self(this);
  // Refreshes however the dialog was closed, since the new agent may have connected while it was
  // open.
  openDialog(new AddServerDialog(api_, window()), [self](std::optional<bool>) {
    if (self) self->refresh();
  });
}

}  // namespace vl::app
