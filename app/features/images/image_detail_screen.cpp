/*
 * Shows one image's details, starting from a summary the caller already has and filling in the
 * rest from API replies. Each reply stores its outcome in a member and calls render(), which
 * retires the old content and builds the page again from those members. A change must therefore
 * reach the members before render() runs, and nothing may hold on to widgets from an earlier pass.
 * The flags checking_ and scanning_ stop a second request of the same kind and also drive the
 * spinners. Both detail_ and scan_ are nested values, where the outer layer tells whether there is
 * anything to show yet and the inner one holds the result.
 */
#include "app/core/qstring_text.h"
#include "app/features/images/image_detail_screen.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QScrollArea>

#include "app/core/image_view_logic.h"
#include "app/widgets/chips.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

using Rows = std::vector<std::pair<QString, QString>>;

// A card of label/value lines; values in monospace, wrapping.
QFrame* section(const QString& title, const Rows& rows, QWidget* parent) {
  QFrame* card = makeCard(parent);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(12, 12, 12, 12);
  col->setSpacing(0);
  // The layer, label and environment cards pass an empty title because render() puts their heading
  // above the card.
  if (!title.isEmpty()) {
    auto* t = new QLabel(title, card);
    t->setFont(AppText::titleSmall());
    col->addWidget(t);
    col->addSpacing(8);
  }
  for (const auto& [label, value] : rows) {
    // Created without a parent; addLayout() below hands the row to the column, while the labels
    // belong to the card from the start.
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 2, 0, 2);
    // An empty label leaves out the 160-pixel column, so placeholders such as "No layer
    // information" get the full width.
    if (!label.isEmpty()) {
      auto* l = new QLabel(label, card);
      l->setFont(AppText::base(14, 600));
      l->setFixedWidth(160);
      l->setWordWrap(true);
      l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      row->addWidget(l);
    }
    auto* v = new QLabel(value, card);
    QFont mono = AppText::base(13);
    mono.setFamily("monospace");
    v->setFont(mono);
    v->setWordWrap(true);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Ignoring the width hint keeps a long unbroken value, such as a layer digest, from forcing
    // the card wider than the scroll area.
    v->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(v, 1);
    col->addLayout(row);
  }
  return card;
}

QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(AppText::titleSmall());
  return l;
}

QLabel* colored(const QString& text, uint32_t argb, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  // fromRgba() keeps the alpha byte of argb, which the QColor constructor taking a QRgb would
  // drop.
  l->setStyleSheet("color: " + cssColor(QColor::fromRgba(argb)) + ";");
  return l;
}

}  // namespace

// The base class is initialized before the members, so the title is read from summary before it is
// moved into summary_. The body must use summary_ from then on. An image without tags is titled by
// its short id.
ImageDetailScreen::ImageDetailScreen(ApiClient* api, ImageSummary summary, bool isAdmin,
                                     QWidget* parent)
    : Page(qs(summary.repoTags.empty() ? summary.shortId() : summary.repoTags.front()), parent),
      api_(api),
      summary_(std::move(summary)),
      admin_(isAdmin) {
  // The navigator is looked up at click time, not now, and a page outside any navigator ignores
  // the click.
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->maybePop();
  });
  api_->inspectImage(summary_.serverId, summary_.id).then(this, [this](ApiResult<ImageDetail> r) {
    detail_ = std::move(r);
    render();
  });
  // Stored scans are looked up by tag, so an untagged image sends no request; scan_ then stays
  // unset and render() leaves out the scan results.
  if (!summary_.repoTags.empty()) {
    scanPending_ = true;
    // Sets the outer optional with an empty inner one. That makes render() call buildScan(), where
    // scanPending_ selects the progress bar.
    scan_.emplace();
    api_->getImageScan(summary_.repoTags.front())
        .then(this, [this](ApiResult<std::optional<ScanResult>> r) {
          // Ends the progress bar on success and failure alike. If runScan() is in flight at this
          // point, the stored result is dropped and scan_ keeps its value.
          scanPending_ = false;
          // A failed load reads like no stored scan.
          if (!scanning_) scan_ = r ? *r : std::nullopt;
          render();
        });
  }
  // Draws the page at once from the summary, with a spinner for the inspection and, for a tagged
  // image, a bar for the scan.
  render();
}

