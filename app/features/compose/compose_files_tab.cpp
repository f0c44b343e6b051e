/*
 * Lists the stored Compose files and runs the actions on them. A load fills one shared result, and
 * the list, the empty state, the error and the progress page are all drawn from it. Rows and menus
 * hold their own copies of a file, because a reload discards the list while dialogs and requests
 * may still be open. Actions that change the stored files end in another load instead of editing
 * the list in place, and pages pushed from here ask for one by returning true.
 */
#include "app/features/compose/compose_files_tab.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>

#include "app/core/compose_logic.h"
#include "app/core/deployment_records.h"
#include "app/features/app_env.h"
#include "app/features/compose/compose_editor.h"
#include "app/features/compose/compose_history.h"
#include "app/widgets/navigation.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// A row that acts as one large button. Its labels let mouse events through to it, while the deploy
// and menu buttons take their own clicks, so pressing those does not open the editor as well.
class FileRow : public QWidget {
 public:
  FileRow(std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), onTap_(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    // Makes a plain widget repaint when the pointer enters or leaves, which hover styling depends
    // on.
    setAttribute(Qt::WA_Hover);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && onTap_) onTap_();
  }

 private:
  std::function<void()> onTap_;
};

}  // namespace

ComposeFilesTab::ComposeFilesTab(ApiClient* api, bool isAdmin, QWidget* parent)
    : QWidget(parent), api_(api), isAdmin_(isAdmin) {
  col_ = new QVBoxLayout(this);
  col_->setContentsMargins(0, 0, 0, 0);
  col_->setSpacing(0);
  const ColorScheme& s = AppTheme::scheme();
  new_ = new QPushButton(makeIcon(Icon::add, s.onPrimary, 18), "New Compose file", this);
  new_->setProperty("variant", "filled");
  connect(new_, &QPushButton::clicked, this, [this] { openCreate(); });
  col_->addWidget(
      pageIntro("Compose files you can deploy to any server. Each deploy shows a "
                "preview with pre-deployment checks first.",
                {}, new_, this));
  col_->addSpacing(8);
  // Not added to the layout: it floats over the content, and placeAction() positions it by hand.
  fab_ = new QToolButton(this);
  fab_->setIcon(makeIcon(Icon::add, s.onPrimary, 24));
  fab_->setIconSize({24, 24});
  fab_->setToolTip("New Compose file");
  fab_->setFixedSize(56, 56);
  fab_->setStyleSheet(
      QString("QToolButton { background: %1; border-radius: 16px; }").arg(cssColor(s.primary)));
  connect(fab_, &QToolButton::clicked, this, [this] { openCreate(); });
  // Comes last because drawing needs the layout and both "new" buttons to exist.
  refresh();
}

void ComposeFilesTab::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placeAction();
}

// Shows one of the two "new" buttons, depending on the width. The floating one is 56 pixels square
// and sits 16 from the right and bottom edges: in a 400 x 600 tab its corner is at 328, 528.
void ComposeFilesTab::placeAction() {
  bool compact = isCompactWidth(this);
  new_->setVisible(!compact);
  fab_->setVisible(compact);
  fab_->move(width() - 56 - 16, height() - 56 - 16);
  // Content created after the button would otherwise be stacked above it.
  fab_->raise();
}

// Clearing the result first makes loading() true and replaces the old list with the progress page
// until the answer is in.
void ComposeFilesTab::refresh() {
  files_.reset();
  render();
  loads_.start(this, api_->listComposeFiles(), [this](ApiResult<std::vector<ComposeFile>> r) {
    files_ = std::move(r);
    render();
  });
}

// Two services named web and db give "Services: web, db".
QString ComposeFilesTab::servicesLine(const ComposeFile& f) {
  if (f.serviceNames.empty()) return "No services";
  QStringList names;
  for (const auto& n : f.serviceNames) names << qs(n);
  return "Services: " + names.join(", ");
}

