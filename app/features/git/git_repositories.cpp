/*
 * Shows the Git repositories as cards, each with the Compose files linked to it, together with the
 * dialogs for adding, editing, importing and webhook setup. The screen loads repositories and
 * Compose files together into data_, and render() builds the page anew from data_ and syncing_, so
 * a change on screen starts with that state followed by render() or refresh(). The repository and
 * import dialogs make their own API calls: they stay open with the error text when a call fails,
 * and store their result before answering when it succeeds. The screen reads that result in the
 * callback it gave to openDialog, after checking that it still exists itself.
 */
#include "app/features/git/git_repositories.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <memory>

#include "app/core/compose_logic.h"
#include "app/core/deployment_records.h"
#include "app/widgets/layout_helpers.h"
#include "app/widgets/navigation.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// Turns a packed colour into text for a style sheet. fromRgba keeps the alpha byte, which the
// plain QColor(QRgb) constructor ignores.
QString tone(uint32_t argb) {
  return cssColor(QColor::fromRgba(argb));
}

// Adds a caption and a line edit under it to col and returns the edit. The parent is passed
// explicitly because col may not be attached to a widget yet when this is called.
QLineEdit* labelled(const QString& label, QVBoxLayout* col, QWidget* parent) {
  auto* l = new QLabel(label, parent);
  l->setProperty("role", "fieldLabel");
  auto* e = new QLineEdit(parent);
  col->addWidget(l);
  col->addWidget(e);
  return e;
}

QProgressBar* thinBar(QWidget* parent) {
  auto* b = new QProgressBar(parent);
  // An empty range of 0 to 0 makes Qt draw the bar as a running busy indicator without a
  // percentage.
  b->setRange(0, 0);
  b->setTextVisible(false);
  b->setFixedHeight(3);
  return b;
}

// Pairs the provider key sent to the API with the label shown in the combo box. The order is the
// display order, and the first entry is preselected for a new repository. The vector is static, so
// the returned reference stays valid.
const std::vector<std::pair<std::string, QString>>& providers() {
  static const std::vector<std::pair<std::string, QString>> p = {{"github", "GitHub"},
                                                                 {"gitlab", "GitLab"},
                                                                 {"azure_devops", "Azure DevOps"},
                                                                 {"bitbucket", "Bitbucket"},
                                                                 {"generic", "Other Git server"}};
  return p;
}

// Gives one bullet per UTF-16 unit: a secret of 32 plain characters shows 32 bullets, an empty one
// shows nothing.
QString bullets(const QString& s) {
  return QString(s.size(), QChar(0x2022));
}

// A repository card's header: the name over its two lines and, for admins,
// the two actions and the menu at the right. Where the card has too little
// room for the texts beside the actions, the actions go on a line of their
// own under the texts, the menu staying beside the name.
class RepositoryHeader : public QWidget {
 public:
  // The texts keep at least this much room beside the actions.
  static constexpr int kTextsLeast = 280;
  // actions and menu may be null, which is how the card looks without admin rights; texts may not,
  // because place() and minimumSizeHint() use it unchecked. Adding the widgets to the grid makes
  // them children of this header, whatever parent they were created with.
  RepositoryHeader(QWidget* texts, QWidget* actions, QWidget* menu, QWidget* parent)
      : QWidget(parent), texts_(texts), actions_(actions), menu_(menu) {
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(4);
    grid_->setVerticalSpacing(4);
    // The texts' column takes all spare width, which keeps the actions and the menu at the right
    // edge.
    grid_->setColumnStretch(0, 1);
    // Starts in the wide arrangement; resizeEvent() switches to the narrow one once the real width
    // is known.
    place(false);
  }
  bool narrow() const { return narrow_; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    // Without actions there is nothing to move, so the first arrangement stays.
    if (!actions_) return;
    // The width needed for one line. With actions 300 wide, a menu of 32 and a spacing of 4 this
    // is 280 + 300 + 32 + 8 = 620, so 620 stays on one line and 619 wraps. It is built from size
    // hints and not from the current arrangement, so switching does not move the threshold and the
    // header cannot flip back and forth.
    const int beside = kTextsLeast + actions_->sizeHint().width() +
                       (menu_ ? menu_->sizeHint().width() : 0) + 2 * grid_->horizontalSpacing();
    const bool narrow = width() < beside;
    // Rebuilds the grid only when the arrangement changes, because placing the widgets again
    // triggers another layout pass.
    if (narrow != narrow_) place(narrow);
  }
  // Reports the width of the narrow arrangement even while the wide one is in place. Otherwise the
  // wide row's minimum would stop the card from shrinking to the point where it wraps.
  QSize minimumSizeHint() const override {
    // Narrow is always possible: the actions then wrap below the texts.
    QSize s = QWidget::minimumSizeHint();
    if (actions_) {
      const int menu = menu_ ? menu_->sizeHint().width() + grid_->horizontalSpacing() : 0;
      // The narrow arrangement has two rows and the wider one decides. With texts at 60, a menu of
      // 32 plus 4 spacing and actions of 290, the result is max(96, 290) = 290. The height stays
      // the one of the current layout.
      s.setWidth(
          std::max(texts_->minimumSizeHint().width() + menu, actions_->minimumSizeHint().width()));
    }
    return s;
  }