// Asks whether the registry has a newer image for the first tag. An administrator's check first
// fetches the registry list to find a matching record, so it takes two requests in a row; other
// users go straight to the second. Both paths end in the check lambda, which is what clears
// checking_.
void ImageDetailScreen::checkForUpdate() {
  if (summary_.repoTags.empty() || checking_) return;
  checking_ = true;
  render();
  // Copied so that the callbacks own the reference they were started with.
  const std::string ref = summary_.repoTags.front();
  auto check = [this, ref](std::optional<std::string> registryId) {
    api_->imageUpdateAvailable(summary_.id, ref, summary_.serverId, registryId)
        .then(this, [this](ApiResult<ImageUpdateStatus> r) {
          if (r)
            update_ = *r;
          else
            showSnackBar(this, "Failed to check for update: " + qs(r.error().toString()));
          // Cleared on both outcomes and before render(), otherwise the button would stay disabled
          // and the guard at the top would refuse every later check. A failed check leaves the
          // previous update_ in place.
          checking_ = false;
          render();
        });
  };
  // The registry records are an administrator's to read: a viewer's check
  // names no registry (a public image needs none).
  if (!admin_) return check(std::nullopt);
  // A private or loopback registry is reached only with its record's
  // credentials. Without the list the check still runs, unnamed.
  api_->listRegistries().then(this, [check, ref](ApiResult<std::vector<Registry>> regs) {
    // The lambda was captured by copy because the local one may be gone when the list arrives.
    check(regs ? registryForReference(*regs, ref) : std::nullopt);
  });
}

// Starts a new scan of the first tag. Results already on the page stay in place while it runs and
// also if it fails, since scan_ is replaced only on success.
void ImageDetailScreen::runScan() {
  if (scanning_) return;
  if (summary_.repoTags.empty()) {
    scanError_ = "This image has no tag to scan (dangling image).";
    render();
    return;
  }
  scanning_ = true;
  // Removes the message of an earlier attempt before the page is redrawn, so an old error is not
  // shown next to the running scan.
  scanError_.clear();
  render();
  api_->scanImage(summary_.repoTags.front()).then(this, [this](ApiResult<ScanResult> r) {
    if (r) {
      // Fills both layers of scan_, so buildScan() goes past its "No scan recorded yet." branch.
      scan_ = std::optional<ScanResult>(*r);
      // A fresh result ends the wait for the stored one. The failure branch leaves the flag alone,
      // so a stored scan still on its way keeps its progress bar.
      scanPending_ = false;
    } else {
      scanError_ = qs(r.error().toString());
    }
    scanning_ = false;
    render();
  });
}

