/*
 * Builds a form that pulls a container image onto a server, and opens it inside a bottom sheet.
 * Typing in the search field starts a delayed search; clicking a result fills the image field and
 * loads its tags, and a chip copies its tag into the tag field. Handlers change the state members
 * first and then call render(), which brings the widgets in line with them. The registry choice is
 * read afresh for each search, tag listing and pull. The outcome leaves through a finish callback,
 * which the dialog opener turns into closing the sheet and reporting to its caller.
 */
#include "app/core/qstring_text.h"
#include "app/features/images/pull_image_sheet.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QProgressBar>
#include <QScrollArea>

#include "app/core/image_view_logic.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

QLabel* fieldLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setProperty("role", "fieldLabel");
  return l;
}

// A result row that reports a click.
class ClickRow : public QWidget {
 public:
  // An empty onClick is allowed: the row then ignores the release.
  ClickRow(QWidget* parent, std::function<void()> onClick)
      : QWidget(parent), onClick_(std::move(onClick)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent*) override {
    if (onClick_) onClick_();
  }

 private:
  std::function<void()> onClick_;
};

}  // namespace

// The server picker is built only when no server id is passed in. presetServer_ copies the id
// before serverId_ takes it by move, which relies on presetServer_ being declared first in the
// class.
PullImageSheet::PullImageSheet(ApiClient* api, const AppEnv& env,
                               std::optional<std::string> serverId,
                               std::optional<std::string> serverName,
                               std::function<void(bool)> finish, QWidget* parent)
    : QWidget(parent),
      api_(api),
      presetServer_(serverId),
      serverId_(std::move(serverId)),
      finish_(std::move(finish)),
      timer_(env.tickers()) {
  setObjectName("pullImageSheet");
  const ColorScheme& s = AppTheme::scheme();
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 0, 16, 16);
  col->setSpacing(0);
  auto* title = new QLabel("Pull image", this);
  title->setFont(AppText::titleLarge());
  col->addWidget(title);
  col->addSpacing(16);

  if (presetServer_) {
    // Without a server name the label falls back to the id, so id "srv1" alone reads "Server:
    // srv1".
    auto* l = new QLabel("Server: " + qs(serverName.value_or(*presetServer_)), this);
    l->setObjectName("presetServer");
    col->addWidget(l);
  } else {
    col->addWidget(fieldLabel("Server", this));
    servers_ = new QComboBox(this);
    servers_->setObjectName("pullServer");
    servers_->setAccessibleName("Server");
    col->addWidget(servers_);
    // activated fires only when the user picks an entry, not on changes made from code, so filling
    // the box leaves serverId_ unset.
    connect(servers_, &QComboBox::activated, this,
            [this](int i) { serverId_ = servers_->itemData(i).toString().toStdString(); });
    api_->listServers().then(this, [this](ApiResult<std::vector<Server>> r) {
      if (!r) return;  // no items: a pull then stops at the required check
      for (const Server& sv : *r) servers_->addItem(qs(sv.name), qs(sv.id));
      // A combo box selects its first item when filled. Clearing that keeps the box from showing a
      // server that serverId_ does not hold.
      servers_->setCurrentIndex(-1);
    });
  }
  col->addSpacing(12);

  auto* regBox = new QWidget(this);
  auto* rc = new QVBoxLayout(regBox);
  rc->setContentsMargins(0, 0, 0, 12);
  rc->setSpacing(0);
  rc->addWidget(fieldLabel("Registry (blank = Docker Hub)", regBox));
  registries_ = new QComboBox(regBox);
  registries_->setObjectName("pullRegistry");
  registries_->setAccessibleName("Registry (blank = Docker Hub)");
  rc->addWidget(registries_);
  // Only the box is hidden. registries_ itself exists from here on, because selectedRegistry()
  // reads it whether or not a list ever arrives.
  regBox->hide();
  col->addWidget(regBox);
  api_->listRegistries().then(this, [this, regBox](ApiResult<std::vector<Registry>> r) {
    if (!r || r->empty()) return;  // hidden: everything goes to Docker Hub
    registryList_ = *r;
    // Docker Hub has to stay at index 0: selectedRegistry() treats that position as no registry
    // and does not look at its data.
    registries_->addItem("Docker Hub (public)", QString());
    for (const Registry& g : *r) registries_->addItem(qs(g.name), qs(g.id));
    regBox->show();
    // Showing the box changes the form's height, and render() ends by refitting the enclosing
    // sheet.
    render();
  });

  col->addWidget(fieldLabel("Search registry", this));
  auto* searchRow = new QHBoxLayout();
  search_ = new QLineEdit(this);
  search_->setObjectName("registrySearch");
  search_->setAccessibleName("Search registry");
  search_->addAction(makeIcon(Icon::search, s.onSurfaceVariant, 18), QLineEdit::LeadingPosition);
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) { onSearchChanged(t); });
  searchRow->addWidget(search_, 1);
  searchSpinner_ = new Spinner(16, 2, this);
  searchSpinner_->hide();
  searchRow->addWidget(searchSpinner_);
  col->addLayout(searchRow);

  resultBox_ = new QScrollArea(this);
  resultBox_->setObjectName("searchResults");
  static_cast<QScrollArea*>(resultBox_)->setWidgetResizable(true);
  resultBox_->setMaximumHeight(200);
  resultBox_->setStyleSheet("QScrollArea#searchResults { border: 1px solid " +
                            cssColor(s.outlineVariant) + "; margin-top: 4px; }");
  resultBox_->hide();
  col->addWidget(resultBox_);
  col->addSpacing(12);

  col->addWidget(fieldLabel("Image", this));
  image_ = new QLineEdit(this);
  image_->setObjectName("pullImage");
  image_->setAccessibleName("Image");
  image_->setPlaceholderText("e.g. nginx or registry.example.com/team/app");
  col->addWidget(image_);
  col->addSpacing(12);

  auto* bar = new QProgressBar(this);
  // An equal minimum and maximum of 0 makes Qt draw a busy bar without a percentage.
  bar->setRange(0, 0);
  bar->setFixedHeight(4);
  bar->setTextVisible(false);
  bar->hide();
  tagProgress_ = bar;
  col->addWidget(bar);
  tagChips_ = new ChipRow(this);
  tagChips_->setObjectName("tagChips");
  tagChips_->setCompact(true);
  tagChips_->hide();
  // A chip writes only to the tag field. The field's textChanged handler below then marks the
  // matching chip, so typing and clicking share one path and submit() reads one place.
  tagChips_->onSelected = [this](const QString& key) { tag_->setText(key); };
  col->addWidget(tagChips_);
  col->addSpacing(8);

  col->addWidget(fieldLabel("Tag", this));
  tag_ = new QLineEdit("latest", this);
  tag_->setObjectName("pullTag");
  tag_->setAccessibleName("Tag");
  connect(tag_, &QLineEdit::textChanged, this,
          [this](const QString& t) { tagChips_->setSelected(t); });
  col->addWidget(tag_);

  errorLabel_ = vl::app::errorLabel(this);
  errorLabel_->setObjectName("pullError");
  col->addSpacing(12);
  col->addWidget(errorLabel_);
  col->addSpacing(16);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancel_ = new QPushButton("Cancel", this);
  cancel_->setProperty("variant", "text");
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (finish_) finish_(false);
  });
  pull_ = new QPushButton(makeIcon(Icon::download, s.onPrimary, 18), "Pull", this);
  pull_->setObjectName("pullSubmit");
  pull_->setProperty("variant", "filled");
  connect(pull_, &QPushButton::clicked, this, [this] { submit(); });
  buttons->addWidget(cancel_);
  buttons->addSpacing(8);
  buttons->addWidget(pull_);
  col->addLayout(buttons);
  // This first render() has to come last, since it uses the labels, fields and buttons created
  // above.
  render();
}

