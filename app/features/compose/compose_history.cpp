/*
 * Shows a file's past versions, lets two of them be compared or one restored, and draws the
 * comparison as a coloured list of lines. Ticks feed a selection of at most two ids, which
 * outlives the widgets and is copied back into them after each redraw. Comparing fetches the texts
 * that are not at hand, older one first, and pushes a diff page. Restoring replaces the held file
 * with the server's answer and reloads the list, and leaving the page tells the opener whether
 * that happened.
 */
#include "app/features/compose/compose_history.h"

#include <QAbstractListModel>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <algorithm>
#include <memory>

#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/theme.h"

namespace vl::app {

// Formats the time in the local zone with three decimals, and with six if there are microseconds
// beyond the millisecond: 6000 microseconds end in ".006", 6007 in ".006007".
QString historyTimestamp(Instant t) {
  CivilTime c = t.toLocal().civil();
  QString s = QString("%1-%2-%3 %4:%5:%6.%7")
                  .arg(c.year, 4, 10, QChar('0'))
                  .arg(c.month, 2, 10, QChar('0'))
                  .arg(c.day, 2, 10, QChar('0'))
                  .arg(c.hour, 2, 10, QChar('0'))
                  .arg(c.minute, 2, 10, QChar('0'))
                  .arg(c.second, 2, 10, QChar('0'))
                  .arg(c.microsecond / 1000, 3, 10, QChar('0'));
  if (c.microsecond % 1000) s += QString("%1").arg(c.microsecond % 1000, 3, 10, QChar('0'));
  return s;
}

// The title is safely read from file before the move, since the base class is initialised ahead of
// the members.
ComposeVersionHistoryScreen::ComposeVersionHistoryScreen(ApiClient* api, ComposeFile file,
                                                         QWidget* parent)
    : Page(qs(file.name) + QString::fromUtf8(" — history"), parent),
      api_(api),
      file_(std::move(file)) {
  addBackButton([this] { back(); });
  auto* bar = new QWidget(this);
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(16, 8, 16, 16);
  compare_ = new QPushButton(bar);
  compare_->setProperty("variant", "filled");
  h->addWidget(compare_, 1);
  body()->addWidget(bar);
  connect(compare_, &QPushButton::clicked, this, [this] { compare(); });
  // Runs last because drawing also updates the compare button.
  load();
}

// Passes on whether a restore happened, so the opener reloads its list only when it has to.
void ComposeVersionHistoryScreen::back() {
  if (auto* nav = Navigator::of(this)) nav->pop(QVariant(restored_));
}

void ComposeVersionHistoryScreen::load() {
  versions_.reset();
  render();
  loads_.start(this, api_->listComposeFileVersions(file_.id),
               [this](ApiResult<std::vector<ComposeFileVersionSummary>> r) {
                 versions_ = std::move(r);
                 render();
               });
}

// Entry 0 is the current file with its text; the past versions follow in the server's order
// without text, which compare() fetches when needed. Before a load succeeds only the current file
// is listed.
std::vector<ComposeVersionHistoryScreen::Snapshot> ComposeVersionHistoryScreen::snapshots() const {
  std::vector<Snapshot> out;
  out.push_back({"current", "Current (v" + QString::number(file_.version) + ")", file_.content});
  if (auto* vs = versions())
    for (const auto& v : *vs)
      out.push_back({qs(v.id),
                     "v" + QString::number(v.versionNumber) + QString::fromUtf8(" — ") + qs(v.name),
                     std::nullopt});
  return out;
}

// Unticks the id if it was selected; otherwise adds it, dropping the oldest pick when there are
// already two. With A and B selected, ticking C leaves B and C.
void ComposeVersionHistoryScreen::toggleSelected(const QString& id) {
  if (std::erase(selected_, id) == 0) {
    if (selected_.size() >= 2) selected_.erase(selected_.begin());
    selected_.push_back(id);
  }
  syncTicks();
}

void ComposeVersionHistoryScreen::syncTicks() {
  if (content_)
    for (auto* c : content_->findChildren<QCheckBox*>("tick")) {
      // Without the blocker, setChecked() would emit toggled, which calls toggleSelected() and
      // changes the very selection being shown.
      QSignalBlocker b(c);
      c->setChecked(std::ranges::find(selected_, c->property("snapshot").toString()) !=
                    selected_.end());
    }
  bool two = selected_.size() == 2;
  compare_->setText(two ? "Compare selected" : "Select 2 versions to compare");
  compare_->setEnabled(two);
}

void ComposeVersionHistoryScreen::render() {
  retireWidget(content_);
  if (!versions_) {
    content_ = progressPage(this);
  } else if (!*versions_) {
    auto* l = new QLabel("Failed to load history: " + qs(versions_->error().toString()), this);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    content_ = l;
  } else if ((*versions_)->empty()) {
    auto* l = new QLabel(
        "No past versions yet.\nEditing and saving this file will start building history.", this);
    l->setAlignment(Qt::AlignCenter);
    l->setProperty("role", "muted");
    content_ = l;
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget();
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(0, 8, 0, 8);
    col->setSpacing(0);
    // Builds one row. A null v marks the current file, which gets no restore button because there
    // is nothing to go back to.
    auto row = [this, list, col](const QString& id, const QString& title, const QString& sub,
                                 const ComposeFileVersionSummary* v) {
      auto* r = new QWidget(list);
      r->setObjectName("versionRow");
      auto* h = new QHBoxLayout(r);
      h->setContentsMargins(12, 6, 12, 6);
      h->setSpacing(12);
      auto* tick = new QCheckBox(r);
      tick->setObjectName("tick");
      tick->setProperty("snapshot", id);
      connect(tick, &QCheckBox::toggled, this, [this, id] { toggleSelected(id); });
      h->addWidget(tick);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(2);
      auto* t = new QLabel(title, r);
      t->setFont(AppText::titleSmall());
      auto* s = new QLabel(sub, r);
      s->setProperty("role", "muted");
      texts->addWidget(t);
      texts->addWidget(s);
      h->addLayout(texts, 1);
      if (v) {
        auto* restore = iconButton(Icon::restore, "Restore this version", r);
        restore->setObjectName("restore");
        // While one restore runs, the button is disabled in every version row, not only in the
        // chosen one.
        restore->setEnabled(!restoring_);
        if (restoring_) {
          auto* sp = new Spinner(16, 2, r);
          h->addWidget(sp);
        }
        // Copies the summary, since v points into versions_, which load() clears. The local button
        // named restore hides the method, hence the explicit this.
        connect(restore, &QToolButton::clicked, this, [this, ver = *v] { this->restore(ver); });
        h->addWidget(restore);
      }
      col->addWidget(r);
    };
    row("current", "Current (v" + QString::number(file_.version) + ")",
        "Updated " + historyTimestamp(file_.updatedAt), nullptr);
    col->addWidget(makeDivider(list));
    for (const auto& v : **versions_)
      row(qs(v.id), "v" + QString::number(v.versionNumber) + QString::fromUtf8(" — ") + qs(v.name),
          historyTimestamp(v.createdAt), &v);
    col->addStretch(1);
    scroll->setWidget(list);
    content_ = scroll;
  }
  // Position 0 keeps the content above the compare bar, which the constructor added first.
  insertShown(body(), 0, content_, 1);
  // The new boxes start unticked, so the kept selection has to be written back into them.
  syncTicks();
}

// Sorts the two picks into older and newer whatever the order of ticking, gets both texts, then
// opens the diff page.
void ComposeVersionHistoryScreen::compare() {
  if (selected_.size() != 2) return;
  auto entries = snapshots();
  auto find = [&entries](const QString& id) -> std::optional<std::pair<size_t, Snapshot>> {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].id == id) return std::pair{i, entries[i]};
    return std::nullopt;
  };
  auto a = find(selected_[0]), b = find(selected_[1]);
  // A selected id may be missing from the list, for instance while a load is running; then nothing
  // happens.
  if (!a || !b) return;
  // The current entry is always newer; otherwise the one further down is older.
  bool aOlder;
  // Relies on the server listing the newest version first: with a at index 1 and b at index 3, b
  // is older.
  if (a->second.id == "current")
    aOlder = false;
  else if (b->second.id == "current")
    aOlder = true;
  else
    aOlder = b->first < a->first;
  Snapshot older = aOlder ? a->second : b->second, newer = aOlder ? b->second : a->second;

  QPointer<ComposeVersionHistoryScreen> self(this);
  auto fail = [self](const ApiError& e) {
    if (self) showSnackBar(self, "Failed to load versions: " + qs(e.toString()));
  };
  // Gives both kinds of snapshot the same shape: the current text is resolved at once, a past one
  // is requested from the server.
  auto fetch = [this](const Snapshot& s) {
    Pending<ComposeFileVersion> p;
    if (s.content)
      p.resolve(ComposeFileVersion{*s.content});
    else
      p = api_->getComposeFileVersion(file_.id, s.id.toStdString());
    return p;
  };
  // The newer text is requested only after the older one has arrived, so a failure produces one
  // message and no diff page.
  fetch(older).then(this, [this, self, fetch, fail, older, newer](ApiResult<ComposeFileVersion> o) {
    if (!o) return fail(o.error());
    fetch(newer).then(
        this, [self, fail, older, newer, oc = o->content](ApiResult<ComposeFileVersion> n) {
          if (!n) return fail(n.error());
          if (!self) return;
          if (auto* nav = Navigator::of(self))
            nav->push(new ComposeDiffScreen(older.label, oc, newer.label, n->content));
        });
  });
}

