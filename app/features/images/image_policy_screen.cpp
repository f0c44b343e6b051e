/*
 * Builds the policy tab and keeps it in step with the server. The constructor lays out the fixed
 * parts and then starts two separate loads, the switch value and the patterns; each answer is
 * stored in an optional and the matching render method redraws from that field alone. Nothing is
 * changed ahead of the server: a clicked switch goes back to the stored value until the request
 * succeeds, and adding or removing a pattern reloads the whole list. Failed writes show a snack
 * bar, while a failed pattern load is written into the list area.
 */
#include "app/core/qstring_text.h"
#include "app/features/images/image_policy_screen.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>

#include "app/widgets/theme.h"

namespace vl::app {

namespace {
}  // namespace

// The dialog only answers true or false; openAdd reads the two fields afterwards, and add trims
// them and drops a blank pattern.
AddPatternDialog::AddPatternDialog(QWidget* parent)
    : AppDialog(parent, "Add approved image pattern") {
  setMinimumWidth(420);
  pattern_ = new FormField("Pattern", false, this);
  pattern_->edit()->setPlaceholderText("nginx, nginx:1.25, nginx:1.*, registry.example.com/team/*");
  auto* help = new QLabel("A repository allows all its tags; * matches anything.", this);
  help->setProperty("role", "fieldLabel");
  note_ = new FormField("Note (optional)", false, this);
  content()->addWidget(pattern_);
  content()->addWidget(help);
  content()->addWidget(note_);
  auto* cancel = addButton("Cancel", "text");
  add_ = addButton("Add", "filled");
  connect(cancel, &QPushButton::clicked, this, [this] { answer(false); });
  connect(add_, &QPushButton::clicked, this, [this] { answer(true); });
}

ImagePolicyScreen::ImagePolicyScreen(ApiClient* api, QWidget* parent) : QWidget(parent), api_(api) {
  setObjectName("imagePolicyScreen");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget();
  auto* col = new QVBoxLayout(inner);
  // The large bottom margin leaves room below the last pattern for the button that floats over the
  // scroll area.
  col->setContentsMargins(0, 8, 0, 88);
  col->setSpacing(0);

  auto* row = new QWidget(inner);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(16, 8, 16, 8);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* title = new QLabel("Restrict deployment to approved images", row);
  title->setFont(AppText::titleSmall());
  auto* sub = new QLabel(
      "When on, container create/recreate and stack deploy/redeploy are rejected unless the image "
      "matches a pattern below.",
      row);
  sub->setProperty("role", "muted");
  sub->setWordWrap(true);
  texts->addWidget(title);
  texts->addWidget(sub);
  h->addLayout(texts, 1);
  switch_ = new Switch(row);
  switch_->setObjectName("policySwitch");
  switch_->setCheckable(true);
  // By the time clicked arrives the widget has already flipped, so `on` is the wanted value and
  // `!on` the stored one: with true stored, a click brings on = false and the switch is set back
  // to true. setChecked does not emit clicked, so this does not loop.
  connect(switch_, &Switch::clicked, this, [this](bool on) {
    switch_->setChecked(!on);  // shows the stored value until the change lands
    changePolicy(on);
  });
  h->addWidget(switch_);
  col->addWidget(row);
  col->addWidget(makeDivider(inner));
  col->addStretch(1);
  // The column now holds the switch row at 0, the divider at 1 and the stretch at 2;
  // renderPatterns relies on this order.
  listCol_ = col;
  scroll->setWidget(inner);
  outer->addWidget(scroll);

  // A child of the screen rather than of the scrolled widget, so it stays put while the patterns
  // scroll, and created after the scroll area so it is stacked above it.
  fab_ = extendedFab(this, Icon::add, "Add pattern");
  connect(fab_, &QPushButton::clicked, this, [this] { openAdd(); });

  // Drawn once before the answer, which leaves the switch off and disabled while the value is
  // unknown.
  renderSwitch();
  api_->getImagePolicyEnabled().then(this, [this](ApiResult<bool> r) {
    enabled_ = std::move(r);  // a failure leaves the switch off and disabled
    renderSwitch();
  });
  reloadPatterns();
}

void ImagePolicyScreen::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placeExtendedFab(this, fab_);
}

void ImagePolicyScreen::renderSwitch() {
  // The first test asks whether an answer came, the second whether it succeeded; only then may the
  // value itself be read.
  bool loaded = enabled_ && *enabled_;
  switch_->setChecked(loaded && **enabled_);
  switch_->setEnabled(loaded && !busy_);
}

void ImagePolicyScreen::changePolicy(bool on) {
  // Also keeps direct callers from starting a second change during a running one, or a change with
  // no stored value to fall back on.
  if (busy_ || !enabled_ || !*enabled_) return;
  busy_ = true;
  renderSwitch();
  api_->setImagePolicyEnabled(on).then(this, [this, on](ApiResult<Nothing> r) {
    // A failure leaves enabled_ alone, so the render below shows the old value again. busy_ has to
    // be cleared before that render, or the switch would stay disabled.
    if (r)
      enabled_ = on;
    else
      showSnackBar(this, "Failed to update policy: " + qs(r.error().toString()));
    busy_ = false;
    renderSwitch();
  });
}