 private:
  // Puts the widgets into their cells for one arrangement. Wide uses a single row of texts,
  // actions and menu; narrow moves the actions to a second row across all three columns, while the
  // texts and menu keep their cells.
  void place(bool narrow) {
    narrow_ = narrow;
    // removeWidget() drops only the layout's entry. The widgets stay children of the header and
    // can be added again in a new cell.
    for (QWidget* w : {texts_, actions_, menu_})
      if (w) grid_->removeWidget(w);
    grid_->addWidget(texts_, 0, 0);
    if (menu_) grid_->addWidget(menu_, 0, 2, Qt::AlignTop);
    if (actions_) {
      if (narrow)
        grid_->addWidget(actions_, 1, 0, 1, 3, Qt::AlignLeft);
      else
        grid_->addWidget(actions_, 0, 1, Qt::AlignTop);
    }
  }
  QWidget* texts_;
  // Null for users without admin rights, as is menu_.
  QWidget* actions_;
  QWidget* menu_;
  QGridLayout* grid_;
  // The arrangement now in the grid. Only place() writes it, so it cannot drift from the actual
  // layout.
  bool narrow_ = false;
};

}  // namespace

// ---- WebhookDialog

WebhookDialog::WebhookDialog(const GitWebhookInfo& info, bool offerRotate, QWidget* parent)
    : AppDialog(parent, "Push webhook") {
  // The dialog only displays the webhook and reports a choice: answer(true) asks for a rotation,
  // answer(false) means done. The caller makes the request.
  setPreferredWidth(560);
  auto* intro = new QLabel(
      "Add a push webhook in your Git host pointing at this URL. Pushes re-sync linked Compose "
      "files and redeploy deployments that have auto-deploy on.",
      this);
  intro->setWordWrap(true);
  content()->addWidget(intro);
  content()->addSpacing(12);
  QString url = qs(info.url), secret = qs(info.secret);
  // Builds one line of caption, value and copy button. shown is what appears and value is what the
  // button copies, so copying the secret works while only bullets are visible. The value label
  // goes out through valueLabel and the layout is returned so that the caller can insert more
  // widgets.
  auto row = [this](const QString& label, const QString& shown, const QString& value,
                    QLabel*& valueLabel) {
    auto* h = new QHBoxLayout();
    auto* l = new QLabel(label, this);
    l->setFixedWidth(70);
    l->setProperty("role", "muted");
    h->addWidget(l);
    // Long URLs and secrets have no spaces: they wrap anywhere instead of
    // running under the buttons beside them.
    valueLabel = new QLabel(breakableText(shown, 16), this);
    valueLabel->setFont(AppText::mono(12));
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    valueLabel->setWordWrap(true);
    h->addWidget(valueLabel, 1);
    auto* copy = iconButton(Icon::copy, "Copy", this);
    // Gives each row's button its own object name, here copyURL and copySecret.
    copy->setObjectName("copy" + label);
    connect(copy, &QToolButton::clicked, this,
            [value] { QGuiApplication::clipboard()->setText(value); });
    h->addWidget(copy);
    content()->addLayout(h);
    return h;
  };
  QLabel* urlLabel = nullptr;
  row("URL", url, url, urlLabel);
  // Two values that wrap onto second lines read as one block without a gap.
  content()->addSpacing(10);
  // The secret stays off screen until asked for (screens get shared and recorded).
  QHBoxLayout* secretRow = row("Secret", bullets(secret), secret, secret_);
  show_ = new QPushButton("Show", this);
  show_->setProperty("variant", "text");
  // The button's caption is the only record of whether the secret is hidden, so the word compared
  // here has to match the captions set at creation and below.
  connect(show_, &QPushButton::clicked, this, [this, secret] {
    bool hidden = show_->text() == "Show";
    secret_->setText(breakableText(hidden ? secret : bullets(secret), 16));
    show_->setText(hidden ? "Hide" : "Show");
  });
  // The row holds the caption at 0, the value at 1 and the copy button at 2, so index 2 puts this
  // button between the value and Copy.
  secretRow->insertWidget(2, show_);
  content()->addSpacing(16);
  auto* help = new QLabel(
      "GitHub / Bitbucket: set the secret (HMAC-SHA256 signature). GitLab: use it as the secret "
      "token. Azure DevOps: append ?secret=<secret> to the URL or use it as the basic-auth "
      "password.",
      this);
  help->setWordWrap(true);
  help->setFont(AppText::bodySmall());
  help->setProperty("role", "muted");
  // The text contains <secret>, which would be taken for a tag and vanish if the label treated it
  // as rich text.
  help->setTextFormat(Qt::PlainText);
  content()->addWidget(help);
  // Offered only where the caller handles the answer. The button closes the dialog with true, and
  // showWebhook() then rotates the secret.
  if (offerRotate) {
    rotate_ = addButton("Rotate secret", "text");
    connect(rotate_, &QPushButton::clicked, this, [this] { answer(true); });
  }
  auto* done = addButton("Done", "filled");
  connect(done, &QPushButton::clicked, this, [this] { answer(false); });
}

// ---- RepositoryDialog

