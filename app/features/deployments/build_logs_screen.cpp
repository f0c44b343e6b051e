/*
 * Follows the output of one image build live and offers to copy the log, cancel the build or push
 * the finished image to a registry. The first show opens the stream; onFrame feeds its frames to
 * log_ and copies the outcome into the text view. The header is drawn from build_, the busy flags,
 * published_ and error_, so code that changes one of these calls queueHeader instead of editing
 * widgets. PushBuildDialog makes the push request itself and keeps its result for the screen to
 * read.
 */
#include "app/features/deployments/build_logs_screen.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

#include "app/widgets/deployment_widgets.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace vl::app {

PushBuildDialog::PushBuildDialog(QWidget* parent, ApiClient* api, const ImageBuild& build,
                                 const std::vector<Registry>& registries)
    : BusyDialog(parent, "Push built image"), api_(api), buildId_(build.id) {
  setObjectName("pushBuildDialog");
  setPreferredWidth(440);
  auto* col = content();
  col->setSpacing(8);
  auto* rl = new QLabel("Registry", this);
  rl->setProperty("role", "fieldLabel");
  col->addWidget(rl);
  registry_ = new QComboBox(this);
  registry_->setObjectName("registry");
  // The first registry added becomes the selected one; the id sent with the push is the item's
  // data.
  for (const auto& r : registries) registry_->addItem(qs(r.name), qs(r.id));
  col->addWidget(registry_);
  auto* pl = new QLabel("Repository path", this);
  pl->setProperty("role", "fieldLabel");
  col->addWidget(pl);
  repository_ = new QLineEdit(qs(defaultPushRepository(build)), this);
  repository_->setObjectName("repository");
  col->addWidget(repository_);
  col->addWidget(deploymentText("Lowercase path within the selected registry", this,
                                AppText::bodySmall(), "muted"));
  auto* cancel = addButton("Cancel", "text");
  push_ = new BusyButton("Push", 16, this);
  addButton(push_);
  connect(cancel, &QPushButton::clicked, this, [this] {
    if (!busy()) answer(false);
  });
  connect(push_, &QPushButton::clicked, this, [this] { push(); });
}

void PushBuildDialog::push() {
  // An empty registry list leaves the index at -1, so there is nothing to push to.
  if (busy() || registry_->currentIndex() < 0) return;
  setBusy(true);
  push_->setBusy(true);
  api_->pushBuild(buildId_, registry_->currentData().toString().toStdString(),
                  trimmed(repository_->text().toStdString()))
      .then(this, [this](ApiResult<std::string> r) {
        setBusy(false);
        push_->setBusy(false);
        // A failed push is kept here as well, and the dialog still answers true: that answer means
        // a push was tried, while result() tells how it went.
        result_ = std::move(r);
        answer(true);
      });
}

BuildLogsScreen::BuildLogsScreen(ApiClient* api, ImageBuild build, bool isAdmin, AppEnv env,
                                 QWidget* parent)
    : Page("Build: " + qs(build.service), parent),
      api_(api),
      build_(std::move(build)),
      isAdmin_(isAdmin),
      env_(std::move(env)) {
  setObjectName("buildLogs");
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->pop();
  });
  headerHolder_ = new QVBoxLayout;
  headerHolder_->setContentsMargins(0, 0, 0, 0);
  body()->addLayout(headerHolder_);
  body()->addWidget(makeDivider(this));
  cutNote_ = deploymentText({}, this, AppText::bodySmall(), "muted");
  cutNote_->setContentsMargins(16, 6, 16, 6);
  cutNote_->hide();
  body()->addWidget(cutNote_);
  waiting_ = deploymentText("Waiting for build output\u2026", this, AppText::base(14), "muted");
  waiting_->setContentsMargins(16, 12, 16, 12);
  body()->addWidget(waiting_);
  view_ = new QPlainTextEdit(this);
  view_->setObjectName("buildLog");
  view_->setReadOnly(true);
  view_->setFont(AppText::mono(12));
  view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  view_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view_->setFrameShape(QFrame::NoFrame);
  body()->addWidget(view_, 1);
  // Hidden until there is text; onFrame swaps it with the waiting line, so one of the two is
  // shown.
  view_->hide();
  rebuildHeader();
}

void BuildLogsScreen::showEvent(QShowEvent* e) {
  Page::showEvent(e);
  // A widget gets a show event each time it reappears, for instance after another page covered it.
  // Without the flag each one would open a further stream.
  if (started_) return;
  started_ = true;
  connectStream();
}

