/*
 * Shows one volume as its server describes it after a fresh inspection. The constructor draws
 * progress and sends the request; the answer is stored in detail_, and render() rebuilds the body
 * from it as metadata or as an error text. Browsing, cloning and deleting work on shown(), which
 * is null until a good answer has arrived, so they do nothing before that. A finished clone or
 * deletion ends in close(true), which pops the page and hands the result to whoever opened it.
 */
#include "app/core/qstring_text.h"
#include "app/features/volumes/volume_detail_screen.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>

#include "app/core/status_format.h"
#include "app/core/volume_logic.h"
#include "app/features/volumes/volume_dialogs.h"
#include "app/features/volumes/volume_files_screen.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

const QString kDash = QString(QChar(0x2014));

QLabel* sectionTitle(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(AppText::titleMedium());
  return l;
}

// A fixed-width label in medium weight and its value ("—" when empty).
QWidget* line(const QString& label, const QString& value, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 3, 0, 3);
  row->setSpacing(12);
  // A null label, as QString() gives, leaves out the label column and lets the value fill the row.
  // An empty but non-null label would keep the column.
  if (!label.isNull()) {
    // One line: a label key longer than the column ("vantorelwick.cloned_from")
    // is cut in the middle, with "…", and shown whole in its tooltip.
    auto* l = new ElidedLabel(label, w);
    l->setElideMode(Qt::ElideMiddle);
    l->setFont(AppText::base(14, 500));
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    l->setFixedWidth(140);
    // Compares the text's width in the label's font with the fixed width, so the font and the
    // width must be set first. A key 180 pixels wide gets a tooltip; one of 140 pixels just fits
    // and gets none.
    if (QFontMetrics(l->font()).horizontalAdvance(label) > l->width()) l->setToolTip(label);
    row->addWidget(l, 0, Qt::AlignTop);
  }
  auto* v = new QLabel(value.isEmpty() ? kDash : value, w);
  v->setWordWrap(true);
  v->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // With the width hint ignored, a long value without spaces, such as a mount path, cannot force
  // the page to grow wider than its window.
  v->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(v, 1);
  return w;
}

// A card with a leading icon and a wrapping text; tinted when `tint` is set.
QFrame* noteCard(Icon icon, QColor iconColor, const QString& text, std::optional<QColor> tint,
                 QWidget* parent) {
  QFrame* card = makeCard(parent);
  if (tint)
    card->setStyleSheet(
        QString("QFrame { background: %1; border: 0; border-radius: 10px; }").arg(cssColor(*tint)));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  auto* i = new QLabel(card);
  i->setPixmap(iconPixmap(icon, iconColor, 22));
  i->setAlignment(Qt::AlignTop);
  // QLabel derives from QFrame, so the card's "QFrame" rule would match this label too and paint
  // the translucent tint a second time behind it.
  i->setStyleSheet("background: transparent;");
  row->addWidget(i);
  auto* t = new QLabel(text, card);
  t->setWordWrap(true);
  t->setStyleSheet("background: transparent;");
  t->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(t, 1);
  return card;
}

QPushButton* outlined(Icon icon, const QString& text, QColor color, QWidget* parent) {
  auto* b = new QPushButton(makeIcon(icon, color, 18), text, parent);
  b->setIconSize({18, 18});
  // The disabled colours do not depend on the colour passed in, so a disabled delete button loses
  // its red text like the others.
  b->setStyleSheet(QString("QPushButton { color: %1; border: 1px solid %2; border-radius: 18px; "
                           "padding: 8px 16px; background: transparent; }"
                           "QPushButton:disabled { color: %3; border-color: %4; }")
                       .arg(cssColor(color), cssColor(AppTheme::scheme().outline),
                            cssColor(withAlpha(AppTheme::scheme().onSurface, 0.38)),
                            cssColor(withAlpha(AppTheme::scheme().onSurface, 0.12))));
  return b;
}

}  // namespace