// Returns nothing for a file without a repository, so its row gets no such line. Path
// deploy/compose.yaml, ref main and commit 0123456789 give "Git: deploy/compose.yaml @ main
// (0123456)"; a commit shorter than seven characters is shown whole.
std::optional<QString> ComposeFilesTab::gitLine(const ComposeFile& f) {
  if (!f.gitRepositoryId) return std::nullopt;
  QString path = f.gitPath.empty() ? QString("Generated from Dockerfile") : qs(f.gitPath);
  return "Git: " + path + " @ " + qs(f.gitRef) + " (" + qs(f.gitCommit.substr(0, 7)) + ")";
}

// The values are the keys that choose() compares against, so the two must change together. An
// entry with an empty value becomes a separator, and the sync entry appears only for files linked
// to a repository.
std::vector<ComposeFilesTab::MenuEntry> ComposeFilesTab::menuFor(const ComposeFile& f) {
  std::vector<MenuEntry> out;
  if (f.gitRepositoryId) out.push_back({"sync", "Sync from Git"});
  out.push_back({"history", "Version history"});
  out.push_back({"clone", "Clone"});
  out.push_back({"export", "Export / copy YAML"});
  out.push_back({});
  out.push_back({"delete", "Delete"});
  return out;
}

// A value that matches none of these does nothing.
void ComposeFilesTab::choose(const ComposeFile& f, const QString& value) {
  if (value == "sync") syncFromGit(f);
  if (value == "history") openHistory(f);
  if (value == "clone") clone(f);
  if (value == "export") exportYaml(f);
  if (value == "delete") remove(f);
}

// Finds the first row whose stored name matches. Returns null if there is none, as on the
// progress, empty and error pages.
QWidget* ComposeFilesTab::rowFor(const QString& name) const {
  if (!content_) return nullptr;
  for (QWidget* w : content_->findChildren<QWidget*>("fileRow"))
    if (w->property("name").toString() == name) return w;
  return nullptr;
}

// Rebuilds the content from the three states of files_: not set while loading, set but holding an
// error, or set with a list that may be empty.
void ComposeFilesTab::render() {
  retireWidget(content_);
  // It pointed into the content just retired, so stateMessage() must not hand it out any more.
  state_ = nullptr;
  const ColorScheme& s = AppTheme::scheme();
  if (!files_) {
    content_ = progressPage(this);
  } else if (!*files_) {
    state_ = StateMessage::error(
        files_->error(), [this] { refresh(); }, "Compose files", this);
    content_ = state_;
  } else if ((*files_)->empty()) {
    StateMessageSpec spec;
    spec.icon = Icon::layers;
    spec.title = "No Compose files yet";
    spec.message =
        "Build one in the visual editor, paste existing YAML, or import one from the Git tab.";
    spec.actionLabel = "New Compose file";
    spec.actionIcon = Icon::add;
    spec.onAction = [this] { openCreate(); };
    state_ = new StateMessage(std::move(spec), this);
    content_ = state_;
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget();
    auto* col = new QVBoxLayout(list);
    // The floating button covers the lowest 56 + 16 = 72 pixels; a margin of 88 lets the last row
    // scroll clear of it.
    col->setContentsMargins(0, 0, 0, 88);
    col->setSpacing(0);
    for (const ComposeFile& f : **files_) {
      // The file is captured by value because the next refresh() destroys the list that f refers
      // to.
      auto* row = new FileRow([this, f] { openEdit(f); }, list);
      row->setObjectName("fileRow");
      row->setProperty("name", qs(f.name));
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(16, 6, 8, 6);
      h->setSpacing(16);
      auto* icon = new QLabel(row);
      icon->setPixmap(iconPixmap(f.gitRepositoryId ? Icon::sourceCode : Icon::layers,
                                 s.onSurfaceVariant, 22, false, devicePixelRatioF()));
      h->addWidget(icon);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(1);
      auto* title = new QLabel(qs(f.name), row);
      title->setFont(AppText::titleSmall());
      texts->addWidget(title);
      auto* sub = new QLabel(servicesLine(f), row);
      sub->setProperty("role", "muted");
      sub->setObjectName("servicesLine");
      texts->addWidget(sub);
      if (auto g = gitLine(f)) {
        auto* gl = new QLabel(*g, row);
        gl->setProperty("role", "muted");
        gl->setObjectName("gitLine");
        texts->addWidget(gl);
      }
      h->addLayout(texts, 1);
      auto* deploy = iconButton(Icon::rocket, "Deploy", row);
      deploy->setObjectName("deploy");
      // The local button named deploy hides the method of that name, hence the explicit this.
      connect(deploy, &QToolButton::clicked, this, [this, f] { this->deploy(f); });
      h->addWidget(deploy);
      auto* more = iconButton(Icon::moreVert, "More", row);
      more->setObjectName("fileMenu");
      more->setPopupMode(QToolButton::InstantPopup);
      auto* menu = new QMenu(more);
      for (const auto& e : menuFor(f)) {
        if (e.value.isEmpty()) {
          menu->addSeparator();
          continue;
        }
        QAction* a = menu->addAction(e.label);
        a->setData(e.value);
        // Copies the value: e belongs to a temporary list that is gone once the loop ends.
        connect(a, &QAction::triggered, this, [this, f, v = e.value] { choose(f, v); });
      }
      more->setMenu(menu);
      h->addWidget(more);
      col->addWidget(row);
    }
    // Takes up the spare height so that a short list stays at the top.
    col->addStretch(1);
    scroll->setWidget(list);
    content_ = scroll;
  }
  addShown(col_, content_, 1);
  // The new content has just been stacked on top, so the floating button has to be raised again.
  placeAction();
}