// Asks first and allows one restore at a time. The flag is set only after a "yes", so a cancelled
// dialog leaves the buttons usable.
void ComposeVersionHistoryScreen::restore(const ComposeFileVersionSummary& version) {
  if (restoring_) return;
  QPointer<ComposeVersionHistoryScreen> self(this);
  auto* ask =
      confirmDialog(window(), "Restore version " + QString::number(version.versionNumber) + "?",
                    "This replaces the current content with this version. The current "
                    "content is kept in history and can be restored again.",
                    "Restore", false);
  openDialog(ask, [self, version](std::optional<bool> yes) {
    if (!self || yes != true) return;
    self->restoring_ = true;
    // Redraws at once so that the buttons are disabled while the request runs.
    self->render();
    self->api_->restoreComposeFileVersion(self->file_.id, version.id)
        .then(self, [s = self.data(), n = version.versionNumber](ApiResult<ComposeFile> r) {
          // Cleared before either path redraws, or the rows would keep their spinners.
          s->restoring_ = false;
          if (!r) {
            showSnackBar(s, "Failed to restore: " + qs(r.error().toString()));
            s->render();
            return;
          }
          // Never set back to false, so a later restore that fails does not hide this one from the
          // opener.
          s->restored_ = true;
          // The answer is the new current file; its version number, text and time feed the top row
          // and the next comparison.
          s->file_ = std::move(*r);
          // The old picks were made against the list before the restore, so the user starts again
          // with none.
          s->selected_.clear();
          s->load();
          showSnackBar(s, "Restored version " + QString::number(n) + ".");
        });
  });
}

