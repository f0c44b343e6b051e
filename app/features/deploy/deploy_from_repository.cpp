/*
 * Shows the form that deploys a Dockerfile out of a Git repository and runs the requests behind
 * it. The constructor puts up a progress page and asks for refs and servers together; once both
 * have answered, showForm swaps in the fields, or an error label takes their place. deploy()
 * checks the input, then previews the Dockerfile, generates a Compose file and creates the
 * deployment, each request going out only after the one before succeeded. setDeploying marks the
 * start and end of that chain, and fail() ends it with the form still filled for another try.
 */
#include "app/features/deploy/deploy_from_repository.h"

#include <QIntValidator>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>

#include "app/core/compose_logic.h"
#include "app/core/deploy_flow_logic.h"
#include "app/core/status_format.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

QLabel* fieldLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setProperty("role", "fieldLabel");
  return l;
}

}  // namespace

DeployFromRepositoryDialog::DeployFromRepositoryDialog(ApiClient* api, GitRepository repo,
                                                       QWidget* parent)
    : BusyDialog(parent, "Deploy from " + qs(repo.name)), api_(api), repo_(std::move(repo)) {
  setObjectName("deployFromRepositoryDialog");
  setPreferredWidth(520);
  auto* holder = new QWidget(this);
  body_ = new QVBoxLayout(holder);
  body_->setContentsMargins(0, 0, 0, 0);
  progress_ = progressPage(holder);
  progress_->setMinimumHeight(120);
  body_->addWidget(progress_);
  content()->addWidget(holder);
  cancel_ = addButton("Cancel", "text");
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (!busy()) answer(false);
  });
  deploy_ = addButton("Deploy", "filled");
  deploy_->setObjectName("repositoryDeploy");
  // Stays off until showForm, as the fields that deploy() reads do not exist before then.
  deploy_->setEnabled(false);
  connect(deploy_, &QPushButton::clicked, this, [this] { deploy(); });

  // Both at once; the first failure replaces the form.
  struct Join {
    std::optional<ApiResult<GitRefs>> refs;
    std::optional<ApiResult<std::vector<Server>>> servers;
  };
  // Shared by both reply handlers, which can run in either order. An empty optional means "not
  // answered yet", which is different from an answer that holds an error.
  auto join = std::make_shared<Join>();
  auto finish = [this, join] {
    // Runs once per reply: the first to arrive stops here, the second goes on, so the form is
    // built once.
    if (!join->refs || !join->servers) return;
    retireWidget(progress_);
    progress_ = nullptr;
    // When both requests failed, the refs' error is the one shown. After a failure form_ stays
    // null, so loaded() is false and deploy() does nothing.
    const ApiError* e = !*join->refs      ? &join->refs->error()
                        : !*join->servers ? &join->servers->error()
                                          : nullptr;
    if (e) {
      loadError_ = new QLabel("Could not load branches and servers: " + qs(e->toString()), this);
      loadError_->setWordWrap(true);
      addShown(body_, loadError_);
      return;
    }
    // The first star opens the optional, the second the result; both are known to hold a value
    // here.
    showForm(**join->refs, **join->servers);
  };
  api_->listGitRefs(repo_.id).then(this, [join, finish](ApiResult<GitRefs> r) {
    join->refs = std::move(r);
    finish();
  });
  api_->listServers().then(this, [join, finish](ApiResult<std::vector<Server>> r) {
    join->servers = std::move(r);
    finish();
  });
}

void DeployFromRepositoryDialog::showForm(const GitRefs& refs, const std::vector<Server>& servers) {
  form_ = new QWidget();
  auto* col = new QVBoxLayout(form_);
  col->setContentsMargins(0, 0, 8, 0);
  col->setSpacing(6);
  auto text = [&](const QString& label, const QString& initial) {
    col->addWidget(fieldLabel(label, form_));
    auto* e = new QLineEdit(initial, form_);
    col->addWidget(e);
    return e;
  };
  name_ = text("Deployment name", qs(repo_.name));
  col->addWidget(fieldLabel("Branch or tag", form_));
  refs_ = new QComboBox(form_);
  refs_->setObjectName("repositoryRef");
  refs_->setPlaceholderText("Branch or tag");
  // Branches and tags share one list. The item's data is the bare name, so the ref sent later does
  // not say which of the two it was.
  for (const auto& b : refs.branches) refs_->addItem(qs(b.name), qs(b.name));
  for (const auto& t : refs.tags) refs_->addItem(qs(t.name), qs(t.name));
  // Nothing is preselected: the placeholder shows, and deploy() treats an index below 0 as a
  // missing choice. The server box works the same way.
  refs_->setCurrentIndex(-1);
  col->addWidget(refs_);
  context_ = text("Build context in repository", ".");
  dockerfile_ = text("Dockerfile path within context", "Dockerfile");
  port_ = text("Container and host port", "8080");
  port_->setInputMethodHints(Qt::ImhDigitsOnly);
  col->addWidget(fieldLabel("Server", form_));
  servers_ = new QComboBox(form_);
  servers_->setObjectName("repositoryServer");
  servers_->setPlaceholderText("Server");
  // The label is for reading only; deploy() sends the id kept as the item's data.
  for (const auto& s : servers) servers_->addItem(qs(s.name) + " (" + qs(s.status) + ")", qs(s.id));
  servers_->setCurrentIndex(-1);
  col->addWidget(servers_);
  col->addWidget(fieldLabel("Environment variables", form_));
  env_ = new QPlainTextEdit(form_);
  env_->setPlaceholderText("KEY=value, one per line");
  env_->setFixedHeight(env_->fontMetrics().lineSpacing() * 3 + 18);
  // Tab moves on to the next field instead of typing a tab into a variable line.
  env_->setTabChangesFocus(true);
  col->addWidget(env_);
  autoDeploy_ = new QCheckBox("Deploy on Git push", form_);
  col->addWidget(autoDeploy_);
  auto* note = new QLabel("The selected server must have builds enabled.", form_);
  note->setProperty("role", "muted");
  note->setFont(AppText::bodySmall());
  col->addWidget(note);
  error_ = toneLabel(kFailedColor, form_);
  error_->setObjectName("repositoryDeployError");
  col->addWidget(error_);
  addShown(body_, form_);
  deploy_->setEnabled(true);
}

