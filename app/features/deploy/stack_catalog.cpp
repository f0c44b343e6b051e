/*
 * Lists the ready-made stacks, collects the parameters of the chosen one and starts its deployment
 * on a fixed server. CatalogScreen loads the list once and redraws from stacks_ and category_, so
 * changing the category sends no request. A card's button opens a bottom sheet holding
 * DeployParamsSheet; its values reach the sheet's close handler through a shared holder, and only
 * that handler sends the start request. On success the screen pops with the new id, which
 * deployFromCatalog uses to open the status page.
 */
#include "app/features/deploy/stack_catalog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>

#include "app/core/deploy_flow_logic.h"
#include "app/widgets/navigation.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// A category without its own icon falls back to the box, so new ones from the server still draw.
Icon categoryIcon(const std::string& category) {
  if (category == "database") return Icon::storage;
  if (category == "ai") return Icon::sparkle;
  if (category == "web") return Icon::hub;
  return Icon::box;
}

}  // namespace

// ---- Parameters sheet

DeployParamsSheet::DeployParamsSheet(const StackSummary& stack,
                                     std::function<void(TextMap)> submitted, QWidget* parent)
    : QWidget(parent), stack_(stack), submitted_(std::move(submitted)) {
  setObjectName("deployParamsSheet");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(20, 20, 20, 20);
  col->setSpacing(10);
  auto* title = new QLabel("Deploy " + qs(stack_.name), this);
  title->setFont(AppText::titleLarge());
  col->addWidget(title);
  if (!stack_.description.empty()) {
    auto* d = new QLabel(qs(stack_.description), this);
    d->setWordWrap(true);
    d->setFont(AppText::bodySmall());
    d->setProperty("role", "muted");
    col->addWidget(d);
  }
  for (const auto& p : stack_.parameters) {
    auto* f = new FormField(qs(p.label), p.secret, this);
    f->edit()->setText(qs(p.defaultValue));
    f->setProperty("key", qs(p.key));
    // Keeps the order of the stack's parameters and ties each field to its key for field() and
    // submit().
    fields_.emplace_back(p.key, f);
    col->addWidget(f);
  }
  deploy_ = new QPushButton("Deploy", this);
  deploy_->setObjectName("sheetDeploy");
  deploy_->setProperty("variant", "filled");
  connect(deploy_, &QPushButton::clicked, this, [this] { submit(); });
  col->addWidget(deploy_);
}

// Returns null for a key the stack has no parameter for.
FormField* DeployParamsSheet::field(const std::string& key) const {
  for (const auto& [k, f] : fields_)
    if (k == key) return f;
  return nullptr;
}

void DeployParamsSheet::submit() {
  bool ok = true;
  // check() stands left of && so that it runs for each field, even after one has failed. With
  // fields "", "x", "" the result is false after the first, yet the third is still checked and can
  // show its own "Required"; with ok on the left, the checks would stop at the first.
  for (const auto& [k, f] : fields_)
    ok = f->check(f->text().isEmpty() ? std::optional<QString>("Required") : std::nullopt) && ok;
  if (!ok) return;
  TextMap values;
  for (const auto& [k, f] : fields_) values.set(k, f->text().toStdString());
  if (submitted_) submitted_(std::move(values));
}

// ---- Catalog

CatalogScreen::CatalogScreen(ApiClient* api, std::string serverId, std::string serverName,
                             QWidget* parent)
    : Page("Deploy to " + qs(serverName), parent),
      api_(api),
      serverId_(std::move(serverId)),
      serverName_(std::move(serverName)) {
  setObjectName("catalogScreen");
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->maybePop();
  });
  // Draws the progress page, as stacks_ is still empty; the reply then draws the list or the
  // error.
  render();
  api_->listStacks().then(this, [this](ApiResult<std::vector<StackSummary>> r) {
    stacks_ = std::move(r);
    render();
  });
}

void CatalogScreen::setCategory(std::optional<std::string> category) {
  category_ = std::move(category);
  render();
}

// Finds a card by the properties render() sets on it. Gives null while loading, after a failed
// load, and for a stack the current category hides.
QWidget* CatalogScreen::cardFor(const QString& stackId) const {
  if (!content_) return nullptr;
  for (QWidget* w : content_->findChildren<QWidget*>())
    if (w->property("stackCard").toBool() && w->property("stackId").toString() == stackId) return w;
  return nullptr;
}

// Also null when the open sheet holds something other than the parameters form. The cast is needed
// because the lookup takes a non-const widget; nothing is changed through it here.
DeployParamsSheet* CatalogScreen::openSheet() const {
  BottomSheet* sheet = BottomSheet::openOver(const_cast<CatalogScreen*>(this));
  return sheet ? sheet->findChild<DeployParamsSheet*>("deployParamsSheet") : nullptr;
}