VolumeDetailScreen::VolumeDetailScreen(ApiClient* api, VolumeSummary volume, bool isAdmin,
                                       AppEnv env, QWidget* parent)
    : Page(qs(volume.name), parent),
      api_(api),
      row_(std::move(volume)),
      admin_(isAdmin),
      env_(std::move(env)) {
  setObjectName("volumeDetailScreen");
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->maybePop();
  });
  // detail_ is still empty here, so this first pass draws the progress display that stays until
  // the inspection answers.
  render();
  api_->inspectVolume(row_.serverId, row_.name).then(this, [this](ApiResult<VolumeSummary> r) {
    // The inspection names no server; the row that opened the screen does.
    if (r && r->serverId.empty()) r->serverId = row_.serverId;
    if (r && r->serverName.empty()) r->serverName = row_.serverName;
    // Stored only after the server's id and name are filled in, because render() prints the name
    // and cloning and deleting take the id from shown().
    detail_ = std::move(r);
    render();
  });
}

void VolumeDetailScreen::render() {
  if (content_) {
    // Hidden at once but deleted later from the event loop, so the old content is not seen beside
    // the new one.
    content_->hide();
    content_->deleteLater();
  }
  // The buttons belong to the content just discarded. They stay null unless the administrator's
  // branch below creates them, and clone_ also needs an orphaned volume.
  browse_ = clone_ = delete_ = nullptr;
  if (!detail_) {
    content_ = progressPage(this);
  } else if (!*detail_) {
    auto* l = new QLabel("Failed to load volume: " + qs(detail_->error().toString()), this);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content_ = l;
  } else {
    // This reference points into detail_ and serves only while the page is built; the button
    // handlers ask shown() again when clicked.
    const VolumeSummary& v = **detail_;
    const ColorScheme& s = AppTheme::scheme();
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    auto* col = new QVBoxLayout(inner);
    col->setContentsMargins(24, 16, 24, 24);
    col->setSpacing(8);
    if (v.orphaned) {
      QColor amber = QColor::fromRgba(kWarningColor);
      col->addWidget(noteCard(Icon::warning, amber,
                              "This volume is orphaned \u2014 no container currently mounts it.",
                              withAlpha(amber, 0.1), inner));
      col->addSpacing(8);
    }
    col->addWidget(sectionTitle("Metadata", inner));
    col->addWidget(line("Server", qs(v.serverName), inner));
    col->addWidget(line("Driver", qs(v.driver), inner));
    col->addWidget(line("Mountpoint", qs(v.mountpoint), inner));
    col->addWidget(line("Size", qs(formatBytes(v.sizeBytes)), inner));
    // Without a creation time the whole row is left out, whereas an empty driver or mountpoint
    // still gets its row, with a dash.
    if (auto created = v.createdAt())
      col->addWidget(line("Created", qs(formatLocalSeconds(*created)), inner));
    col->addSpacing(12);
    col->addWidget(sectionTitle("In use by", inner));
    if (v.inUseBy.empty()) {
      col->addWidget(line(QString(), "No containers currently mount this volume.", inner));
    } else {
      for (const std::string& id : v.inUseBy) {
        QWidget* l = line(QString(), qs(shortContainerId(id)), inner);
        // With a null label the value is the only label in the row, so findChild() cannot pick the
        // wrong one.
        l->findChild<QLabel*>()->setFont(AppText::mono(13));
        col->addWidget(l);
      }
    }
    if (!v.labels.empty()) {
      col->addSpacing(12);
      col->addWidget(sectionTitle("Labels", inner));
      for (const auto& [key, value] : v.labels) col->addWidget(line(qs(key), qs(value), inner));
    }
    col->addSpacing(12);
    col->addWidget(noteCard(
        Icon::info, s.primary,
        "Docker cannot attach or detach a volume on a running container without recreating it. "
        "To attach or detach this volume, edit the container's configuration (Volumes) and "
        "recreate it \u2014 it will be briefly stopped.",
        std::nullopt, inner));
    if (admin_) {
      col->addSpacing(12);
      // Wrapped onto a second line where the three do not fit beside each other.
      auto* row = new QWidget(inner);
      auto* buttons = new FlowLayout(row, 8, 8);
      buttons->setContentsMargins(0, 0, 0, 0);
      browse_ = outlined(Icon::folderOpen, "Browse files", s.primary, row);
      connect(browse_, &QPushButton::clicked, this, [this] { browseFiles(); });
      buttons->addWidget(browse_);
      // What the server says now decides, not the row that opened the screen.
      if (v.orphaned) {
        clone_ = outlined(Icon::copy, "Clone volume", s.primary, row);
        connect(clone_, &QPushButton::clicked, this, [this] { startClone(); });
        buttons->addWidget(clone_);
      }
      delete_ = outlined(Icon::trash, "Delete volume", QColor::fromRgba(kFailedColor), row);
      connect(delete_, &QPushButton::clicked, this, [this] { startDelete(); });
      buttons->addWidget(delete_);
      col->addWidget(row);
    }
    // Pushes the sections to the top when they are shorter than the page.
    col->addStretch(1);
    scroll->setWidget(inner);
    content_ = scroll;
  }
  body()->addWidget(content_, 1);
  // Shown explicitly because the second pass adds its content to a page that may already be on
  // screen.
  content_->show();
}