// ---- Diff

namespace {

// Offers the diff lines to the list view without copying them. The vector belongs to the page and
// must not change once the view uses it, because the model sends no change signals.
class DiffModel : public QAbstractListModel {
 public:
  explicit DiffModel(const std::vector<DiffLine>* lines, QObject* parent)
      : QAbstractListModel(parent), lines_(lines) {}
  int rowCount(const QModelIndex& p) const override {
    // A valid parent means the children of a row, and a flat list has none.
    return p.isValid() ? 0 : static_cast<int>(lines_->size());
  }
  QVariant data(const QModelIndex& i, int role) const override {
    if (role != Qt::DisplayRole || !i.isValid()) return {};
    const DiffLine& l = (*lines_)[static_cast<size_t>(i.row())];
    // Each mark is two characters wide, so in the fixed-width font the texts of all three kinds
    // line up.
    const char* mark = l.op == DiffOp::equal ? "  " : l.op == DiffOp::insert ? "+ " : "- ";
    return QString(mark) + qs(l.text);
  }
  const DiffLine& line(int row) const { return (*lines_)[static_cast<size_t>(row)]; }

 private:
  const std::vector<DiffLine>* lines_;
};

// Paints a row itself: a tint for added or removed lines, then the text over it. Unchanged lines
// get no fill.
class DiffDelegate : public QStyledItemDelegate {
 public:
  DiffDelegate(const DiffModel* model, QObject* parent)
      : QStyledItemDelegate(parent), model_(model) {}
  void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& i) const override {
    const DiffLine& l = model_->line(i.row());
    const ColorScheme& s = AppTheme::scheme();
    if (l.op == DiffOp::insert) p->fillRect(opt.rect, withAlpha(s.tertiaryContainer, 0.4));
    if (l.op == DiffOp::remove) p->fillRect(opt.rect, withAlpha(s.errorContainer, 0.4));
    p->setFont(AppText::mono(13));
    p->setPen(s.onSurface);
    p->drawText(opt.rect.adjusted(12, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft,
                i.data().toString());
  }
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    // The same size for every row, as the view's uniform item sizes require.
    return {100, 20};
  }