RepositoryDialog::RepositoryDialog(ApiClient* api, std::optional<GitRepository> repo,
                                   QWidget* parent)
    : BusyDialog(parent, repo ? "Edit repository" : "Add Git repository"),
      api_(api),
      repo_(std::move(repo)) {
  // Without a repository the dialog creates one; with one it edits it. The captions, the prefilled
  // fields and the call made in save() all follow from repo_.
  setPreferredWidth(480);
  auto* inner = new QWidget();
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  name_ = labelled("Name", col, inner);
  auto* pl = new QLabel("Provider", inner);
  pl->setProperty("role", "fieldLabel");
  provider_ = new QComboBox(inner);
  // The label is what the user sees; the key travels as item data, and save() reads it back
  // through currentData().
  for (const auto& [k, label] : providers()) provider_->addItem(label, qs(k));
  col->addWidget(pl);
  col->addWidget(provider_);
  url_ = labelled("HTTPS clone URL", col, inner);
  url_->setPlaceholderText("https://github.com/acme/shop.git");
  branch_ = labelled("Default branch", col, inner);
  username_ = labelled("Username (optional)", col, inner);
  username_->setPlaceholderText("Leave empty to use the provider default");
  // When editing, the field starts empty instead of showing the stored token, and the caption
  // explains what leaving it empty means.
  token_ = labelled(repo_ ? "Access token (leave empty to keep the current one)"
                          : "Access token (for private repositories)",
                    col, inner);
  token_->setEchoMode(QLineEdit::Password);
  if (repo_) {
    name_->setText(qs(repo_->name));
    url_->setText(qs(repo_->url));
    username_->setText(qs(repo_->username));
    branch_->setText(qs(repo_->defaultBranch));
    int at = provider_->findData(qs(repo_->provider));
    // findData() gives -1 for a provider key that is not in the list. Adding the key as its own
    // entry keeps it selected, so saving another field does not change the provider. With five
    // known providers the added entry lands at index 5.
    if (at < 0) {
      provider_->addItem(qs(repo_->provider), qs(repo_->provider));
      at = provider_->count() - 1;
    }
    provider_->setCurrentIndex(at);
  } else {
    branch_->setText("main");
    provider_->setCurrentIndex(0);
  }
  auto* note =
      new QLabel("The repository is checked with these credentials before it is saved.", inner);
  note->setFont(AppText::bodySmall());
  note->setProperty("role", "muted");
  note->setWordWrap(true);
  col->addSpacing(8);
  col->addWidget(note);
  error_ = new QLabel(inner);
  error_->setStyleSheet("color: " + tone(kFailedColor) + ";");
  error_->setWordWrap(true);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  error_->hide();
  col->addWidget(error_);
  content()->addWidget(inner);
  auto* cancel = addButton("Cancel", "text");
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  save_ = new BusyButton(repo_ ? "Save" : "Add", 16, this);
  addButton(save_);
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
}

// Sends the form as a create or an update. The dialog closes only after the server accepts; on an
// error it becomes editable again with the typed values still in place.
void RepositoryDialog::save() {
  // Stops a second request from being sent while the first is still running.
  if (busy()) return;
  setBusy(true);
  save_->setBusy(true);
  error_->hide();
  // Each field passes through this trim, the token included, so a token of only spaces counts as
  // empty.
  auto t = [](QLineEdit* e) { return trimText(e->text().toStdString()); };
  std::string provider = provider_->currentData().toString().toStdString();
  // Reached when an edited repository has an empty provider key, because the constructor then adds
  // an entry whose data is empty too.
  if (provider.empty()) provider = "generic";
  std::string token = t(token_);
  // Shared by both requests. It ends the busy state of both the dialog and the button before
  // showing the message, so that the user can correct the form and try again.
  auto fail = [this](const ApiError& e) {
    setBusy(false);
    save_->setBusy(false);
    error_->setText(gitErrorText(e));
    error_->show();
  };
  if (!repo_) {
    api_->createGitRepository(t(name_), provider, t(url_), t(username_), token, t(branch_))
        .then(this, [this, fail](ApiResult<GitRepositoryCreated> r) {
          if (!r) return fail(r.error());
          setBusy(false);
          // Has to be stored before answer(), because the screen reads created() in the callback
          // that the answer sets off.
          created_ = r->webhook;
          answer(true);
        });
    return;
  }
  // An empty token keeps the stored one.
  std::optional<std::string> keep = token.empty() ? std::nullopt : std::optional(token);
  // The updated repository in the reply is not kept, since the screen reloads its list. created_
  // stays unset here, so no webhook dialog follows an edit.
  api_->updateGitRepository(repo_->id, t(name_), provider, t(url_), t(username_), keep, t(branch_))
      .then(this, [this, fail](ApiResult<GitRepository> r) {
        if (!r) return fail(r.error());
        setBusy(false);
        answer(true);
      });
}

// ---- ImportFromGitDialog

std::string ImportFromGitDialog::proposeName(const std::string& path, const std::string& repoName) {
  // Splits the path at its slashes and proposes the directory that holds the file.
  // "deploy/shop/compose.yaml" gives deploy, shop and compose.yaml, so the name is "shop".
  // "compose.yaml" has a single part and falls back to the repository's name.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts.size() >= 2 ? parts[parts.size() - 2] : repoName;
}