void BuildLogsScreen::connectStream() {
  stream_ = new StreamSocket(this);
  // The handlers are set before open(), so that no early frame or error goes unheard.
  stream_->onText = [this](const QString& t) { onFrame(t); };
  stream_->onError = [this](const QString& message) {
    // Only the header tells of the lost connection; the log received so far stays readable and can
    // be copied.
    error_ = "Live output disconnected: " + message;
    queueHeader();
  };
  stream_->open(api_->buildStreamUri(build_.id));
}

void BuildLogsScreen::onFrame(const QString& text) {
  using A = BuildLog::Applied;
  // Read before the frame is applied, as the comparison below needs the earlier state.
  const bool hadLog = !log_.text().empty();
  A applied = log_.applyFrame(text.toStdString());
  switch (applied) {
    case A::replaced:
      // A replacing frame may bring a build with it; without one the known build stays, and the
      // header is redrawn either way.
      if (log_.snapshot()) build_ = *log_.snapshot();
      view_->setPlainText(qs(log_.text()));
      queueHeader();
      break;
    case A::appended:
      // A cut removes text from the front, which the view still shows, so the whole text is set
      // again. Otherwise only the new part is added at the end, which spares rebuilding a long
      // document for each frame.
      if (log_.lastCut()) {
        view_->setPlainText(qs(log_.text()));
      } else if (!log_.lastAppended().empty()) {
        QTextCursor c(view_->document());
        c.movePosition(QTextCursor::End);
        c.insertText(QString::fromUtf8(log_.lastAppended().data(),
                                       static_cast<qsizetype>(log_.lastAppended().size())));
      }
      break;
    case A::status:
      // The log is unchanged, so the view updates below are skipped and only the build is fetched
      // again.
      refreshBuild();
      return;
    case A::dropped:
    case A::ignored:
      return;
  }
  const bool empty = log_.text().empty();
  // Equal values mean the log went from empty to filled or back. First text: hadLog false, empty
  // false, so the header is queued. Further text: hadLog true, empty false, so it is not, which
  // saves a rebuild per frame.
  if (empty == hadLog) queueHeader();  // "Copy log" follows whether there is a log
  waiting_->setVisible(empty);
  view_->setVisible(!empty);
  if (log_.cutBytes() > 0) {
    // The limit is turned from bytes into whole MiB for the text; the division drops a remainder.
    cutNote_->setText(QString("Earlier output was cut: the newest %1 MiB are shown.")
                          .arg(BuildLog::kMaxBytes / (1024 * 1024)));
    cutNote_->show();
  } else {
    cutNote_->hide();
  }
  scrollToEnd();
}

// Scrolling is queued because the scroll bar's maximum may not yet include text inserted just now.
// The weak pointer covers a view destroyed before the call runs.
void BuildLogsScreen::scrollToEnd() {
  if (!follow_) return;
  QPointer<QPlainTextEdit> v = view_;
  QMetaObject::invokeMethod(
      view_,
      [v] {
        if (v && v->isVisible())
          v->verticalScrollBar()->setValue(v->verticalScrollBar()->maximum());
      },
      Qt::QueuedConnection);
}

void BuildLogsScreen::refreshBuild() {
  api_->getBuild(build_.id).then(this, [this](ApiResult<ImageBuild> r) {
    if (!r) return;  // stays as it was
    build_ = std::move(*r);
    queueHeader();
  });
}

QPushButton* BuildLogsScreen::button(const QString& label) const {
  if (!header_) return nullptr;
  for (auto* b : header_->findChildren<QPushButton*>())
    if (b->text() == label) return b;
  return nullptr;
}

// Merges several changes made in one turn of the event loop into one rebuild. The delay also lets
// the click handler of a header button finish before the header is replaced.
void BuildLogsScreen::queueHeader() {
  if (headerQueued_) return;
  headerQueued_ = true;
  QMetaObject::invokeMethod(
      this, [this] { rebuildHeader(); }, Qt::QueuedConnection);
}