void VolumeDetailScreen::close(bool changed) {
  // A request may finish after another page was pushed on top of this one. Popping then would
  // remove that other page, so the result is delivered only while this page is the top one.
  if (auto* nav = Navigator::of(this); nav && nav->top() == this) nav->pop(QVariant(changed));
}

void VolumeDetailScreen::browseFiles() {
  const VolumeSummary* v = shown();
  if (!v || !admin_) return;
  // Hands over the server's answer rather than row_, so the file browser starts from the same data
  // as this page.
  if (auto* nav = Navigator::of(this)) nav->push(new VolumeFilesScreen(api_, *v, admin_, env_));
}

void VolumeDetailScreen::startClone() {
  const VolumeSummary* v = shown();
  if (!v) return;
  // Copied because v points into this page's detail_, while the callback below runs later, when
  // the page may no longer exist.
  VolumeSummary volume = *v;
  auto* d = new AppDialog(window(), "Clone volume");
  d->setFixedWidth(360 + 48);
  auto* label = new QLabel("New volume name", d);
  label->setProperty("role", "fieldLabel");
  d->content()->addWidget(label);
  d->content()->addSpacing(4);
  // The suggestion adds a suffix, so "data" becomes "data-copy".
  auto* field = new QLineEdit(QString::fromStdString(volume.name + "-copy"), d);
  field->setObjectName("cloneTarget");
  d->content()->addWidget(field);
  // Shared by the button handler and the dialog's callback, so the name does not have to be read
  // from a field that may already be destroyed. It stays empty unless "Clone" is clicked.
  auto target = std::make_shared<QString>();
  auto* cancel = d->addButton("Cancel", "text");
  auto* ok = d->addButton("Clone", "filled");
  // "Cancel" answers nothing, like a dismissal.
  connect(cancel, &QPushButton::clicked, d, [d] { d->reject(); });
  connect(ok, &QPushButton::clicked, d, [d, field, target] {
    *target = field->text().trimmed();
    // Must follow the assignment, since the callback reads the name once the dialog has answered.
    d->answer(true);
  });
  QPointer<VolumeDetailScreen> self(this);
  openDialog(d, [self, volume, target](std::optional<bool> yes) {
    // A name of only spaces is empty after trimming: the dialog closes and no request is sent.
    if (!self || yes != true || target->isEmpty()) return;
    self->api_->cloneVolume(volume.serverId, volume.name, target->toStdString())
        .then(self, [s = self.data()](ApiResult<Nothing> r) {
          if (!r) {
            // On failure the page stays open with its data, so the clone can be tried again from
            // the same button.
            showSnackBar(s, "Clone failed: " + qs(r.error().toString()));
            return;
          }
          s->close(true);
        });
  });
}

void VolumeDetailScreen::startDelete() {
  const VolumeSummary* v = shown();
  if (!v) return;
  QPointer<VolumeDetailScreen> self(this);
  // The dialog keeps its own copy of the volume, so it does not depend on detail_ while it is
  // open.
  showVolumeDeleteDialog(this, api_, *v, [self](std::optional<bool> deleted) {
    if (self && deleted == true) self->close(true);
  });
}

}  // namespace vl::app