// The title is built before repo is moved from, and ref_ starts from repo_ and not from the
// emptied parameter. That needs repo_ to be declared before ref_ in the class.
ImportFromGitDialog::ImportFromGitDialog(ApiClient* api, GitRepository repo, QWidget* parent)
    : BusyDialog(parent, "Import from " + qs(repo.name)),
      api_(api),
      repo_(std::move(repo)),
      ref_(repo_.defaultBranch) {
  setPreferredWidth(620);
  auto* inner = new QWidget();
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  refsProgress_ = thinBar(inner);
  col->addWidget(refsProgress_);
  refsError_ = new QLabel(inner);
  refsError_->setStyleSheet("color: " + tone(kFailedColor) + ";");
  refsError_->setWordWrap(true);
  refsError_->hide();
  col->addWidget(refsError_);
  refsRow_ = new QWidget(inner);
  auto* rc = new QVBoxLayout(refsRow_);
  rc->setContentsMargins(0, 0, 0, 0);
  rc->setSpacing(4);
  auto* rl = new QLabel("Branch or tag", refsRow_);
  rl->setProperty("role", "fieldLabel");
  refsBox_ = new QComboBox(refsRow_);
  rc->addWidget(rl);
  rc->addWidget(refsBox_);
  refsRow_->hide();
  col->addWidget(refsRow_);
  // activated fires only when the user picks an entry, so renderRefs() can fill the box and set
  // its index without touching the preview.
  connect(refsBox_, &QComboBox::activated, this, [this](int i) {
    if (i < 0) return;
    ref_ = refsBox_->itemData(i).toString().toStdString();
    // A preview belongs to one ref and one path. Changing either drops it, which also disables
    // Import until the file has been previewed again.
    preview_.reset();
    renderPreview();
  });

  auto* pathRow = new QHBoxLayout();
  auto* pc = new QVBoxLayout();
  pc->setSpacing(4);
  path_ = labelled("Path to the Compose file", pc, inner);
  path_->setPlaceholderText("deploy/compose.yaml");
  path_->setText("compose.yaml");
  pathRow->addLayout(pc, 1);
  previewButton_ = new QPushButton("Preview", inner);
  previewButton_->setProperty("variant", "tonal");
  // Aligned to the bottom so that the button sits beside the edit and not beside the caption above
  // it.
  pathRow->addWidget(previewButton_, 0, Qt::AlignBottom);
  col->addLayout(pathRow);
  connect(previewButton_, &QPushButton::clicked, this, [this] { loadPreview(); });
  // textEdited reports typing but not setText(), so only the user's own changes drop the preview.
  connect(path_, &QLineEdit::textEdited, this, [this] {
    preview_.reset();
    renderPreview();
  });

  previewPane_ = new QWidget(inner);
  auto* pv = new QVBoxLayout(previewPane_);
  pv->setContentsMargins(0, 4, 0, 0);
  pv->setSpacing(6);
  summary_ = new QLabel(previewPane_);
  summary_->setWordWrap(true);
  pv->addWidget(summary_);
  messagesCol_ = new QVBoxLayout();
  messagesCol_->setSpacing(2);
  pv->addLayout(messagesCol_);
  content_ = monoTextBox({}, previewPane_);
  content_->setFixedHeight(220);
  content_->setStyleSheet(QString("QPlainTextEdit { border: 1px solid %1; border-radius: 6px; }")
                              .arg(cssColor(AppTheme::scheme().outlineVariant)));
  pv->addWidget(content_);
  auto* nc = new QVBoxLayout();
  nc->setSpacing(4);
  name_ = labelled("Name for the imported Compose file", nc, previewPane_);
  pv->addLayout(nc);
  // textChanged also fires for setText(), so the name filled in by loadPreview() updates the
  // Import button as well.
  connect(name_, &QLineEdit::textChanged, this, [this] { syncImport(); });
  previewPane_->hide();
  col->addWidget(previewPane_);

  busyBar_ = thinBar(inner);
  busyBar_->hide();
  col->addWidget(busyBar_);
  error_ = new QLabel(inner);
  error_->setStyleSheet("color: " + tone(kFailedColor) + ";");
  error_->setWordWrap(true);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  error_->hide();
  col->addWidget(error_);
  col->addStretch(1);
  content()->addWidget(inner);
  auto* cancel = addButton("Cancel", "text");
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  import_ = new BusyButton("Import", 16, this);
  addButton(import_);
  connect(import_, &QPushButton::clicked, this, [this] { import(); });
  syncImport();

  // Loading the refs does not make the dialog busy. A preview of the default branch is possible
  // meanwhile, and also when the list fails to load.
  api_->listGitRefs(repo_.id).then(this, [this](ApiResult<GitRefs> r) {
    refs_ = std::move(r);
    renderRefs();
  });
}