// Returns nullopt for Docker Hub, which covers three cases: an empty box because the list failed
// or had no entries, no current item (-1), and the first entry (0). From index 1 on, the item's
// data is the registry id.
std::optional<std::string> PullImageSheet::selectedRegistry() const {
  if (registries_->count() == 0 || registries_->currentIndex() <= 0) return std::nullopt;
  return registries_->currentData().toString().toStdString();
}

// The scroll area has no inner widget while there are no results, hence the empty list. The
// pointers go stale at the next render(), which rebuilds the rows.
std::vector<QWidget*> PullImageSheet::resultRows() const {
  auto* w = static_cast<QScrollArea*>(resultBox_)->widget();
  if (!w) return {};
  std::vector<QWidget*> out;
  for (QWidget* r : w->findChildren<QWidget*>("searchResult")) out.push_back(r);
  return out;
}

// The trimmed text is captured now, but the registry is read when the pause ends. Typing "ng" and
// then "nginx" within 400 ms sends one search, for "nginx".
void PullImageSheet::onSearchChanged(const QString& text) {
  std::string query = text.trimmed().toStdString();
  QPointer<PullImageSheet> self(this);
  // Only the last change within the pause searches.
  timer_->startOnce(kSearchDelay, [self, query] {
    if (!self) return;
    // A blank query clears the old rows without asking the server.
    if (query.empty()) {
      self->results_.clear();
      self->render();
      return;
    }
    self->searching_ = true;
    self->render();
    self->api_->searchRegistries(query, self->selectedRegistry())
        .then(self, [s = self.data()](ApiResult<std::vector<RegistrySearchResult>> r) {
          // On failure results_ keeps the rows of the previous search, while the spinner still
          // stops.
          if (r) s->results_ = std::move(*r);  // failures are silent
          s->searching_ = false;
          s->render();
        });
  });
}

