// The list's selection, bulk and row actions, row menus and the press and
// long-press handling of the table and the cards.

#include "app/core/qstring_text.h"
#include "app/features/containers/container_list_screen.h"

#include <QMouseEvent>
#include <QWidgetAction>
#include <algorithm>

#include "app/features/containers/container_openers.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {


// Turning the mode off also drops every tick. selectedSet_ answers membership and selectedOrder_
// keeps the order of ticking; both hold the same keys, so each change here touches both.
void ContainerListScreen::toggleSelectionMode() {
  selectionMode_ = !selectionMode_;
  if (!selectionMode_) {
    selectedSet_.clear();
    selectedOrder_.clear();
  }
  renderSelection();
}

// Flips one key in the set and in the order list together. An empty key changes nothing but still
// redraws. With fromTable false the mode is left as it is, so on the cards unticking the last one
// stays in selection mode.
void ContainerListScreen::toggleSelected(const std::string& key, bool fromTable) {
  if (!key.empty()) {
    // erase returns how many keys it removed, so a 1 means the key was ticked and is now gone, and
    // a 0 falls through to the insert.
    if (selectedSet_.erase(key)) {
      std::erase(selectedOrder_, key);
    } else {
      selectedSet_.insert(key);
      selectedOrder_.push_back(key);
    }
    // Ticking in the table enters selection mode; clearing the last tick leaves it.
    if (fromTable) selectionMode_ = !selectedSet_.empty();
  }
  renderSelection();
}

// Brings every view in line with the selection, then throws the bulk bar away and builds a new
// one. Each method that changes selectedSet_, selectionMode_ or bulkBusy_ ends up here; without
// the call the screen would keep showing the old state.
void ContainerListScreen::renderSelection() {
  renderHeader();
  model_->setSelection(&selectedSet_, selectionMode_, !admin_);
  // Read after setSelection, so that the header's tick is worked out from the selection just
  // handed over.
  header_->state = model_->allTick();
  header_->viewport()->update();
  if (showingCards()) cards_->doItemsLayout();

  // The bulk bar: a spinner while busy, else the six actions.
  if (bulkBar_) retireWidget(bulkBar_);
  // Cleared before the early return below, so bulkButton finds no bar while nothing is selected
  // instead of reaching a retired one.
  bulkBar_ = nullptr;
  bool show = selectionMode_ && !selectedSet_.empty();
  bulkHolder_->setVisible(show);
  if (!show) return;
  const ColorScheme& s = AppTheme::scheme();
  bulkBar_ = new QWidget(bulkHolder_);
  bulkBar_->setObjectName("bulkBar");
  bulkBar_->setAutoFillBackground(true);
  bulkBar_->setStyleSheet(QString("QWidget#bulkBar { background: %1; border-top: 1px solid %2; }")
                              .arg(cssColor(s.surfaceContainerHigh), cssColor(s.outlineVariant)));
  // While a bulk request runs the bar has no buttons at all, which keeps a second action from
  // being pressed.
  if (bulkBusy_) {
    auto* l = new QHBoxLayout(bulkBar_);
    l->setContentsMargins(16, 12, 16, 12);
    l->addStretch(1);
    l->addWidget(new Spinner(20, 2, bulkBar_));
    l->addStretch(1);
  } else {
    auto* flow = new FlowLayout(bulkBar_, 8, 8);
    flow->setContentsMargins(16, 12, 16, 12);
    struct B {
      const char* label;
      Icon icon;
      const char* word;
    } buttons[] = {{"Start", Icon::play, "start"},         {"Stop", Icon::stop, "stop"},
                   {"Restart", Icon::refresh, "restart"},  {"Pause", Icon::pause, "pause"},
                   {"Resume", Icon::playCircle, "resume"}, {"Remove", Icon::trash, "remove"}};
    for (const B& b : buttons) {
      bool remove = std::string(b.word) == "remove";
      auto* btn =
          new QPushButton(makeIcon(b.icon, remove ? QColor(Qt::white) : s.onSecondaryContainer, 18),
                          b.label, bulkBar_);
      btn->setIconSize({18, 18});
      btn->setProperty("variant", remove ? "danger" : "tonal");
      if (remove)
        btn->setStyleSheet(QString("QPushButton { background: %1; color: white; border: 0; }")
                               .arg(cssColor(QColor::fromRgba(kFailedColor))));
      // The click handler outlives the local buttons array, so it holds its own copy of the word.
      std::string word = b.word;
      connect(btn, &QPushButton::clicked, this, [this, word] { runBulkAction(word); });
      flow->addWidget(btn);
    }
  }
  // The cast is unchecked: bulkHolder_ has to keep a box layout.
  addShown(static_cast<QBoxLayout*>(bulkHolder_->layout()), bulkBar_);
}