void ImportFromGitDialog::renderRefs() {
  refsProgress_->hide();
  // refs_ is an optional around a result: the outer part was filled just before this call, and the
  // inner one tells whether the request succeeded. On failure the picker stays hidden and ref_
  // keeps the default branch.
  if (!*refs_) {
    refsError_->setText("Couldn't list branches: " + qs(refs_->error().toString()));
    refsError_->show();
    return;
  }
  const GitRefs& refs = **refs_;
  std::vector<std::string> names;
  refsBox_->clear();
  // The suffix tells branches from tags on screen; the item data holds the bare name, which is
  // what goes into ref_.
  for (const auto& b : refs.branches) {
    refsBox_->addItem(qs(b.name) + "  (branch)", qs(b.name));
    names.push_back(b.name);
  }
  for (const auto& t : refs.tags) {
    refsBox_->addItem(qs(t.name) + "  (tag)", qs(t.name));
    names.push_back(t.name);
  }
  // If the default branch is not listed, the first name replaces it: with a default of "main" and
  // the branches "dev" and "release", ref_ becomes "dev". Tags are used only when there are no
  // branches. An empty repository leaves ref_ as it was.
  if (std::ranges::find(names, ref_) == names.end() && !names.empty()) ref_ = names.front();
  // findData() returns the first match, so a name that is both a branch and a tag selects the
  // branch, which was added first.
  refsBox_->setCurrentIndex(refsBox_->findData(qs(ref_)));
  refsRow_->show();
}

void ImportFromGitDialog::setBusyState(bool b) {
  // Comes first because syncImport(), called at the end, reads busy().
  setBusy(b);
  busyBar_->setVisible(b);
  previewButton_->setEnabled(!b);
  syncImport();
}

// Import needs an idle dialog, a preview that parsed as valid and a name that is more than spaces.
// This must run after a change to any of these three.
void ImportFromGitDialog::syncImport() {
  bool ok = !busy() && preview_ && preview_->parse.valid &&
            !trimText(name_->text().toStdString()).empty();
  import_->setEnabled(ok);
}

// Brings the pane in line with preview_, hiding it when there is none. Callers change preview_
// first and then call this, which also updates the Import button.
void ImportFromGitDialog::renderPreview() {
  previewPane_->setVisible(preview_.has_value());
  // takeAt() hands over the layout item but not its widget, so both are released separately. It
  // returns null once the layout is empty, which ends the loop.
  while (QLayoutItem* it = messagesCol_->takeAt(0)) {
    if (it->widget()) it->widget()->deleteLater();
    delete it;
  }
  if (preview_) {
    const auto& p = preview_->parse;
    QString dot = QString(" ") + QChar(0x2022) + " ";
    // For a valid file with the services web and db, the line ends in "valid Compose file •
    // services: web, db". The services part is left out when none were found.
    QString s = "Commit " + qs(shortCommit(preview_->commit)) + dot +
                (p.valid ? "valid Compose file" : "invalid");
    if (!p.serviceNames.empty()) {
      QStringList n;
      for (const auto& x : p.serviceNames) n << qs(x);
      s += dot + "services: " + n.join(", ");
    }
    summary_->setText(s);
    summary_->setStyleSheet("color: " + tone(p.valid ? kHealthyColor : kFailedColor) + ";");
    auto add = [this](const std::string& text, uint32_t color) {
      // Created without a parent; adding it to messagesCol_ makes it a child of the preview pane.
      auto* l = new QLabel(QString::fromUtf8("• ") + qs(text));
      l->setWordWrap(true);
      l->setStyleSheet("color: " + tone(color) + ";");
      messagesCol_->addWidget(l);
    };
    for (const auto& e : p.errors) add(e, kFailedColor);
    for (const auto& w : p.warnings) add(w, kWarningColor);
    content_->setPlainText(qs(preview_->content));
  }
  syncImport();
}

void ImportFromGitDialog::loadPreview() {
  if (busy()) return;
  setBusyState(true);
  error_->hide();
  // Dropped before the request, so a failed load leaves the pane hidden instead of showing the
  // previous file beside the error.
  preview_.reset();
  renderPreview();
  std::string path = trimText(path_->text().toStdString());
  // The path is captured so that the proposed name comes from the file that was requested and not
  // from whatever the field holds when the reply arrives.
  api_->previewGitFile(repo_.id, path, ref_).then(this, [this, path](ApiResult<GitFilePreview> r) {
    if (!r) {
      error_->setText(gitErrorText(r.error()));
      error_->show();
    } else {
      preview_ = std::move(*r);
      // Fills the name only when it is blank. A typed name survives further previews, and so does
      // an earlier proposal.
      if (trimText(name_->text().toStdString()).empty())
        name_->setText(qs(proposeName(path, repo_.name)));
    }
    setBusyState(false);
    renderPreview();
  });
}

void ImportFromGitDialog::import() {
  // Import is enabled only under the conditions in syncImport(), so this check covers them here as
  // well.
  if (busy() || !import_->isEnabled()) return;
  setBusyState(true);
  import_->setBusy(true);
  error_->hide();
  // Sends the name, path and ref, not the previewed text.
  api_->importGitComposeFile(repo_.id, trimText(name_->text().toStdString()),
                             trimText(path_->text().toStdString()), ref_)
      .then(this, [this](ApiResult<ComposeFile> r) {
        import_->setBusy(false);
        setBusyState(false);
        if (!r) {
          error_->setText(gitErrorText(r.error()));
          error_->show();
          return;
        }
        // Stored before answer(), because importFrom() looks at imported() to decide whether
        // anything happened.
        imported_ = std::move(*r);
        answer(true);
      });
}

// ---- GitRepositoriesScreen