void ComposeFilesTab::deploy(const ComposeFile& file) {
  // One flow at a time: a second press would stack dialogs and could make
  // two deployments.
  if (deploying_) return;
  const auto& opener = navigation().deployComposeFile;
  // Leaves before the flag is set; otherwise a press without a registered flow would block later
  // ones.
  if (!opener) return;
  deploying_ = true;
  QPointer<ComposeFilesTab> self(this);
  // The flag is cleared only by this callback, so the flow has to call it however it ends, or
  // further presses are ignored. The tab may be gone by then, hence the guarded pointer.
  opener(this, api_, file, isAdmin_, {}, [self] {
    if (self) self->deploying_ = false;
  });
}

void ComposeFilesTab::openCreate() {
  auto* nav = Navigator::of(this);
  if (!nav) return;
  QPointer<ComposeFilesTab> self(this);
  // The page returns true if something was stored. Any other result, or none at all, keeps the
  // current list and saves a load.
  nav->push(new ComposeEditorScreen(api_, std::nullopt), [self](std::optional<QVariant> r) {
    if (self && r && r->toBool()) self->refresh();
  });
}

void ComposeFilesTab::openEdit(const ComposeFile& file) {
  auto* nav = Navigator::of(this);
  if (!nav) return;
  QPointer<ComposeFilesTab> self(this);
  nav->push(new ComposeEditorScreen(api_, file), [self](std::optional<QVariant> r) {
    if (self && r && r->toBool()) self->refresh();
  });
}

void ComposeFilesTab::openHistory(const ComposeFile& file) {
  auto* nav = Navigator::of(this);
  if (!nav) return;
  QPointer<ComposeFilesTab> self(this);
  nav->push(new ComposeVersionHistoryScreen(api_, file), [self](std::optional<QVariant> r) {
    if (self && r && r->toBool()) self->refresh();
  });
}