std::string PullImageSheet::qualified(const std::string& name) const {
  auto id = selectedRegistry();
  if (!id) return name;
  std::string host;
  for (const Registry& g : registryList_)
    if (g.id == *id) host = g.url;
  for (std::string_view scheme : {"https://", "http://"})
    if (host.starts_with(scheme)) host.erase(0, scheme.size());
  while (!host.empty() && host.back() == '/') host.pop_back();
  // A first part with a dot, a colon or "localhost" already names a registry.
  std::string first = name.substr(0, name.find('/'));
  // The slash is required because a dot or colon in a name without one may belong to the image or
  // its tag: "app:1.2" has no host and still gets the prefix.
  bool hasHost = name.find('/') != std::string::npos &&
                 (first.find('.') != std::string::npos || first.find(':') != std::string::npos ||
                  first == "localhost");
  return host.empty() || hasHost ? name : host + "/" + name;
}

void PullImageSheet::selectImage(const std::string& bare) {
  // A private registry's catalog lists names without its host; the tags and
  // the pull need the host, or the server looks on Docker Hub.
  std::string name = qualified(bare);
  image_->setText(qs(name));
  // The result list closes once a name is chosen, and the old tags go at once so chips of the
  // previous image are not offered for this one.
  results_.clear();
  tags_.clear();
  loadingTags_ = true;
  render();
  api_->listImageTags(name, selectedRegistry())
      .then(this, [this](ApiResult<std::vector<std::string>> r) {
        // After a failed listing tags_ stays empty, so no chips appear and the tag has to be typed
        // or left as it stands.
        if (r) tags_ = std::move(*r);
        loadingTags_ = false;
        render();
      });
}

// Runs one pull at a time: pulling_ is set before the request and reset in its answer, and a call
// in between returns at once. Missing input sets the error and sends nothing.
void PullImageSheet::submit() {
  if (pulling_) return;
  std::string image = image_->text().trimmed().toStdString();
  // serverId_ is unset until a server is preset or picked, so this check must precede the
  // dereference in the pullImage call below.
  if (!serverId_ || serverId_->empty() || image.empty()) {
    error_ = "Server and image are required";
    render();
    return;
  }
  pulling_ = true;
  error_.clear();
  render();
  api_->pullImage(*serverId_,
                  pullReference(image_->text().toStdString(), tag_->text().toStdString()),
                  selectedRegistry())
      .then(this, [this](ApiResult<ImageOpResult> r) {
        pulling_ = false;
        if (r && r->success) {
          render();
          // finish_ comes after the last use of the widgets, because the callback from
          // showPullImageDialog closes the sheet.
          if (finish_) finish_(true);
          return;
        }
        // The order matters: a failed call has no result to look into, so it is tested first. Next
        // comes the error text inside the result, and the fixed text covers a failure without one.
        error_ = !r ? qs(r.error().toString()) : (r->error ? qs(*r->error) : QString("Pull failed"));
        render();
      });
}