// Rebuilds the whole content for one of three states: no answer yet, a failed answer, or a list.
void CatalogScreen::render() {
  retireWidget(content_);
  // The chip row lived inside the content just retired, so the pointer must not outlive it. It is
  // set again only if chips are drawn.
  chips_ = nullptr;
  if (!stacks_) {
    content_ = progressPage(this);
  } else if (!*stacks_) {
    auto* l = new QLabel("Failed to load catalog: " + qs(stacks_->error().toString()), this);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    content_ = l;
  } else {
    const ColorScheme& s = AppTheme::scheme();
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget();
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(16, 12, 16, 24);
    col->setSpacing(10);
    auto categories = catalogCategories(**stacks_);
    // With a single category the chips would filter nothing, so the row is left out and chips()
    // stays null.
    if (categories.size() >= 2) {
      chips_ = new ChipRow(list);
      chips_->setObjectName("catalogChips");
      // "All" has the empty key: it is selected when category_ is unset, and the handler below
      // turns it back into no category.
      std::vector<ChipOption> options = {{"", "All", std::nullopt}};
      for (const auto& c : categories) options.push_back({qs(c), qs(catalogCategoryLabel(c))});
      chips_->setOptions(options);
      chips_->setSelected(category_ ? qs(*category_) : QString());
      chips_->onSelected = [this](const QString& key) {
        // Deferred: the chip row is rebuilt, and the tap runs inside it.
        QMetaObject::invokeMethod(
            this,
            [this, key] {
              setCategory(key.isEmpty() ? std::nullopt
                                        : std::optional<std::string>(key.toStdString()));
            },
            Qt::QueuedConnection);
      };
      col->addWidget(chips_);
    }
    for (const StackSummary& stack : catalogStacks(**stacks_, category_)) {
      QFrame* card = makeCard(list);
      card->setProperty("stackCard", true);  // the theme styles cards by their object name
      card->setProperty("stackId", qs(stack.id));
      auto* h = new QHBoxLayout(card);
      h->setContentsMargins(16, 12, 12, 12);
      h->setSpacing(14);
      auto* icon = new QLabel(card);
      icon->setPixmap(iconPixmap(categoryIcon(stack.category), s.primary, 28, false,
                                 card->devicePixelRatioF()));
      h->addWidget(icon, 0, Qt::AlignTop);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(2);
      auto* name = new QLabel(qs(stack.name), card);
      name->setFont(AppText::titleMedium());
      texts->addWidget(name);
      if (!stack.description.empty()) {
        auto* d = new QLabel(qs(stack.description), card);
        d->setWordWrap(true);
        d->setProperty("role", "muted");
        // Long descriptions get room for three lines.
        if (stack.description.size() > 40) d->setMinimumHeight(d->fontMetrics().lineSpacing() * 3);
        texts->addWidget(d);
      }
      h->addLayout(texts, 1);
      auto* deploy = new QPushButton("Deploy", card);
      deploy->setObjectName("stackDeploy");
      deploy->setProperty("variant", "tonal");
      // The lambda holds its own copy of the stack, so a press does not depend on the list the
      // loop ran over.
      connect(deploy, &QPushButton::clicked, this, [this, stack] { deployStack(stack); });
      h->addWidget(deploy, 0, Qt::AlignVCenter);
      col->addWidget(card);
    }
    // Takes up the spare height, so a few cards stay at the top instead of spreading out.
    col->addStretch(1);
    scroll->setWidget(list);
    content_ = scroll;
  }
  addShown(body(), content_, 1);
}

void CatalogScreen::deployStack(const StackSummary& stack) {
  // Two guards for two phases: openSheet() stops a second sheet while one is open, and starting_
  // stops a second start while the request is running after the sheet has closed.
  if (starting_ || openSheet()) return;
  QPointer<CatalogScreen> self(this);
  // Links the form to the sheet's close handler. It stays empty when the sheet is dismissed, and
  // then nothing is started.
  auto values = std::make_shared<std::optional<TextMap>>();
  // Runs when the sheet closes. The id is copied because the stack reference need not be valid by
  // then, and self tells whether the screen still exists.
  auto* sheet = new BottomSheet(this, [self, values, stackId = stack.id](std::optional<QString>) {
    if (!self || !*values) return;
    self->starting_ = true;
    self->api_->createDeployment(**values, self->serverId_, stackId)
        .then(self, [s = self.data()](ApiResult<std::string> r) {
          // Cleared on failure too, so the user can press Deploy again after the message.
          s->starting_ = false;
          if (!r) {
            showSnackBar(s, "Failed to start deployment: " + qs(r.error().toString()));
            return;
          }
          // The id becomes the screen's answer, which deployFromCatalog receives in its push
          // callback.
          if (auto* nav = Navigator::of(s)) nav->pop(QVariant(qs(*r)));
        });
  });
  QPointer<BottomSheet> guard(sheet);
  auto* content = new DeployParamsSheet(
      stack,
      [guard, values](TextMap m) {
        *values = std::move(m);
        // The values are stored before the sheet is finished, since the close handler reads them.
        // The guard covers a sheet that is already gone.
        if (guard) guard->finish(QString("deploy"));
      },
      sheet->panel());
  sheet->addRow(content);
  content->show();
  // Refitting waits for the next turn of the event loop, when the newly added form has had a
  // chance to be laid out.
  QMetaObject::invokeMethod(
      sheet,
      [guard] {
        if (guard) guard->refit();
      },
      Qt::QueuedConnection);
}

void deployFromCatalog(Navigator* nav, ApiClient* api, const AppEnv& env,
                       const std::string& serverId, const std::string& serverName, bool isAdmin) {
  if (!nav) return;
  // The catalog can stay open for long, so the navigator is held weakly and checked again when the
  // answer comes.
  QPointer<Navigator> n(nav);
  nav->push(new CatalogScreen(api, serverId, serverName),
            [n, api, env, isAdmin](std::optional<QVariant> id) {
              // Leaving by the back button gives no id, and an empty id names no deployment; in
              // both cases no status page opens.
              if (!n || !id || id->toString().isEmpty()) return;
              // The status page is reached through a registered hook; if none is set, the flow
              // ends here.
              if (const auto& opener = navigation().openDeployment)
                opener(n, api, {id->toString().toStdString(), {}, std::nullopt}, isAdmin, env, {});
            });
}

}  // namespace vl::app