// Locks or frees the controls around the request chain. The text fields are not touched here;
// deploy() has already copied their contents, so later typing does not change the running
// deployment.
void DeployFromRepositoryDialog::setDeploying(bool on) {
  setBusy(on);
  deploy_->setText(on ? QString::fromUtf8("Deploying\u2026") : QString("Deploy"));
  deploy_->setEnabled(!on);
  cancel_->setEnabled(!on);
  refs_->setEnabled(!on);
  servers_->setEnabled(!on);
  autoDeploy_->setEnabled(!on);
}

// Ends a failed chain. createdFile is set only when the Compose file was generated but its
// deployment was refused; the message then names the file, because it remains on the server
// although the deployment failed.
void DeployFromRepositoryDialog::fail(const ApiError& e,
                                      const std::optional<std::string>& createdFile) {
  QString text = "Deployment failed: " + qs(e.toString());
  if (createdFile)
    text += ". Compose file \"" + qs(*createdFile) +
            "\" was created and can be deployed from the Compose tab.";
  setErrorText(error_, text);
  setDeploying(false);
}

void DeployFromRepositoryDialog::deploy() {
  // Public, so it can be called without the button: before the form exists or during a run it must
  // do nothing.
  if (!form_ || busy()) return;
  std::string name = trimText(name_->text().toStdString());
  std::string context = trimText(context_->text().toStdString());
  std::string dockerfile = trimText(dockerfile_->text().toStdString());
  auto port = parseDeployPort(port_->text().toStdString());
  // An unusable port counts as a missing field and gets the same message. An empty context passes,
  // since it has a meaning of its own further down.
  if (name.empty() || refs_->currentIndex() < 0 || servers_->currentIndex() < 0 || !port) {
    setErrorText(error_,
                 QString::fromUtf8(kRepositoryDeployRequired.data(),
                                   static_cast<qsizetype>(kRepositoryDeployRequired.size())));
    return;
  }
  // A line that can't be parsed shows the parser's own message. Nothing has been sent at this
  // point, so the user can correct it and press again.
  auto env = parseEnvLines(env_->toPlainText().toStdString());
  if (!env) {
    setErrorText(error_, qs(env.error()));
    return;
  }
  // Set only after the checks, so that their early returns leave the form unlocked. From here each
  // way out has to go through setDeploying(false).
  setDeploying(true);
  setErrorText(error_, std::nullopt);
  std::string ref = refs_->currentData().toString().toStdString();
  std::string serverId = servers_->currentData().toString().toStdString();
  bool autoDeploy = autoDeploy_->isChecked();
  // The generated file is given the variable names only; the values travel with the deployment
  // request.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *env) keys.push_back(k);
  // An emptied context means the repository's root, as "." does.
  std::string contextPath = context.empty() ? "." : context;
  // Acts as a check that the Dockerfile can be read at this ref; the previewed content is not
  // used. The locals are captured by copy because deploy() has returned long before the replies
  // arrive.
  api_->previewGitFile(repo_.id, dockerfileRepositoryPath(context, dockerfile), ref)
      .then(this, [=, this, env = *env](ApiResult<GitFilePreview> r) {
        if (!r) return fail(r.error(), std::nullopt);
        api_->generateGitComposeFile(repo_.id, name, ref, contextPath, dockerfile, *port, keys)
            .then(this, [=, this](ApiResult<ComposeFile> file) {
              if (!file) return fail(file.error(), std::nullopt);
              // Starts from the metadata of a skipped setup, as this form asks for no environment,
              // notes or rollback plan, and adds the two Git settings it does ask for.
              DeploymentMetadata m = skippedDeployMetadata();
              m.gitRef = ref;
              m.autoDeploy = autoDeploy;
              // Copied out because the reply holding the file is gone when the last answer comes,
              // and fail() needs the name then.
              std::string fileName = file->name;
              api_->createComposeDeployment(file->id, env, m, serverId)
                  .then(this, [this, fileName](ApiResult<DeploymentActionOutcome> o) {
                    if (!o) return fail(o.error(), fileName);
                    // Stored before answer(true), so that whoever receives the answer can already
                    // read deploymentId(). It may be empty even on success.
                    deploymentId_ = o->deploymentId;
                    setDeploying(false);
                    answer(true);
                  });
            });
      });
}

}  // namespace vl::app