// Asks first, then deletes. The id is copied because the answer comes long after this call has
// returned, when the reference may no longer hold.
void ComposeFilesTab::remove(const ComposeFile& file) {
  QPointer<ComposeFilesTab> self(this);
  std::string id = file.id;
  openDialog(
      confirmDialog(window(), "Delete " + qs(file.name) + "?",
                    "This removes the stored Compose file. This cannot be undone.", "Delete", true),
      [self, id](std::optional<bool> yes) {
        // Both a "no" and a dialog closed without an answer stop here.
        if (!self || yes != true) return;
        self->api_->deleteComposeFile(id).then(self, [s = self.data()](ApiResult<Nothing> r) {
          // A refusal, such as 409 for a file still in use, only shows the reason; the list has
          // not changed, so it is not reloaded.
          if (!r) {
            showSnackBar(s, "Failed to delete: " + qs(r.error().toString()));
            return;
          }
          s->refresh();
        });
      });
}

// Shows the text that came with the list, so no request is made.
void ComposeFilesTab::exportYaml(const ComposeFile& file) {
  auto* d = new AppDialog(window(), qs(file.name) + ".yaml");
  auto* box = monoTextBox(qs(file.content), d);
  box->setObjectName("exportText");
  box->setFixedSize(560, 480);
  d->content()->addWidget(box);
  auto* copy = d->addButton("Copy to clipboard", "text");
  QString text = qs(file.content);
  QPointer<ComposeFilesTab> self(this);
  // Copying leaves the dialog open. The clipboard is set even if the tab has gone; only the notice
  // needs it.
  connect(copy, &QPushButton::clicked, d, [self, text] {
    QGuiApplication::clipboard()->setText(text);
    if (self) showSnackBar(self, "Copied to clipboard.");
  });
  auto* close = d->addButton("Close", "filled");
  connect(close, &QPushButton::clicked, d, [d] { d->answer(true); });
  openDialog(d, {});
}

// Stores the same text under a new name, proposing "shop copy" for a file named shop. The copy is
// made from the content in the list, not from a fresh load.
void ComposeFilesTab::clone(const ComposeFile& file) {
  auto* d = new AppDialog(window(), "Clone Compose file");
  auto* label = new QLabel("New name", d);
  label->setProperty("role", "fieldLabel");
  auto* field = new QLineEdit(qs(file.name) + " copy", d);
  field->setObjectName("cloneName");
  d->content()->addWidget(label);
  d->content()->addWidget(field);
  d->setMinimumWidth(400);
  auto* cancel = d->addButton("Cancel", "text");
  auto* ok = d->addButton("Clone", "filled");
  connect(cancel, &QPushButton::clicked, d, [d] { d->reject(); });
  connect(ok, &QPushButton::clicked, d, [d] { d->answer(true); });
  field->setFocus();
  QPointer<ComposeFilesTab> self(this);
  std::string content = file.content;
  openDialog(d, [self, field, content](std::optional<bool> yes) {
    if (yes != true) return;
    // The field belongs to the dialog, so this read depends on the dialog still existing when the
    // answer is delivered.
    std::string name = trimText(field->text().toStdString());
    // A name that is blank after trimming cancels the clone without a message.
    if (!self || name.empty()) return;
    self->api_->createComposeFile(content, name)
        .then(self, [s = self.data()](ApiResult<ComposeFile> r) {
          if (!r) {
            showSnackBar(s, "Failed to clone: " + qs(r.error().toString()));
            return;
          }
          s->refresh();
        });
  });
}

void ComposeFilesTab::syncFromGit(const ComposeFile& file) {
  // Copied for the callback, which runs after the reference to the file may have ended.
  QString name = qs(file.name);
  api_->syncComposeFile(file.id).then(this, [this, name](ApiResult<ComposeSyncResult> r) {
    if (!r) {
      const ApiError& e = r.error();
      // An answer from the server shows its own error text alone; other failures have none and use
      // the full description.
      showSnackBar(this, "Sync failed: " + qs(e.isApi() ? e.error : e.toString()));
      return;
    }
    if (r->changed)
      showSnackBar(this, name + " updated to " + qs(shortCommit(r->commit)) + " (v" +
                             QString::number(r->file.version) + ").");
    else
      showSnackBar(this, name + " is already at the latest commit.");
    // Reloads even when the commit was already the latest, so the list shows what the server holds
    // now.
    refresh();
  });
}

}  // namespace vl::app