GitRepositoriesScreen::GitRepositoriesScreen(ApiClient* api, bool isAdmin,
                                             std::function<void()> onComposeFilesChanged,
                                             QWidget* parent)
    : QWidget(parent), api_(api), isAdmin_(isAdmin), onChanged_(std::move(onComposeFilesChanged)) {
  col_ = new QVBoxLayout(this);
  col_->setContentsMargins(0, 0, 0, 0);
  // Only admins get the add button; elsewhere fab_ is checked before use.
  if (isAdmin_) {
    fab_ = floatingButton(Icon::add, "Add repository", this);
    connect(fab_, &QToolButton::clicked, this, [this] { addOrEdit(std::nullopt); });
  }
  refresh();
}

void GitRepositoriesScreen::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The button floats over the page outside the layout, so it has to be positioned again after
  // each resize.
  if (fab_) placeExtendedFab(this, fab_);
}

void GitRepositoriesScreen::refresh() {
  // Without data render() shows the progress page, so a refresh replaces the list until both
  // replies are in.
  data_.reset();
  render();
  // Both at once; the first failure is the load's.
  struct Join {
    // The outer optional tells whether the reply has arrived, the inner result whether it
    // succeeded.
    std::optional<ApiResult<std::vector<GitRepository>>> repos;
    std::optional<ApiResult<std::vector<ComposeFile>>> files;
  };
  // Shared by both reply callbacks, which run after this function has returned.
  auto join = std::make_shared<Join>();
  Pending<Loaded> both;
  // Runs after each reply and does nothing until the second one is in, whichever order they arrive
  // in. If both requests failed, the error of the repository list is the one reported.
  auto finish = [join, both] {
    if (!join->repos || !join->files) return;
    if (!*join->repos)
      both.resolve(std::unexpected(join->repos->error()));
    else if (!*join->files)
      both.resolve(std::unexpected(join->files->error()));
    else
      both.resolve(Loaded{std::move(**join->repos), std::move(**join->files)});
  };
  // The receiver is attached before either request goes out, so it is in place whenever the
  // replies come.
  loads_.start(this, both, [this](ApiResult<Loaded> r) {
    data_ = std::move(r);
    render();
  });
  api_->listGitRepositories().then(this, [join, finish](ApiResult<std::vector<GitRepository>> r) {
    join->repos = std::move(r);
    finish();
  });
  api_->listComposeFiles().then(this, [join, finish](ApiResult<std::vector<ComposeFile>> r) {
    join->files = std::move(r);
    finish();
  });
}

// Makes two lines: provider and URL, then for example "Default branch main • credentials
// configured".
QString GitRepositoriesScreen::cardSubtitle(const GitRepository& r) {
  QString dot = QString(" ") + QChar(0x2022) + " ";
  return qs(r.providerLabel()) + dot + qs(r.url) + "\nDefault branch " + qs(r.defaultBranch) +
         (r.hasToken ? dot + "credentials configured" : dot + "public (no credentials)");
}

// A path deploy/compose.yaml on main at commit 0123456789 gives "deploy/compose.yaml @ main •
// 0123456". Commits of seven characters or fewer are shown whole, and the sync time follows only
// if there is one.
QString GitRepositoriesScreen::fileSubtitle(const ComposeFile& f) {
  QString dot = QString(" ") + QChar(0x2022) + " ";
  QString s = (f.gitPath.empty() ? QString("Generated from Dockerfile") : qs(f.gitPath)) + " @ " +
              qs(f.gitRef) + dot +
              qs(f.gitCommit.size() > 7 ? f.gitCommit.substr(0, 7) : f.gitCommit);
  if (f.gitSyncedAt) s += dot + "synced " + qs(formatTimestamp(*f.gitSyncedAt));
  return s;
}

// Finds a card through the properties that render() sets on it. The result is null while the page
// shows progress, an error or the empty text, and the pointer is good only until the next
// render(). With equal names the first card found wins.
QWidget* GitRepositoriesScreen::cardFor(const QString& name) const {
  if (!content_) return nullptr;
  for (QWidget* w : content_->findChildren<QWidget*>())
    if (w->property("repoCard").toBool() && w->property("name").toString() == name) return w;
  return nullptr;
}