 private:
  const DiffModel* model_;
};

}  // namespace

// Computes the diff once and keeps it for the page's lifetime. The older text is needed only here
// and is not stored; the newer one is kept for copying.
ComposeDiffScreen::ComposeDiffScreen(QString olderLabel, const std::string& olderContent,
                                     QString newerLabel, std::string newerContent, QWidget* parent)
    : Page(olderLabel + QString::fromUtf8("  →  ") + newerLabel, parent),
      newerLabel_(std::move(newerLabel)),
      newerContent_(std::move(newerContent)) {
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->pop();
  });
  // Reads the member, since the parameter of nearly the same name has already been moved from; the
  // diff below does the same with the text.
  auto* copy = iconButton(Icon::copy, "Copy " + newerLabel_ + " to clipboard", this);
  copy->setObjectName("copyNewer");
  connect(copy, &QToolButton::clicked, this, [this] { copyNewer(); });
  addAppBarWidget(copy);
  // Once per page, not per draw.
  lines_ = computeLineDiff(olderContent, newerContent_);
  for (const auto& l : lines_)
    if (l.op != DiffOp::equal) identical_ = false;
  if (identical_) {
    auto* l = new QLabel("No differences.", this);
    l->setAlignment(Qt::AlignCenter);
    l->setProperty("role", "muted");
    body()->addWidget(l, 1);
    // With no differences there is no list, so view_ is left unassigned here; the back and copy
    // buttons already exist.
    return;
  }
  view_ = new QListView(this);
  view_->setObjectName("diffView");
  view_->setUniformItemSizes(true);
  // Lays the rows out in batches, so a long diff does not hold up the page.
  view_->setLayoutMode(QListView::Batched);
  view_->setSelectionMode(QAbstractItemView::NoSelection);
  view_->setFrameShape(QFrame::NoFrame);
  // The view owns the model and the delegate, while the lines they read stay with the page.
  auto* model = new DiffModel(&lines_, view_);
  view_->setModel(model);
  view_->setItemDelegate(new DiffDelegate(model, view_));
  body()->addWidget(view_, 1);
}

// Copies the newer text as it is, without the diff marks.
void ComposeDiffScreen::copyNewer() {
  QGuiApplication::clipboard()->setText(qs(newerContent_));
  showSnackBar(this, "Copied " + newerLabel_ + " to clipboard.");
}

}  // namespace vl::app
