/*
 * Shows the command that installs an agent on a new machine, built around a single-use token that
 * is requested as soon as the dialog opens. The constructor creates the widgets once and ends with
 * generate(), which clears the old result and asks for a token; since that renders at once, it has
 * to come after the widgets exist. From then on render() derives what is visible from token_ and
 * error_. Changing the platform or runtime rebuilds the command around the same token.
 */
#include "app/features/servers/add_server_dialog.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/core/server_view.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {
// These strings are both the button labels and the values given to the command builder, so
// rewording a label changes what the builder receives.
const QStringList kPlatforms = {"Linux", "macOS", "Windows"};
// The values behind the "Docker" and "Podman" buttons, matched by position: both lists must keep
// the same order.
const QStringList kRuntimes = {"docker", "podman"};
}  // namespace

AddServerDialog::AddServerDialog(ApiClient* api, QWidget* parent)
    : AppDialog(parent, "Add server"), api_(api) {
  setObjectName("addServerDialog");
  // 560 wide where the window allows it.
  setPreferredWidth(560 + 48);
  auto* inner = new QWidget();
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  errorText_ = new QLabel(inner);
  errorText_->setObjectName("addServerError");
  errorText_->setWordWrap(true);
  errorText_->setStyleSheet("color: " + cssColor(QColor::fromRgba(kFailedColor)) + ";");
  col->addWidget(errorText_);
  spinner_ = new QWidget(inner);
  auto* sp = new QHBoxLayout(spinner_);
  sp->setContentsMargins(0, 24, 0, 24);
  sp->addStretch(1);
  sp->addWidget(new Spinner(32, 3, spinner_));
  sp->addStretch(1);
  col->addWidget(spinner_);

  ready_ = new QWidget(inner);
  auto* rc = new QVBoxLayout(ready_);
  rc->setContentsMargins(0, 0, 0, 0);
  rc->setSpacing(0);
  auto* intro =
      new QLabel("Choose the machine running your containers. The token is single-use.", ready_);
  intro->setWordWrap(true);
  rc->addWidget(intro);
  rc->addSpacing(12);
  platformSel_ = new SegmentedButton(kPlatforms, 0, ready_);
  platformSel_->setObjectName("platformSelector");
  platformSel_->onChanged = [this](int i) { setPlatform(kPlatforms[i]); };
  rc->addWidget(platformSel_, 0, Qt::AlignLeft);
  rc->addSpacing(8);
  runtimeSel_ = new SegmentedButton({"Docker", "Podman"}, 0, ready_);
  runtimeSel_->setObjectName("runtimeSelector");
  runtimeSel_->onChanged = [this](int i) { setRuntime(kRuntimes[i]); };
  rc->addWidget(runtimeSel_, 0, Qt::AlignLeft);
  rc->addSpacing(12);
  hint_ = new QLabel(ready_);
  hint_->setObjectName("installHint");
  hint_->setWordWrap(true);
  hint_->setProperty("role", "muted");
  rc->addWidget(hint_);
  rc->addSpacing(12);

  auto* box = new QFrame(ready_);
  box->setObjectName("commandBox");
  box->setAttribute(Qt::WA_StyledBackground);
  // The rule names this one frame because QTextEdit and QLabel are frames too and would otherwise
  // take on the background and the rounded corners.
  box->setStyleSheet(
      "QFrame#commandBox { background: " + cssColor(AppTheme::scheme().surfaceContainerHighest) +
      "; border-radius: 8px; }");
  auto* br = new QHBoxLayout(box);
  br->setContentsMargins(12, 10, 6, 10);
  br->setSpacing(8);
  command_ = new QTextEdit(box);
  command_->setObjectName("installCommand");
  command_->setReadOnly(true);
  command_->setFont(AppText::mono(12));
  command_->setFrameShape(QFrame::NoFrame);
  command_->setStyleSheet("QTextEdit { background: transparent; border: 0; padding: 0; }");
  // No scroll bars are needed, as the height follows the text.
  command_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  command_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The token is one long run: it wraps anywhere rather than running off.
  command_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  command_->document()->setDocumentMargin(0);
  command_->setMinimumWidth(100);
  // Rewrapping at another width changes the document's height, and the editor follows: a text 47.2
  // high gives 48 after rounding up, plus 2, so 50.
  connect(command_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
          command_, [this](const QSizeF& size) {
            command_->setFixedHeight(static_cast<int>(std::ceil(size.height())) + 2);
          });
  br->addWidget(command_, 1);
  copy_ = new QToolButton(box);
  copy_->setObjectName("copyCommand");
  copy_->setToolTip("Copy");
  copy_->setIcon(makeIcon(Icon::copy, AppTheme::scheme().onSurfaceVariant, 18));
  copy_->setIconSize({18, 18});
  connect(copy_, &QToolButton::clicked, this, [this] { copyCommand(); });
  br->addWidget(copy_, 0, Qt::AlignTop);
  rc->addWidget(box);
  rc->addSpacing(12);
  auto* replace = new QLabel(
      "Replace <control-plane-host> with the gRPC host reachable from this machine.", ready_);
  // As plain text, <control-plane-host> is shown literally and can't be taken for a markup tag.
  replace->setTextFormat(Qt::PlainText);
  replace->setWordWrap(true);
  replace->setProperty("role", "muted");
  rc->addWidget(replace);
  rc->addSpacing(8);
  expiry_ = new QLabel(ready_);
  expiry_->setObjectName("tokenExpiry");
  expiry_->setFont(AppText::bodySmall());
  rc->addWidget(expiry_);
  col->addWidget(ready_);
  col->addStretch(1);
  content()->addWidget(inner, 1);

  close_ = addButton("Close", "text");
  close_->setObjectName("addServerClose");
  // No result: the list refreshes either way.
  connect(close_, &QPushButton::clicked, this, [this] { reject(); });

  generate();
}