// Ticks or unticks many keys with a single redraw. insert(k).second is true just for a new key, so
// one already ticked is not listed twice: with {a} selected, switching on {a, b} gives the order
// a, b.
void ContainerListScreen::selectAll(const std::vector<std::string>& keys, bool on) {
  for (const std::string& k : keys) {
    if (on && selectedSet_.insert(k).second) selectedOrder_.push_back(k);
    if (!on && selectedSet_.erase(k)) std::erase(selectedOrder_, k);
  }
  // The mode follows the set here: ticking a group enters it, and clearing the last ticks leaves
  // it.
  selectionMode_ = !selectedSet_.empty();
  renderSelection();
}

// Finds a button by its exact label. The result is null when the bar is hidden, and also while it
// shows the spinner, as it then holds no buttons.
QPushButton* ContainerListScreen::bulkButton(const QString& label) const {
  if (!bulkBar_) return nullptr;
  for (auto* b : bulkBar_->findChildren<QPushButton*>())
    if (b->text() == label) return b;
  return nullptr;
}

// Turns the ticked keys into targets in the order they were ticked, skipping keys that visible()
// no longer finds. Nothing is sent when no target is left or a bulk request is running. The list
// is fixed before the question is asked, so the number confirmed is the number sent.
void ContainerListScreen::runBulkAction(const std::string& action) {
  std::vector<BulkActionTarget> targets;
  for (const std::string& key : selectedOrder_)
    if (const FleetContainer* c = visible(key))
      targets.push_back({c->serverId, c->info.containerId});
  if (targets.empty() || bulkBusy_) return;
  // The answer to the dialog or the request can come after the screen is gone; the guarded pointer
  // then reads as null.
  QPointer<ContainerListScreen> self(this);
  auto go = [self, targets, action] {
    if (!self) return;
    self->bulkBusy_ = true;
    self->renderSelection();
    self->api_->bulkContainerAction(targets, action, action == "remove")
        .then(self, [self, targets, action](ApiResult<std::vector<BulkActionResult>> r) {
          ContainerListScreen* s = self;
          s->bulkBusy_ = false;
          // The request as a whole failed, so nothing is known per container: the selection stays
          // and the redraw swaps the spinner for the buttons.
          if (!r) {
            showSnackBar(s, "Bulk " + qs(action) + " failed: " + qs(r.error().toString()));
            s->renderSelection();
            return;
          }
          BulkOutcome o = bulkOutcome(targets, *r);
          showSnackBar(s, qs(bulkSummary(action, o)));
          // Failed containers stay selected so the user sees them and can retry.
          s->selectedSet_ = std::set<std::string>(o.failedKeys.begin(), o.failedKeys.end());
          // Set, order and mode are replaced together. If one of three containers failed, that one
          // stays ticked and the mode stays on; if none failed, the selection empties and the bar
          // goes away.
          s->selectedOrder_ = o.failedKeys;
          s->selectionMode_ = !o.failedKeys.empty();
          s->renderSelection();
          s->refresh(true);
        });
  };
  if (action != "remove") {
    go();
    return;
  }
  auto* d = confirmDialog(this, "Remove " + QString::number(targets.size()) + " container(s)?",
                          "This permanently deletes them, stopping any that are still running. "
                          "Any data outside a named volume is lost.",
                          "Remove", true);
  // The answer is optional: a dialog that ends without one counts as a no.
  openDialog(d, [go](std::optional<bool> yes) {
    if (yes && *yes) go();
  });
}