// Builds the scan results as one of three forms: a bar while the stored scan loads, a note when
// there is none, or chips with findings. The caller must make sure scan_ is set, because it is
// dereferenced without a check. The pending test has to come first, since scan_ is empty inside
// during loading and would otherwise read as no scan.
QWidget* ImageDetailScreen::buildScan(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  if (scanPending_) {
    auto* bar = new QProgressBar(box);
    // Equal minimum and maximum turn the bar into a busy indicator without a percentage.
    bar->setRange(0, 0);
    bar->setFixedHeight(4);
    bar->setTextVisible(false);
    col->addWidget(bar);
    return box;
  }
  if (!*scan_) {
    auto* l = new QLabel("No scan recorded yet.", box);
    l->setProperty("role", "muted");
    col->addWidget(l);
    return box;
  }
  const ScanResult& r = **scan_;
  auto* chips = new QWidget(box);
  chips->setObjectName("scanChips");
  auto* flow = new FlowLayout(chips, 8, 8);
  flow->setContentsMargins(0, 0, 0, 0);
  // Counts over kScanSeverities decide what appears: counts of 2, 0 and 5 give two chips and a
  // total of 7, while a total of 0 gives the single "No known vulnerabilities" chip.
  int64_t total = 0;
  for (const char* sev : kScanSeverities) {
    int64_t n = scanCount(r, sev);
    total += n;
    if (n <= 0) continue;
    auto* chip = new Chip(QString::number(n) + " " + sev, false, chips);
    QColor c = QColor::fromRgba(severityColor(sev));
    chip->setForeground(c);
    chip->setStyleSheet("background: " + cssColor(withAlpha(c, 0.15)) + ";");
    chip->setAutoFillBackground(false);
    flow->addWidget(chip);
  }
  if (total == 0) flow->addWidget(new Chip("No known vulnerabilities", false, chips));
  col->addWidget(chips);
  // Caps the list to keep the page short: 35 findings give rows for the first 20, in stored order,
  // and 3 findings give 3 rows. The explicit size_t is needed because the two arguments differ in
  // type.
  size_t shown = std::min<size_t>(r.vulnerabilities.size(), 20);
  for (size_t i = 0; i < shown; ++i) {
    const Vulnerability& v = r.vulnerabilities[i];
    auto* row = new QWidget(box);
    row->setObjectName("finding");
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    h->addWidget(new StatusDot(QColor::fromRgba(severityColor(v.severity)), 10, row), 0,
                 Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* title = new QLabel(qs(findingTitle(v)), row);
    texts->addWidget(title);
    std::string sub = findingSubtitle(v);
    if (!sub.empty()) {
      auto* s = new QLabel(qs(sub), row);
      s->setProperty("role", "muted");
      s->setWordWrap(true);
      texts->addWidget(s);
    }
    h->addLayout(texts, 1);
    col->addWidget(row);
  }
  return box;
}

// Rebuilds the whole page from the members. Clicks on the check and scan buttons lead here while
// the clicked button is still handling its signal, and that button sits inside content_, so the
// old content must not be deleted on the spot.
void ImageDetailScreen::render() {
  retireWidget(content_);
  const ColorScheme& s = AppTheme::scheme();
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget();
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(0);

  if (summary_.dangling) {
    QFrame* banner = makeCard(inner);
    banner->setObjectName("danglingBanner");
    // The object name in the selector limits the border to the banner; a plain QFrame rule would
    // also match the labels inside, since QLabel derives from QFrame.
    banner->setStyleSheet(QString("QFrame#danglingBanner { background: %1; border: 1px solid %2; "
                                  "border-radius: 10px; }")
                              .arg(cssColor(withAlpha(QColor::fromRgba(kWarningColor), 0.12)),
                                   cssColor(withAlpha(QColor::fromRgba(kWarningColor), 0.4))));
    auto* h = new QHBoxLayout(banner);
    h->setContentsMargins(12, 12, 12, 12);
    auto* icon = new QLabel(banner);
    icon->setPixmap(iconPixmap(Icon::warning, QColor::fromRgba(kWarningColor), 18));
    h->addWidget(icon);
    h->addWidget(new QLabel("This is a dangling image (no tags reference it).", banner), 1);
    col->addWidget(banner);
    col->addSpacing(16);
  }

  Rows overview = {{"Server", qs(summary_.serverName)}, {"Id", qs(summary_.shortId())}};
  if (!summary_.repoTags.empty()) overview.push_back({"Tags", qs(imageTitle(summary_))});
  overview.push_back({"Size", qs(formatBytes(summary_.sizeBytes))});
  overview.push_back({"Created", qs(formatLocalMillis(summary_.createdAt()))});
  overview.push_back({"Containers using this image", QString::number(summary_.containersCount)});
  col->addWidget(section("Overview", overview, inner));
  col->addSpacing(16);

  // Updates.
  auto* uh = new QHBoxLayout();
  uh->addWidget(heading("Updates", inner), 1);
  // A new button is made on each pass, so checkButton_ points to the one from the latest render
  // only.
  checkButton_ =
      new QPushButton(makeIcon(Icon::update, s.primary, 18), "Check for newer image", inner);
  checkButton_->setObjectName("checkUpdate");
  checkButton_->setProperty("variant", "text");
  checkButton_->setEnabled(!summary_.repoTags.empty() && !checking_);
  if (checking_) {
    auto* sp = new Spinner(14, 2, checkButton_);
    // The four leading spaces in the text make room for the spinner, which is placed by hand. The
    // button has no laid-out size yet, so its size hint is used: a height of 34 puts the 14-pixel
    // spinner at y = 10.
    sp->move(8, (checkButton_->sizeHint().height() - 14) / 2);
    checkButton_->setIcon(QIcon());
    checkButton_->setText("    Check for newer image");
  }
  connect(checkButton_, &QPushButton::clicked, this, [this] { checkForUpdate(); });
  uh->addWidget(checkButton_);
  col->addLayout(uh);
  // Only a successful check sets update_, so no card appears before the first one.
  if (update_) {
    QFrame* card = makeCard(inner);
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(12, 12, 12, 12);
    auto* icon = new QLabel(card);
    bool ok = update_->upToDate;
    icon->setPixmap(ok ? iconPixmap(Icon::check, QColor::fromRgba(kHealthyColor), 18)
                       : iconPixmap(Icon::newRelease, QColor::fromRgba(kWarningColor), 18));
    h->addWidget(icon);
    h->addWidget(new QLabel(ok ? "Up to date with the registry."
                               : "A newer image is available in the registry.",
                            card),
                 1);
    col->addSpacing(8);
    col->addWidget(card);
  }
  col->addSpacing(16);

  // Vulnerability scan.
  auto* sh = new QHBoxLayout();
  sh->addWidget(heading("Vulnerability scan", inner), 1);
  scanButton_ = new QPushButton(scanning_ ? QIcon() : makeIcon(Icon::shield, s.primary, 18),
                                scanning_ ? QString("    Scanning…") : QString("Scan now"), inner);
  scanButton_->setObjectName("scanNow");
  scanButton_->setProperty("variant", "text");
  // Stays enabled for an untagged image, unlike the update button, so that a click can show the
  // reason from runScan().
  scanButton_->setEnabled(!scanning_);
  if (scanning_) {
    auto* sp = new Spinner(14, 2, scanButton_);
    sp->move(8, (scanButton_->sizeHint().height() - 14) / 2);
  }
  connect(scanButton_, &QPushButton::clicked, this, [this] { runScan(); });
  sh->addWidget(scanButton_);
  col->addLayout(sh);
  if (!scanError_.isEmpty()) {
    col->addSpacing(4);
    auto* e = colored(scanError_, kFailedColor, inner);
    e->setObjectName("scanError");
    col->addWidget(e);
  }
  // Unset for an untagged image, which has no stored scan to load and cannot be scanned.
  if (scan_) {
    col->addSpacing(8);
    col->addWidget(buildScan(inner));
  }
  col->addSpacing(16);

  // Inspection.
  if (!detail_) {
    // An unset detail_ means the inspection has not answered yet; the branches below handle a
    // failed answer and a loaded one.
    auto* wrap = new QHBoxLayout();
    wrap->setContentsMargins(24, 24, 24, 24);
    wrap->addStretch(1);
    wrap->addWidget(new Spinner(24, 2, inner));
    wrap->addStretch(1);
    col->addLayout(wrap);
  } else if (!*detail_) {
    auto* l = new QLabel("Failed to load image detail: " + qs(detail_->error().toString()), inner);
    l->setWordWrap(true);
    col->addWidget(l);
  } else {
    // The first dereference opens the optional, the second the API result; both were tested above.
    const ImageDetail& d = **detail_;
    col->addWidget(section("Platform",
                           {{"Architecture", qs(d.architecture)},
                            {"OS", qs(d.os)},
                            {"Layers", QString::number(d.layers.size())}},
                           inner));
    col->addSpacing(16);
    col->addWidget(heading("Layers", inner));
    col->addSpacing(8);
    Rows layers;
    // Numbers start at 1 for the reader, so index 0 becomes "Layer 1".
    for (size_t i = 0; i < d.layers.size(); ++i)
      layers.push_back({"Layer " + QString::number(i + 1), qs(d.layers[i].digest)});
    if (layers.empty()) layers.push_back({"", "No layer information"});
    col->addWidget(section("", layers, inner));
    col->addSpacing(16);
    // Without labels the whole section is left out, whereas layers and environment variables show
    // a placeholder line.
    if (!d.labels.empty()) {
      col->addWidget(heading("Labels", inner));
      col->addSpacing(8);
      Rows labels;
      for (const auto& [k, v] : d.labels) labels.push_back({qs(k), qs(v)});
      col->addWidget(section("", labels, inner));
      col->addSpacing(16);
    }
    col->addWidget(heading("Environment variables", inner));
    col->addSpacing(8);
    Rows env;
    for (const auto& e : d.env) {
      auto [k, v] = splitEnvEntry(e);
      env.push_back({qs(k), qs(v)});
    }
    if (env.empty()) env.push_back({"", "No environment variables"});
    col->addWidget(section("", env, inner));
  }
  // Takes up spare height so that short content stays at the top.
  col->addStretch(1);
  // The scroll area takes ownership of inner, which was created without a parent. Its layout is
  // already filled, so it is sized and shown with its contents.
  scroll->setWidget(inner);
  // Remembered so that the next render() can retire this content before adding its own.
  content_ = scroll;
  addShown(body(), content_, 1);
}

}  // namespace vl::app