// Brings the widgets in line with the state members and can be called after any change. The text
// fields are left alone; the tag field is only read, to mark its chip.
void PullImageSheet::render() {
  const ColorScheme& s = AppTheme::scheme();
  searchSpinner_->setVisible(searching_);
  auto* scroll = static_cast<QScrollArea*>(resultBox_);
  delete scroll->takeWidget();
  if (!results_.empty()) {
    auto* list = new QWidget();
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    for (const auto& r : results_) {
      std::string name = r.name;
      auto* row = new ClickRow(list, [this, name] { selectImage(name); });
      row->setObjectName("searchResult");
      row->setProperty("name", qs(name));
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(12, 6, 12, 6);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(0);
      texts->addWidget(new QLabel(qs(r.name), row));
      if (!r.description.empty()) {
        auto* d = new QLabel(row);
        d->setProperty("role", "muted");
        d->setFont(AppText::bodySmall());
        // Descriptions are cut to 420 pixels, measured in the font set just before, so the font
        // must be set first.
        d->setText(d->fontMetrics().elidedText(qs(r.description), Qt::ElideRight, 420));
        texts->addWidget(d);
      }
      h->addLayout(texts, 1);
      if (r.official) {
        auto* badge = new QLabel(row);
        badge->setPixmap(iconPixmap(Icon::verified, s.primary, 16));
        badge->setToolTip("Official image");
        h->addWidget(badge);
      }
      col->addWidget(row);
    }
    // The list was created without a parent; setWidget passes it to the scroll area.
    scroll->setWidget(list);
  }
  resultBox_->setVisible(!results_.empty());
  tagProgress_->setVisible(loadingTags_);
  std::vector<ChipOption> options;
  // With 45 tags the first 30 become chips and tags_ still holds all 45. A tag past the limit can
  // be typed.
  for (size_t i = 0; i < tags_.size() && i < kMaxTagChips; ++i)
    options.push_back({qs(tags_[i]), qs(tags_[i]), std::nullopt});
  tagChips_->setOptions(options);
  // The options were just replaced, so the chip that matches the tag field is marked again.
  tagChips_->setSelected(tag_->text());
  tagChips_->setVisible(!loadingTags_ && !tags_.empty());
  setErrorText(errorLabel_, error_.isEmpty() ? std::nullopt : std::optional<QString>(error_));
  cancel_->setEnabled(!pulling_);
  pull_->setEnabled(!pulling_);
  pull_->setText(pulling_ ? "Pulling…" : "Pull");
  pull_->setIcon(pulling_ ? QIcon() : makeIcon(Icon::download, s.onPrimary, 18));
  // Hidden or added parts change the needed height, so the nearest enclosing BottomSheet is
  // refitted. Outside such a sheet the loop ends without effect.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* sheet = dynamic_cast<BottomSheet*>(w)) {
      sheet->refit();
      break;
    }
}

void showPullImageDialog(QWidget* context, ApiClient* api, const AppEnv& env,
                         std::optional<std::string> serverId, std::optional<std::string> serverName,
                         std::function<void(bool)> done) {
  // The form and the sheet's close handler share this flag. A successful pull sets it to true
  // before finishing the sheet, so done gets true; closing in another way leaves the initial
  // false.
  auto result = std::make_shared<bool>(false);
  auto* sheet = new BottomSheet(context, [done, result](std::optional<QString>) {
    if (done) done(*result);
  });
  // The form's callback holds a guarded pointer, so it does nothing to a sheet that has already
  // been deleted.
  QPointer<BottomSheet> guard(sheet);
  auto* content = new PullImageSheet(
      api, env, std::move(serverId), std::move(serverName),
      [guard, result](bool pulled) {
        *result = pulled;
        if (guard) guard->finish(std::nullopt);
      },
      sheet->panel());
  sheet->addRow(content);
}

// Searches the whole window of w, which must not be null. Hidden sheets are skipped, so one that
// still exists but is no longer visible does not count as open.
PullImageSheet* openPullSheet(QWidget* w) {
  for (QWidget* c : w->window()->findChildren<QWidget*>("pullImageSheet"))
    if (auto* s = dynamic_cast<PullImageSheet*>(c); s && s->isVisible()) return s;
  return nullptr;
}

}  // namespace vl::app