// Sends one action for one container, after a question if it is "remove". The key stays in
// rowBusy_ from sending until the answer, and that entry is what greys out the row and blocks its
// buttons.
void ContainerListScreen::runRowAction(const FleetContainer& c, const std::string& action) {
  QPointer<ContainerListScreen> self(this);
  std::string server = c.serverId, id = c.info.containerId, key = containerSelectionKey(c);
  // One action per row at a time: a second press while it runs is ignored.
  if (rowBusy_.contains(key)) return;
  auto go = [self, server, id, key, action] {
    // Checked again because time may have passed in the dialog: another action for the same row
    // can have started since the first check.
    if (!self || self->rowBusy_.contains(key)) return;
    self->rowBusy_.insert(key);
    self->model_->setBusy(&self->rowBusy_);
    self->api_->containerAction(server, id, action, action == "remove")
        .then(self, [self, key, action](ApiResult<ContainerOpResult> r) {
          // Released before the result is looked at, so the row becomes usable again on both
          // failure paths as well as on success.
          self->rowBusy_.erase(key);
          self->model_->setBusy(&self->rowBusy_);
          if (!r) {
            showSnackBar(self, "Failed to " + qs(action) + " container: " + qs(r.error().toString()));
            return;
          }
          // Here the call itself worked but the action did not. The reported error is shown if it
          // has text; otherwise the message is built from the word, such as "stop failed".
          if (!r->success) {
            showSnackBar(self,
                         r->error && !r->error->empty() ? qs(*r->error) : qs(action) + " failed");
            return;
          }
          self->refresh(true);
        });
  };
  if (action != "remove") {
    go();
    return;
  }
  auto* d = confirmDialog(this, "Remove container?",
                          "This permanently deletes the container, stopping it first if running. "
                          "Any data outside a named volume is lost.",
                          "Remove", true);
  openDialog(d, [go](std::optional<bool> yes) {
    if (yes && *yes) go();
  });
}

// Opens the detail page on the given tab; the callers here use 0 for details, 2 for logs and 3 for
// the terminal. The list reloads when the page reports a change, provided the screen still exists.
void ContainerListScreen::openDetail(const FleetContainer& c, int initialTab) {
  QPointer<ContainerListScreen> self(this);
  openContainerDetail(Navigator::of(this), api_, env_, c.serverId, c.serverName, c.info, admin_,
                      initialTab, [self](bool changed) {
                        if (self && changed) self->refresh(true);
                      });
}

void ContainerListScreen::openCreateContainer() {
  QPointer<ContainerListScreen> self(this);
  showCreateContainerDialog(this, api_, env_, {}, [self](std::optional<std::string> id) {
    if (self && id) self->refresh(true);
  });
}