void GitRepositoriesScreen::render() {
  // The old page may contain the very button whose click led here, as with sync(). It has to
  // survive until that click returns, because sync() goes on reading its file argument from the
  // button's lambda after calling render().
  retireWidget(content_);
  // Four pages are possible: still loading, failed, loaded but empty, and the list of cards.
  if (!data_) {
    content_ = progressPage(this);
  } else if (!*data_) {
    auto* l = new QLabel("Failed to load repositories: " + qs(data_->error().toString()), this);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    content_ = l;
  } else if ((*data_)->first.empty()) {
    auto* l =
        new QLabel(isAdmin_ ? "No Git repositories yet.\nAdd one to import Compose files from "
                              "GitHub, GitLab, Azure DevOps, or Bitbucket."
                            : "No Git repositories yet. Ask an admin to add one.",
                   this);
    l->setAlignment(Qt::AlignCenter);
    // Wrapped: one line of it would keep the page wider than a narrow window.
    l->setWordWrap(true);
    l->setProperty("role", "muted");
    content_ = l;
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget();
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(16, 8, 16, 96);
    col->setSpacing(12);
    if (syncing_) col->addWidget(thinBar(list));
    for (const GitRepository& repo : (*data_)->first) {
      QFrame* card = makeCard(list);
      card->setProperty("repoCard", true);  // the theme styles cards by their object name
      card->setProperty("name", qs(repo.name));
      auto* cc = new QVBoxLayout(card);
      cc->setContentsMargins(16, 12, 8, 12);
      cc->setSpacing(6);
      auto* textsBox = new QWidget(card);
      auto* texts = new QVBoxLayout(textsBox);
      texts->setContentsMargins(0, 0, 0, 0);
      texts->setSpacing(2);
      auto* title = new QLabel(qs(repo.name), textsBox);
      title->setFont(AppText::titleMedium());
      auto* sub = new QLabel(cardSubtitle(repo), textsBox);
      sub->setObjectName("repoSubtitle");
      sub->setProperty("role", "muted");
      sub->setWordWrap(true);
      texts->addWidget(title);
      texts->addWidget(sub);
      // Both stay null without admin rights, which RepositoryHeader accepts.
      QWidget* actions = nullptr;
      QToolButton* more = nullptr;
      if (isAdmin_) {
        actions = new QWidget(card);
        auto* ah = new QHBoxLayout(actions);
        ah->setContentsMargins(0, 0, 0, 0);
        ah->setSpacing(4);
        auto* imp = new QPushButton("Import Compose file", actions);
        imp->setObjectName("importButton");
        imp->setProperty("variant", "text");
        // The lambdas hold a copy of the repository, since the loop's reference points into data_,
        // which refresh() clears.
        connect(imp, &QPushButton::clicked, this, [this, repo] { importFrom(repo); });
        ah->addWidget(imp);
        auto* dep = new QPushButton("Deploy from repository", actions);
        dep->setObjectName("deployFromRepository");
        dep->setProperty("variant", "text");
        connect(dep, &QPushButton::clicked, this, [this, repo] { deployFromRepository(repo); });
        ah->addWidget(dep);
        more = iconButton(Icon::moreVert, "More", card);
        more->setObjectName("repoMenu");
        more->setPopupMode(QToolButton::InstantPopup);
        // QToolButton::setMenu() does not take ownership, so the button is made the menu's parent
        // to have both deleted together.
        auto* menu = new QMenu(more);
        connect(menu->addAction("Webhook setup"), &QAction::triggered, this,
                [this, repo] { showWebhook(repo); });
        connect(menu->addAction("Edit"), &QAction::triggered, this,
                [this, repo] { addOrEdit(repo); });
        menu->addSeparator();
        connect(menu->addAction("Remove"), &QAction::triggered, this,
                [this, repo] { remove(repo); });
        more->setMenu(menu);
      }
      cc->addWidget(new RepositoryHeader(textsBox, actions, more, card));
      int count = 0;
      for (const ComposeFile& f : (*data_)->second) {
        // The file list is not limited to one repository. Files whose repository id matches no
        // card are not shown on this page.
        if (f.gitRepositoryId != repo.id) continue;
        ++count;
        auto* line = new QWidget(card);
        line->setObjectName("repoFile");
        line->setProperty("name", qs(f.name));
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        auto* ft = new QVBoxLayout();
        ft->setSpacing(0);
        auto* fn = new QLabel(qs(f.name), line);
        auto* fs = new QLabel(fileSubtitle(f), line);
        fs->setProperty("role", "muted");
        fs->setFont(AppText::bodySmall());
        // Path, ref, commit and sync time wrap on a narrow card; the sync
        // button keeps its place at the right.
        fs->setWordWrap(true);
        ft->addWidget(fn);
        ft->addWidget(fs);
        h->addLayout(ft, 1);
        auto* sync = iconButton(Icon::sync, "Sync from Git", line);
        sync->setObjectName("syncButton");
        // One running sync disables the buttons of all files, not just the one concerned; sync()
        // tests the same two conditions again.
        sync->setEnabled(isAdmin_ && !syncing_);
        // this-> is needed because the local button named sync hides the method of the same name.
        connect(sync, &QToolButton::clicked, this, [this, f] { this->sync(f); });
        h->addWidget(sync);
        cc->addWidget(line);
      }
      if (count == 0) {
        auto* none = new QLabel("No Compose files imported from this repository yet.", card);
        none->setFont(AppText::bodySmall());
        none->setProperty("role", "muted");
        cc->addWidget(none);
      }
      col->addWidget(card);
    }
    col->addStretch(1);
    scroll->setWidget(list);
    content_ = scroll;
  }
  addShown(col_, content_, 1);
  // The new page was created after the button and would cover it, so the button is raised and
  // positioned again after each render.
  if (fab_) {
    fab_->raise();
    placeExtendedFab(this, fab_);
  }
}