// Both results are cleared first, so render() goes back to the spinner while the request runs.
void AddServerDialog::generate() {
  token_.reset();
  error_.reset();
  render();
  // `this` as the context ties the answer to the dialog: if the dialog is destroyed first, the
  // callback doesn't run on a dead object. One of token_ and error_ is set before rendering.
  api_->createEnrollmentToken().then(this, [this](ApiResult<EnrollmentToken> r) {
    if (r)
      token_ = std::move(*r);
    else
      error_ = "Failed to generate token: " + QString::fromStdString(r.error().toString());
    render();
  });
}

// Built anew on each call from the current choices, and empty while there is no token.
QString AddServerDialog::command() const {
  if (!token_) return {};
  return QString::fromStdString(agentInstallCommand(kAgentInstallBase, platform_.toStdString(),
                                                    token_->token, runtime_.toStdString()));
}

// Also moves the selector, so a call from code looks the same as a click. The value should be one
// from kPlatforms, since indexOf gives -1 for any other.
void AddServerDialog::setPlatform(const QString& platform) {
  platform_ = platform;
  platformSel_->setSelected(static_cast<int>(kPlatforms.indexOf(platform)));
  render();
}

void AddServerDialog::setRuntime(const QString& runtime) {
  runtime_ = runtime;
  runtimeSel_->setSelected(static_cast<int>(kRuntimes.indexOf(runtime)));
  render();
}

// Copies the freshly built command, placeholder host included, so the user still has to fill that
// in.
void AddServerDialog::copyCommand() {
  if (!token_) return;
  QGuiApplication::clipboard()->setText(command());
  showSnackBar(this, "Copied install command");
}

// Exactly one part is visible: the error if there is one, otherwise the command once a token is
// there, otherwise the spinner.
void AddServerDialog::render() {
  errorText_->setVisible(error_.has_value());
  errorText_->setText(error_.value_or(QString()));
  spinner_->setVisible(!error_ && !token_);
  ready_->setVisible(!error_ && token_);
  // The rest reads the token, so it must not run without one.
  if (!token_ || error_) return;
  hint_->setText(
      QString::fromStdString(agentInstallHint(platform_.toStdString(), runtime_.toStdString())));
  // Setting the text again would drop the user's selection, so it is done only when the command
  // has changed.
  if (command_->toPlainText() != command()) command_->setPlainText(command());
  expiry_->setText("Token expires: " +
                   QString::fromStdString(formatLocalDateTime(token_->expiresAt)));
}

}  // namespace vl::app
