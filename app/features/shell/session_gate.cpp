#include "app/features/shell/session_gate.h"

#include <QMetaObject>
#include <QUrl>

#include "app/features/auth/login_screen.h"
#include "app/features/shell/app_shell.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"

namespace vl::app {

SessionGate::SessionGate(std::string baseUrl, std::shared_ptr<AuthStorage> storage, AppEnv env,
                         QWidget* parent)
    : QWidget(parent),
      storage_(std::move(storage)),
      env_(std::move(env)),
      api_(new ApiClient(std::move(baseUrl), this)),
      stack_(new QStackedLayout(this)) {
  // The window may get narrower than the wide layout's minimum: the shell
  // switches to its compact layout instead of holding the window wide.
  stack_->setSizeConstraint(QLayout::SetNoConstraint);
  api_->onUnauthorized = [this] { onUnauthorized(); };
  api_->onTokenRenewed = [this](const std::string& t) { onTokenRenewed(t); };
  // A sign-in the store cannot keep is forgotten at the next start: the user
  // hears it once, with the store's reason, instead of meeting the login
  // screen again without a word.
  QPointer<SessionGate> self(this);
  storage_->onWriteFailed = [self](const std::string& why) {
    if (!self || self->storageNotice_) return;
    self->storageNotice_ = notRememberedText(why);
    showSnackBar(self, *self->storageNotice_);
  };
  render();
  start();
}

QString SessionGate::notRememberedText(const std::string& why) {
  return "Your sign-in can't be remembered on this computer: the secure store (the desktop "
         "keyring) is not available (" +
         QString::fromStdString(why) + "). You will be asked to sign in again next time.";
}

SessionGate::~SessionGate() {
  storage_->onWriteFailed = nullptr;
  // The shell's screens may still hold requests; they must not call back here.
  api_->onUnauthorized = nullptr;
  api_->onTokenRenewed = nullptr;
}

bool SessionGate::localAccessPossible() const {
  QUrl url(QString::fromStdString(api_->baseUrl()));
  QString host = url.host().toLower();  // IPv6 comes without brackets
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

LoginScreen* SessionGate::loginScreen() const {
  return dynamic_cast<LoginScreen*>(content_.data());
}

AppShell* SessionGate::shell() const {
  return dynamic_cast<AppShell*>(content_.data());
}

void SessionGate::requestLocalSession(std::function<void(std::optional<std::string>)> done) {
  if (!localAccessPossible()) {
    QMetaObject::invokeMethod(
        this, [done = std::move(done)] { done(std::nullopt); }, Qt::QueuedConnection);
    return;
  }
  api_->localSession().then(this, [done = std::move(done)](ApiResult<std::string> r) {
    done(r ? std::optional<std::string>(*r) : std::nullopt);
  });
}

void SessionGate::start() {
  requestLocalSession([this](std::optional<std::string> local) {
    if (local) {
      present(local, true);
      return;
    }
    // A store that cannot be read answers no token (never a stuck progress page).
    storage_->read(this, [this](std::optional<std::string> stored) { present(stored, false); });
  });
}

void SessionGate::present(std::optional<std::string> token, bool local,
                          std::optional<QString> notice) {
  api_->token = token;
  renewal_.reset();
  if (token && local) {
    renewal_ = env_.tickers();
    renewal_->start(kRenewalPeriod, [this] {
      requestLocalSession([this](std::optional<std::string> fresh) {
        if (fresh && local_ && token_) api_->token = fresh;
      });
    });
  }
  starting_ = false;
  token_ = std::move(token);
  local_ = token_.has_value() && local;
  notice_ = std::move(notice);
  render();
}

void SessionGate::onLoggedIn(const std::string& token) {
  storage_->write(token);
  present(token, false);
}

void SessionGate::onLogout() {
  storage_->remove();
  present(std::nullopt, false);
}

void SessionGate::onTokenRenewed(const std::string& token) {
  if (!local_) storage_->write(token);
  token_ = token;
}

void SessionGate::onUnauthorized() {
  if (!token_ || recovering_) return;
  recovering_ = true;
  ++recoveries_;
  recover();
}

void SessionGate::recover() {
  std::optional<std::string> remembered = api_->token;
  requestLocalSession([this, remembered](std::optional<std::string> fresh) {
    recovering_ = false;
    if (api_->token != remembered) return;  // stale: the session changed meanwhile
    if (!fresh) {
      storage_->remove();
      present(std::nullopt, false, kSessionEnded);
      return;
    }
    present(fresh, true);
  });
}

void SessionGate::onAccessModeChanged(bool requireLogin) {
  storage_->remove();
  if (requireLogin) {
    present(std::nullopt, false, kLoginRequired);
    return;
  }
  api_->token.reset();
  renewal_.reset();
  starting_ = true;
  render();
  start();
}

void SessionGate::setContent(QWidget* w) {
  if (content_) {
    stack_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();  // its own callback may be running
  }
  content_ = w;
  stack_->addWidget(w);
  stack_->setCurrentWidget(w);
}

void SessionGate::render() {
  if (starting_) {
    if (!content_ || content_->objectName() != "gateProgress") {
      QWidget* p = progressPage(this);
      p->setObjectName("gateProgress");
      setContent(p);
    }
    return;
  }
  if (!token_) {
    LoginScreen::TokenCallback local;
    if (localAccessPossible()) local = [this](const std::string& t) { present(t, true); };
    setContent(new LoginScreen(
        api_, [this](const std::string& t) { onLoggedIn(t); }, std::move(local), notice_, this));
    return;
  }
  // The shell is keyed by the session kind: a new token of the same kind keeps it.
  if (AppShell* s = shell(); s && s->localAccess() == local_) return;
  setContent(new AppShell(
      api_, local_, [this] { onLogout(); }, [this](bool require) { onAccessModeChanged(require); },
      env_, this));
}

}  // namespace vl::app
