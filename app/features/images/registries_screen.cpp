/*
 * Shows the configured private registries and lets the user add or remove them. The screen keeps
 * the latest load in registries_, and render() replaces the whole page from it: progress, error,
 * empty text or rows. Adding and removing both go through a dialog, then an API call, and on
 * success a reload() that fetches the list again instead of editing it locally. Failures of those
 * calls appear in a snack bar and leave the list as it was.
 */
#include "app/core/qstring_text.h"
#include "app/features/images/registries_screen.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>

#include "app/widgets/theme.h"

namespace vl::app {

namespace {
}  // namespace

// ---- dialog

AddRegistryDialog::AddRegistryDialog(QWidget* parent) : AppDialog(parent, "Add registry") {
  setMinimumWidth(400);
  name_ = new FormField("Name", false, this);
  url_ = new FormField("URL", false, this);
  url_->edit()->setPlaceholderText("registry.example.com");
  username_ = new FormField("Username", false, this);
  password_ = new FormField("Password", true, this);
  for (auto* f : {name_, url_, username_, password_}) content()->addWidget(f);
  auto* cancel = addButton("Cancel", "text");
  add_ = addButton("Add", "filled");
  // Both buttons only answer the dialog; the fields are read and checked by the screen that opened
  // it.
  connect(cancel, &QPushButton::clicked, this, [this] { answer(false); });
  connect(add_, &QPushButton::clicked, this, [this] { answer(true); });
}

AddRegistryDialog::~AddRegistryDialog() {
  // The typed password goes with the dialog.
  password_->edit()->clear();
}

// ---- screen

RegistriesScreen::RegistriesScreen(ApiClient* api, QWidget* parent) : QWidget(parent), api_(api) {
  setObjectName("registriesScreen");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  fab_ = extendedFab(this, Icon::add, "Add registry");
  connect(fab_, &QPushButton::clicked, this, [this] { openAdd(); });
  // Loading starts after the button exists, because reload() renders at once and render() raises
  // fab_.
  reload();
}

// The button is not added to the column here, so its place has to be worked out again whenever the
// screen changes size.
void RegistriesScreen::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placeExtendedFab(this, fab_);
}

void RegistriesScreen::reload() {
  // An unset registries_ means loading, so the render() that follows swaps the old rows for the
  // progress page until the answer arrives.
  registries_.reset();
  render();
  loads_.start(this, api_->listRegistries(), [this](ApiResult<std::vector<Registry>> r) {
    registries_ = std::move(r);
    render();
  });
}

// Returns null when the id is unknown and also while the progress, error or empty page is shown,
// since those have no rows. A row found here lasts only until the next render().
QWidget* RegistriesScreen::rowFor(const std::string& id) const {
  if (!content_) return nullptr;
  for (QWidget* w : content_->findChildren<QWidget*>("registryRow"))
    if (w->property("registryId").toString() == qs(id)) return w;
  return nullptr;
}

void RegistriesScreen::render() {
  retireWidget(content_);
  const ColorScheme& s = AppTheme::scheme();
  auto centred = [this](const QString& text) {
    auto* l = new QLabel(text, this);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    return l;
  };
  // Two layers are unwrapped in turn: the optional is unset during a load, and the result inside
  // it holds either an error or the list. The tests must keep this order, as each one makes the
  // next dereference valid.
  if (!registries_) {
    content_ = progressPage(this);
  } else if (!*registries_) {
    content_ = centred("Failed to load registries: " + qs(registries_->error().toString()));
  } else if ((*registries_)->empty()) {
    content_ = centred("No private registries configured.");
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget();
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(0, 8, 0, 88);
    col->setSpacing(0);
    for (const Registry& g : **registries_) {
      auto* row = new QWidget(list);
      row->setObjectName("registryRow");
      row->setProperty("registryId", qs(g.id));
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(16, 8, 8, 8);
      h->setSpacing(16);
      auto* icon = new QLabel(row);
      icon->setPixmap(iconPixmap(Icon::storage, s.onSurfaceVariant, 24));
      h->addWidget(icon);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(2);
      auto* t = new QLabel(qs(g.name), row);
      t->setFont(AppText::titleSmall());
      QString second = qs(g.url);
      // With a username the second line reads "registry.example.com (user1)"; without one it is
      // the URL alone.
      if (!g.username.empty()) second += " (" + qs(g.username) + ")";
      auto* sub = new QLabel(second, row);
      sub->setObjectName("registrySubtitle");
      sub->setProperty("role", "muted");
      texts->addWidget(t);
      texts->addWidget(sub);
      h->addLayout(texts, 1);
      auto* del = new QToolButton(row);
      del->setObjectName("deleteRegistry");
      del->setIcon(makeIcon(Icon::trash, s.onSurfaceVariant, 20));
      del->setToolTip("Remove");
      // The registry is captured by value because reload() discards the list that g refers to.
      connect(del, &QToolButton::clicked, this, [this, g] { remove(g); });
      h->addWidget(del);
      col->addWidget(row);
    }
    // The stretch takes up the spare height, so a short list stays at the top.
    col->addStretch(1);
    scroll->setWidget(list);
    content_ = scroll;
  }
  addShown(static_cast<QBoxLayout*>(layout()), content_);
  // New content is stacked above older siblings, so the button has to be raised again after each
  // rebuild.
  fab_->raise();
}

void RegistriesScreen::openAdd() {
  auto* dialog = new AddRegistryDialog(window());
  QPointer<RegistriesScreen> self(this);
  QPointer<AddRegistryDialog> d(dialog);
  // The answer comes before the dialog is deleted: read the fields then.
  openDialog(dialog, [self, d](std::optional<bool> yes) {
    // Both a refusal and closing without an answer stop here: false and nullopt each differ from
    // true.
    if (!self || !d || yes != true) return;
    self->add(d->name()->text(), d->url()->text(), d->username()->text(), d->password()->text());
  });
}

// A name or URL that is blank after trimming sends no request. The username is trimmed too, but
// the password goes out exactly as typed, since spaces may belong to it.
void RegistriesScreen::add(const QString& name, const QString& url, const QString& username,
                           const QString& password) {
  QString n = name.trimmed(), u = url.trimmed();
  if (n.isEmpty() || u.isEmpty()) return;
  // The password goes second here, ahead of the URL, unlike in this method's own parameter list.
  // All four are strings, so a swapped pair would still compile.
  api_->createRegistry(n.toStdString(), password.toStdString(), u.toStdString(),
                       username.trimmed().toStdString())
      .then(this, [this](ApiResult<Nothing> r) {
        if (!r)
          showSnackBar(this, "Failed to add registry: " + qs(r.error().toString()));
        else
          reload();
      });
}

void RegistriesScreen::remove(const Registry& registry) {
  auto* confirm = confirmDialog(window(), "Remove " + qs(registry.name) + "?",
                                "Pulls and searches configured against this registry will stop "
                                "working.",
                                "Remove", true);
  QPointer<RegistriesScreen> self(this);
  // The answer comes after this method has returned, so the handler keeps its own copy of the id
  // and does not rely on the reference.
  std::string id = registry.id;
  openDialog(confirm, [self, id](std::optional<bool> yes) {
    if (!self || yes != true) return;
    self->api_->deleteRegistry(id).then(self, [s = self.data()](ApiResult<Nothing> r) {
      if (!r)
        showSnackBar(s, "Failed to remove registry: " + qs(r.error().toString()));
      else
        s->reload();
    });
  });
}

}  // namespace vl::app