void ImagePolicyScreen::reloadPatterns() {
  // Dropping the old answer first makes the render show the spinner and patternsLoading report
  // true until the new one arrives.
  patterns_.reset();
  renderPatterns();
  loads_.start(this, api_->listApprovedImages(), [this](ApiResult<std::vector<ApprovedImage>> r) {
    patterns_ = std::move(r);
    renderPatterns();
  });
}

QWidget* ImagePolicyScreen::rowFor(const std::string& id) const {
  // Searches only the current list, so the result is null while loading, after a failed load or
  // for an unknown id. The row lives only until the next render.
  if (!list_) return nullptr;
  for (QWidget* w : list_->findChildren<QWidget*>("patternRow"))
    if (w->property("patternId").toString() == qs(id)) return w;
  return nullptr;
}

void ImagePolicyScreen::renderPatterns() {
  // deleteLater takes effect back in the event loop; without hiding, the old list would stay
  // visible next to the new one until then.
  if (list_) {
    list_->hide();
    list_->deleteLater();
  }
  const ColorScheme& s = AppTheme::scheme();
  list_ = new QWidget(listCol_->parentWidget());
  auto* col = new QVBoxLayout(list_);
  col->setContentsMargins(0, 8, 0, 0);
  col->setSpacing(0);
  auto text = [this](const QString& t) {
    auto* l = new QLabel(t, list_);
    l->setContentsMargins(16, 16, 16, 16);
    l->setWordWrap(true);
    return l;
  };
  // Three layers to tell apart: no answer yet, a failed answer, and a list that may be empty.
  if (!patterns_) {
    col->addWidget(new Spinner(24, 2, list_), 0, Qt::AlignHCenter);
  } else if (!*patterns_) {
    col->addWidget(text("Failed to load patterns: " + qs(patterns_->error().toString())));
  } else if ((*patterns_)->empty()) {
    col->addWidget(text("No approved image patterns configured yet."));
  } else {
    for (const ApprovedImage& a : **patterns_) {
      auto* row = new QWidget(list_);
      row->setObjectName("patternRow");
      row->setProperty("patternId", qs(a.id));
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(16, 8, 8, 8);
      h->setSpacing(16);
      auto* icon = new QLabel(row);
      icon->setPixmap(iconPixmap(Icon::check, QColor::fromRgba(kHealthyColor), 22));
      h->addWidget(icon);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(2);
      auto* t = new QLabel(qs(a.pattern), row);
      t->setFont(AppText::mono(14));
      texts->addWidget(t);
      if (!a.note.empty()) {
        auto* n = new QLabel(qs(a.note), row);
        n->setObjectName("patternNote");
        n->setProperty("role", "muted");
        texts->addWidget(n);
      }
      h->addLayout(texts, 1);
      auto* del = new QToolButton(row);
      del->setObjectName("deletePattern");
      del->setIcon(makeIcon(Icon::trash, s.onSurfaceVariant, 20));
      del->setToolTip("Delete");
      // Captures a copy of the pattern, because a reload replaces the vector that `a` refers to.
      connect(del, &QToolButton::clicked, this, [this, a] { remove(a); });
      h->addWidget(del);
      col->addWidget(row);
    }
  }
  // Position 2 is right after the divider and before the stretch, which keeps the list at the top.
  listCol_->insertWidget(2, list_);
}

void ImagePolicyScreen::openAdd() {
  auto* dialog = new AddPatternDialog(window());
  // The answer comes later, when the screen or the dialog may be gone, hence the guarded pointers.
  // A dismissed dialog answers with no value, which differs from true just as "Cancel" does.
  QPointer<ImagePolicyScreen> self(this);
  QPointer<AddPatternDialog> d(dialog);
  openDialog(dialog, [self, d](std::optional<bool> yes) {
    if (!self || !d || yes != true) return;
    self->add(d->pattern()->text(), d->note()->text());
  });
}

void ImagePolicyScreen::add(const QString& pattern, const QString& note) {
  // A pattern of blanks sends nothing and shows no message; " nginx:1.* " is sent as "nginx:1.*".
  QString p = pattern.trimmed();
  if (p.isEmpty()) return;
  api_->createApprovedImage(p.toStdString(), note.trimmed().toStdString())
      .then(this, [this](ApiResult<Nothing> r) {
        if (!r)
          showSnackBar(this, "Failed to add pattern: " + qs(r.error().toString()));
        else
          reloadPatterns();
      });
}

void ImagePolicyScreen::remove(const ApprovedImage& image) {
  api_->deleteApprovedImage(image.id).then(this, [this](ApiResult<Nothing> r) {
    if (!r)
      showSnackBar(this, "Failed to remove pattern: " + qs(r.error().toString()));
    else
      reloadPatterns();
  });
}

}  // namespace vl::app