// Shows the row menu at a global position. A card's entries depend on the container's state and
// run actions; a table row's three entries open the detail page. An earlier menu is discarded
// first, even if the key no longer matches a visible container.
void ContainerListScreen::popupMenu(const std::string& key, QPoint global, bool card) {
  if (menu_) menu_->deleteLater();
  const FleetContainer* c = visible(key);
  if (!c) return;
  auto* menu = new QMenu(this);
  menu->setObjectName("containerRowMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const ColorScheme& s = AppTheme::scheme();
  // Entries find their container by key when chosen: a refresh may have
  // replaced the list meanwhile.
  auto add = [&](const QString& label, Icon icon, QColor color, std::function<void()> fn) {
    QAction* a = menu->addAction(makeIcon(icon, color, 18), label);
    connect(a, &QAction::triggered, this, std::move(fn));
  };
  // A menu entry's text takes no colour of its own: the danger entry is a
  // widget that triggers its action like any other entry.
  auto addDanger = [&](const QString& label, Icon icon, std::function<void()> fn) {
    const QColor red = QColor::fromRgba(kFailedColor);
    auto* a = new QWidgetAction(menu);
    a->setText(label);
    auto* b = new QToolButton(menu);
    b->setObjectName("dangerEntry");
    b->setText(label);
    b->setIcon(makeIcon(icon, red, 18));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setStyleSheet(
        QString("QToolButton#dangerEntry { color: %1; border: none; padding: 6px 12px; "
                "text-align: left; } QToolButton#dangerEntry:hover { background: %2; }")
            .arg(cssColor(red), cssColor(withAlpha(red, 0.14))));
    // The button sits inside the menu as a plain widget, so its click has to be passed on by hand.
    // The action still exists after close(), because deletion on close is deferred to the event
    // loop.
    connect(b, &QToolButton::clicked, menu, [menu, a] {
      menu->close();
      a->trigger();
    });
    a->setDefaultWidget(b);
    menu->addAction(a);
    connect(a, &QAction::triggered, this, std::move(fn));
  };
  if (card) {
    for (auto& [word, label] : cardMenuActions(c->info.state)) {
      std::string w = word;
      auto run = [this, key, w] {
        // A copy is passed on, so the action does not depend on an entry in the list that a
        // refresh may replace.
        if (const FleetContainer* f = visible(key)) runRowAction(FleetContainer(*f), w);
      };
      if (word == "remove") {
        menu->addSeparator();
        addDanger(qs(label), containerActionWordIcon(word), run);
        continue;
      }
      add(qs(label), containerActionWordIcon(word), s.onSurfaceVariant, run);
    }
  } else {
    struct E {
      const char* label;
      Icon icon;
      int tab;
    } entries[] = {
        {"Details", Icon::info, 0}, {"Logs", Icon::file, 2}, {"Terminal", Icon::terminal, 3}};
    for (const E& e : entries) {
      int tab = e.tab;
      add(e.label, e.icon, s.onSurfaceVariant, [this, key, tab] {
        if (const FleetContainer* f = visible(key)) openDetail(FleetContainer(*f), tab);
      });
    }
  }
  menu_ = menu;
  menu->popup(global);
}

// Decides by row and column what a click in the table means. Group rows come first: an admin's
// click in the tick column switches the whole group, and a click anywhere else on the row folds or
// unfolds it.
void ContainerListScreen::onTablePress(QPoint pos) {
  QModelIndex idx = table_->indexAt(pos);
  if (!idx.isValid()) return;
  int row = idx.row();
  QRect cell = table_->visualRect(idx);
  if (model_->isGroup(row)) {
    if (idx.column() == ContainerListModel::Select && admin_) {
      selectAll(model_->groupKeys(row), tickRequest(model_->tick(row)));
      return;
    }
    model_->toggleCollapsed(model_->groupAt(row)->name);
    placeRows();
    return;
  }
  const FleetContainer* c = model_->containerAt(row);
  if (!c) return;
  // Copied because the calls below can lead to a reload, after which the model's pointer may no
  // longer hold.
  FleetContainer copy = *c;
  std::string key = containerSelectionKey(copy);
  if (idx.column() == ContainerListModel::Select) {
    if (admin_) toggleSelected(key, true);
    return;
  }
  if (idx.column() == ContainerListModel::Actions) {
    // Uses the same slot geometry as the painting, so a click lands on the button drawn there. A
    // click in a gap gives -1 and does nothing, rather than opening the details.
    int slot = ContainerTableDelegate::slotAt(cell, pos, !admin_);
    if (slot < 0) return;
    auto buttons = rowButtons(copy.info.state, model_->viewAt(row)->live, !admin_);
    // Slot 3 is the menu button and has no entry in buttons. It is handled before the busy check,
    // since its entries here just open the detail page.
    if (slot == 3) {
      popupMenu(
          key,
          table_->viewport()->mapToGlobal(ContainerTableDelegate::slotRect(cell, 3).bottomLeft()),
          false);
      return;
    }
    // Skipping the menu slot shifts the index: slots 0 to 2 match buttons 0 to 2, while slot 4 is
    // buttons[3].
    const RowButton& b = slot == 4 ? buttons[3] : buttons[static_cast<size_t>(slot)];
    if (!b.enabled || model_->busy(row)) return;
    switch (b.action) {
      case ContainerRowAction::details:
        openDetail(copy);
        break;
      case ContainerRowAction::logs:
        openDetail(copy, 2);
        break;
      case ContainerRowAction::terminal:
        openDetail(copy, 3);
        break;
      default:
        runRowAction(copy, rowActionWord(b.action));
    }
    return;
  }
  openDetail(copy);
}

// Handles a finished tap on a card. In selection mode the whole item toggles its tick; otherwise
// the two buttons are tried before the card itself, since they lie inside it.
void ContainerListScreen::onCardRelease(QPoint pos) {
  QModelIndex idx = cards_->indexAt(pos);
  if (!idx.isValid()) return;
  int row = idx.row();
  if (const ContainerGroup* g = model_->groupAt(row)) {
    model_->toggleCollapsed(g->name);
    placeRows();
    return;
  }
  const FleetContainer* c = model_->containerAt(row);
  if (!c) return;
  FleetContainer copy = *c;
  std::string key = containerSelectionKey(copy);
  if (selectionMode_) {
    toggleSelected(key, false);
    return;
  }
  QRect item = cards_->visualRect(idx);
  // The same conditions under which the card paints its buttons. For other users or a disconnected
  // server, a tap at that spot falls through and opens the details.
  if (admin_ && model_->viewAt(row)->live) {
    // A row whose action still runs takes no second one.
    if (model_->busy(row) && (ContainerCardDelegate::quickRect(item).contains(pos) ||
                              ContainerCardDelegate::menuRect(item).contains(pos)))
      return;
    if (ContainerCardDelegate::quickRect(item).contains(pos)) {
      runRowAction(copy, cardQuickAction(copy.info.state).first);
      return;
    }
    if (ContainerCardDelegate::menuRect(item).contains(pos)) {
      popupMenu(key,
                cards_->viewport()->mapToGlobal(ContainerCardDelegate::menuRect(item).bottomLeft()),
                true);
      return;
    }
  }
  // The item is larger than the card drawn in it, so a tap in the margin around the card does
  // nothing.
  if (ContainerCardDelegate::cardRect(item).contains(pos)) openDetail(copy);
}

bool ContainerListScreen::eventFilter(QObject* o, QEvent* e) {
  if (!cards_) return Page::eventFilter(o, e);  // still being built
  // The optional columns follow the table's own width.
  if (o == tableBox_ && e->type() == QEvent::Resize) layoutColumns();
  // The table acts on release. Returning true for every mouse button keeps the release from the
  // table's own handling.
  if (o == table_->viewport() && e->type() == QEvent::MouseButtonRelease) {
    auto* me = static_cast<QMouseEvent*>(e);
    if (me->button() == Qt::LeftButton) onTablePress(me->position().toPoint());
    return true;
  }
  if (o == cards_->viewport()) {
    if (e->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->button() != Qt::LeftButton) return true;
      // Remembers where the press began and clears the flag of the previous hold; the timer and
      // the release both rely on these two values.
      cardPress_ = me->position().toPoint();
      longPressed_ = false;
      // Holding a card enters selection mode with it (admins).
      if (admin_)
        longPress_->startOnce(kLongPress, [this] {
          if (!cardPress_) return;
          QModelIndex idx = cards_->indexAt(*cardPress_);
          const FleetContainer* c = model_->containerAt(idx.row());
          if (!c) return;
          // Tells the coming release that this press is used up. Without it the release would
          // count as a tap and untick the card again.
          longPressed_ = true;
          std::string key = containerSelectionKey(*c);
          if (!selectionMode_) {
            selectionMode_ = true;
            placeActions();
          }
          toggleSelected(key, false);
        });
      return true;
    }
    if (e->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(e);
      // The timer stops first, so a short tap cannot turn into a hold later. A tap then needs a
      // left release, a remembered press and no hold in between.
      longPress_->stop();
      std::optional<QPoint> pressed = cardPress_;
      cardPress_.reset();
      if (me->button() == Qt::LeftButton && pressed && !longPressed_)
        onCardRelease(me->position().toPoint());
      longPressed_ = false;
      return true;
    }
  }
  return Page::eventFilter(o, e);
}

}  // namespace vl::app