void BuildLogsScreen::rebuildHeader() {
  // Reset first, so that a change made from now on queues a rebuild of its own.
  headerQueued_ = false;
  if (header_) {
    // Hidden at once, because deletion waits for the event loop and two headers would otherwise
    // show together.
    header_->hide();
    header_->deleteLater();
  }
  header_ = new QWidget(this);
  header_->setObjectName("buildHeader");
  auto* col = new QVBoxLayout(header_);
  col->setContentsMargins(16, 12, 16, 10);
  col->setSpacing(6);
  auto* rowHolder = new QWidget(header_);
  auto* row = new FlowLayout(rowHolder, 8, 8);
  row->setContentsMargins(0, 0, 0, 0);
  auto* status = new Chip(qs(humanizePhase(build_.status)), false, rowHolder);
  status->setObjectName("buildStatus");
  status->setCompact(true);
  status->setForeground(QColor::fromRgba(phaseColor(build_.status)));
  row->addWidget(status);
  row->addWidget(new QLabel(QString("Revision %1").arg(build_.revision), rowHolder));
  if (!build_.gitCommit.empty()) {
    // The short hash keeps the row compact; the tooltip has the full one.
    auto* c = new QLabel("Commit " + qs(first7(build_.gitCommit)), rowHolder);
    c->setToolTip(qs(build_.gitCommit));
    row->addWidget(c);
  }
  if (build_.reused) row->addWidget(new QLabel("Reused existing image", rowHolder));
  auto* copy = new QPushButton("Copy log", rowHolder);
  // Fixed when the header is built, which is why onFrame queues a rebuild once the first text
  // arrives.
  copy->setEnabled(!log_.text().empty());
  connect(copy, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(qs(log_.text())); });
  row->addWidget(copy);
  followChip_ = new Chip("Follow output", true, rowHolder);
  followChip_->setObjectName("followOutput");
  // The state is restored before the signal is connected, so a rebuild does not scroll the view by
  // itself.
  followChip_->setChecked(follow_);
  connect(followChip_, &Chip::toggled, this, [this](bool on) {
    follow_ = on;
    // Turning it on jumps to the end right away instead of waiting for the next frame.
    if (on) scrollToEnd();
  });
  row->addWidget(followChip_);
  if (isAdmin_ && build_.status == "succeeded") {
    auto* p = new QPushButton(pushing_ ? "Pushing\u2026" : "Push to registry", rowHolder);
    p->setEnabled(!pushing_);
    connect(p, &QPushButton::clicked, this, [this] { push(); });
    row->addWidget(p);
  }
  if (isAdmin_ && !build_.isFinished()) {
    auto* c = new QPushButton("Cancel build", rowHolder);
    c->setEnabled(!cancelling_);
    connect(c, &QPushButton::clicked, this, [this] { cancelBuild(); });
    row->addWidget(c);
  }
  col->addWidget(rowHolder);
  if (!build_.statusMessage.empty())
    col->addWidget(
        deploymentText(qs(build_.statusMessage), header_, AppText::bodySmall(), "muted"));
  if (published_) {
    auto* l = deploymentText("Published as " + qs(*published_), header_, AppText::base(13));
    l->setObjectName("published");
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(l);
  }
  if (error_) {
    auto* l = deploymentText(*error_, header_, AppText::base(13), "error");
    l->setObjectName("errorLine");
    col->addWidget(l);
  }
  headerHolder_->addWidget(header_);
  header_->show();
}

void BuildLogsScreen::cancelBuild() {
  if (cancelling_) return;
  // Stays set until the build has been fetched again, not merely until the cancel is accepted;
  // otherwise the button would be enabled again beside the old status.
  cancelling_ = true;
  // A new attempt: what the last one said no longer holds.
  error_.reset();
  queueHeader();
  api_->cancelBuild(build_.id).then(this, [this](ApiResult<Nothing> r) {
    if (!r) {
      error_ = "Could not cancel build: " + qs(r.error().toString());
      cancelling_ = false;
      queueHeader();
      return;
    }
    // The cancel reply carries no build, so the new status has to be fetched. If that fails, the
    // old build stays and the button can be pressed again.
    api_->getBuild(build_.id).then(this, [this](ApiResult<ImageBuild> b) {
      if (b) build_ = std::move(*b);
      cancelling_ = false;
      queueHeader();
    });
  });
}

void BuildLogsScreen::push() {
  if (pushing_) return;
  pushing_ = true;
  error_.reset();
  queueHeader();
  api_->listRegistries().then(this, [this](ApiResult<std::vector<Registry>> regs) {
    auto fail = [this](const ApiError& e) {
      error_ = "Could not push image: " + qs(e.toString());
      pushing_ = false;
      queueHeader();
    };
    if (!regs) return fail(regs.error());
    // A push needs a target, so the dialog is not opened without one; the hint goes to the error
    // line.
    if (regs->empty()) {
      error_ = "Add a registry in Images \u2192 Registries first.";
      pushing_ = false;
      queueHeader();
      return;
    }
    auto* d = new PushBuildDialog(this, api_, build_, *regs);
    QPointer<BuildLogsScreen> self(this);
    // fail uses this, so it may be called only after self has been checked.
    openDialog(d, [self, d, fail](std::optional<bool>) {
      if (!self) return;
      const auto& result = d->result();
      // Three outcomes: no result means the dialog was closed without a push and only the flag is
      // cleared; an error goes to the error line; a success gives the text shown after "Published
      // as".
      if (result && !*result) return fail(result->error());
      if (result) self->published_ = **result;
      self->pushing_ = false;
      self->queueHeader();
    });
  });
}

}  // namespace vl::app