void GitRepositoriesScreen::addOrEdit(std::optional<GitRepository> repo) {
  // The dialog belongs to the window and not to this screen, so the screen may be gone when the
  // answer comes.
  QPointer<GitRepositoriesScreen> self(this);
  auto* d = new RepositoryDialog(api_, std::move(repo), window());
  openDialog(d, [self, d](std::optional<bool> saved) {
    // Covers both a false answer and no answer at all; only true means the server accepted the
    // change.
    if (!self || saved != true) return;
    // Set only after a create. The new webhook is shown first, and the list reloads once that
    // dialog closes, whatever its answer.
    if (auto hook = d->created()) {
      openDialog(new WebhookDialog(*hook, false, self->window()), [self](std::optional<bool>) {
        if (self) self->refresh();
      });
      return;
    }
    self->refresh();
  });
}

void GitRepositoriesScreen::remove(const GitRepository& repo) {
  QPointer<GitRepositoriesScreen> self(this);
  // Copied because repo may belong to a menu that a render() removes while the question is still
  // open.
  std::string id = repo.id;
  openDialog(confirmDialog(window(), "Remove " + qs(repo.name) + "?",
                           "Linked Compose files keep their current content but stop syncing.",
                           "Remove", true),
             [self, id](std::optional<bool> yes) {
               if (!self || yes != true) return;
               self->api_->deleteGitRepository(id).then(
                   self, [s = self.data()](ApiResult<Nothing> r) {
                     if (!r) {
                       showSnackBar(s, "Failed to remove: " + gitErrorText(r.error()));
                       return;
                     }
                     s->refresh();
                     // An empty callback would throw when called, hence the test. The owner is
                     // told because removing a repository also affects the Compose files linked to
                     // it.
                     if (s->onChanged_) s->onChanged_();
                   });
             });
}

void GitRepositoriesScreen::showWebhook(const GitRepository& repo) {
  QPointer<GitRepositoriesScreen> self(this);
  std::string id = repo.id;
  // Used for both loading and rotating. It tests self because the second request starts from a
  // dialog callback.
  auto fail = [self](const ApiError& e) {
    if (self) showSnackBar(self, "Failed to load webhook: " + gitErrorText(e));
  };
  api_->getGitWebhook(id).then(this, [this, self, id, fail](ApiResult<GitWebhookInfo> r) {
    if (!r) return fail(r.error());
    // "Rotate secret" is the question itself: the rotation follows at once.
    openDialog(new WebhookDialog(*r, true, window()), [self, id, fail](std::optional<bool> rotate) {
      if (!self || rotate != true) return;
      self->api_->rotateGitWebhookSecret(id).then(
          self, [s = self.data(), fail](ApiResult<GitWebhookInfo> n) {
            if (!n) return fail(n.error());
            // The new secret is shown without another offer to rotate, so the chain ends here and
            // the empty callback has nothing to handle.
            openDialog(new WebhookDialog(*n, false, s->window()), {});
          });
    });
  });
}

void GitRepositoriesScreen::importFrom(const GitRepository& repo) {
  QPointer<GitRepositoriesScreen> self(this);
  auto* d = new ImportFromGitDialog(api_, repo, window());
  openDialog(d, [self, d](std::optional<bool>) {
    // The answer itself is ignored: imported() is set only after a successful import and so
    // settles the matter.
    if (!self || !d->imported()) return;
    const ComposeFile& f = *d->imported();
    showSnackBar(self, "Imported " + qs(f.name) + " from " + qs(f.gitRef) + " @ " +
                           qs(shortCommit(f.gitCommit)) + ".");
    self->refresh();
    if (self->onChanged_) self->onChanged_();
  });
}

void GitRepositoriesScreen::deployFromRepository(const GitRepository& repo) {
  const auto& opener = navigation().deployFromRepository;
  // The opener is supplied through navigation(); while none is set, the button does nothing.
  if (!opener) return;
  QPointer<GitRepositoriesScreen> self(this);
  opener(window(), api_, repo, [self](std::optional<std::string> deploymentId) {
    // No id means that no deployment was created, so there is nothing to announce or reload.
    if (!self || !deploymentId) return;
    showSnackBar(self,
                 "Deployment " + qs(*deploymentId) + " created. Build progress is in its logs.");
    self->refresh();
    if (self->onChanged_) self->onChanged_();
  });
}

void GitRepositoriesScreen::sync(const ComposeFile& file) {
  // syncing_ covers the whole screen, so only one file syncs at a time.
  if (syncing_ || !isAdmin_) return;
  syncing_ = true;
  // Rendering with the flag set shows the thin bar above the cards and disables the sync buttons.
  render();
  // Copied for the messages, since the file reference is not valid by the time the reply arrives.
  QString name = qs(file.name);
  api_->syncComposeFile(file.id).then(this, [this, name](ApiResult<ComposeSyncResult> r) {
    // Cleared before either branch draws the page, so that the sync buttons come back enabled.
    syncing_ = false;
    if (!r) {
      showSnackBar(this, "Sync failed: " + gitErrorText(r.error()));
      // data_ is untouched after a failure, so drawing it again is enough and no reload is needed.
      render();
      return;
    }
    if (r->changed)
      showSnackBar(this, name + " updated to " + qs(shortCommit(r->commit)) + " (now v" +
                             QString::number(r->file.version) + ").");
    else
      showSnackBar(this,
                   name + " is already at the latest commit (" + qs(shortCommit(r->commit)) + ").");
    // Runs after each successful reply, even when the commit had not changed, and the owner is
    // then told as well.
    refresh();
    if (onChanged_) onChanged_();
  });
}

}  // namespace vl::app
