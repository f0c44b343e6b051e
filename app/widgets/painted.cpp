/*
 * Paints the theme's small widgets with QPainter and gives list rows painters that need no widget
 * per item. A row's pill goes through two caches, one for laid-out text and one for the capsule
 * picture; both are used on the GUI thread only, and other callers get direct layout and drawing.
 * The widgets keep little state: a setter stores the new value and schedules a repaint, and
 * adjusts the geometry where the size depends on it. Measuring and painting share fonts and
 * paddings, so a number changed in a size hint has to change in the matching paintEvent as well.
 */
#include "app/widgets/painted.h"

#include <QCache>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPushButton>
#include <QTextLayout>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "app/widgets/theme.h"

namespace vl::app {

// A small rounded label: text at 11 px in `c` on `c` at 12 %.
int paintTag(QPainter* p, int x, int centreY, const QString& text, QColor c) {
  // Leaves the painter's font, pen and brush changed, so the caller sets its own again before
  // drawing on.
  QFont f = AppText::base(11, 500);
  QFontMetrics fm(f);
  QRect r(x, centreY - 9, fm.horizontalAdvance(text) + 12, 18);
  p->setPen(Qt::NoPen);
  p->setBrush(withAlpha(c, 0.12));
  p->drawRoundedRect(r, 4, 4);
  p->setFont(f);
  p->setPen(c);
  p->drawText(r, Qt::AlignCenter, text);
  // QRect::right() is the last pixel inside: a 30 px text at x = 100 makes a 42 px tag ending at
  // 141, and the next item starts at 149.
  return r.right() + 8;
}

// Answers a copy rather than a reference, because a later insert may evict the kept entry while a
// caller still uses it.
TextLine keptTextLine(const QFont& font, const QString& text, int width) {
  // Row texts are short; a long one is laid out each time rather than kept.
  const bool keep = text.size() <= 512 && QCoreApplication::instance() &&
                    QThread::currentThread() == QCoreApplication::instance()->thread();
  // Enough for the texts of a few screens of rows, scrolled back and forth;
  // never destroyed, as layouts must not outlive the fonts at exit.
  static auto* kept = new QCache<QString, TextLine>(1024);
  // The separators keep neighbouring parts apart: width 1 with text "23" and width 12 with text
  // "3" would otherwise share a key. The colour is not in the key, as the pen sets it when the
  // line is drawn.
  QString key;
  if (keep) {
    key = font.key() + QChar(0x1f) + QString::number(width) + QChar(0x1f) + text;
    if (const TextLine* hit = kept->object(key)) return *hit;
  }
  auto line = std::make_unique<TextLine>();
  const QFontMetrics fm(font);
  line->shown = width < 0 ? text : fm.elidedText(text, Qt::ElideRight, width);
  line->advance = fm.horizontalAdvance(line->shown);
  // Kept as a fraction, so that drawTextLine centres without a rounding step.
  line->height = QFontMetricsF(font).height();
  // Tabs and line breaks are laid out by drawText's own rules.
  static const QString breaks =
      QStringLiteral("\t\n\r\v\f") + QChar(QChar::LineSeparator) + QChar(QChar::ParagraphSeparator);
  // Looks at the shown text, so a tab that eliding has cut away does not rule out the kept layout.
  for (QChar ch : line->shown)
    if (breaks.contains(ch)) line->plain = false;
  if (line->plain) {
    line->laid.setText(line->shown);
    line->laid.setTextFormat(Qt::PlainText);
    // Lays the text out now, for this font and no transform. QStaticText does it again when the
    // painter's font differs, so drawTextLine should get the same font as was passed here.
    line->laid.prepare(QTransform(), font);
  }
  TextLine out = *line;
  // The cache takes ownership here, which is why `out` was copied first. Each entry costs the
  // default 1, so the limit counts lines and the least recently used go first.
  if (keep) kept->insert(key, line.release());
  return out;
}

void drawTextLine(QPainter* p, const QFont& font, const QRect& r, int vertical,
                  const TextLine& line) {
  p->setFont(font);
  if (!line.plain) {
    p->drawText(r, Qt::AlignLeft | vertical, line.shown);
    return;
  }
  // Qt::AlignTop keeps this start. Otherwise the spare height goes above the line, whole or
  // halved: a 15 px line centred in a 22 px r starts 3.5 px down. A line taller than r has
  // negative spare height and can start above r.
  qreal y = r.top();
  if (vertical & Qt::AlignBottom)
    y = r.top() + r.height() - line.height;
  else if (vertical & Qt::AlignVCenter)
    y = r.top() + (r.height() - line.height) / 2;
  // drawText clips to its rectangle when the text does not fit in it.
  const bool clip = line.height > r.height() || line.laid.size().width() > r.width();
  // Saved and restored only when clipping, so that the usual fitting line avoids that cost. The
  // clip is intersected with the caller's own and does not outlast this call.
  if (clip) {
    p->save();
    p->setClipRect(r, Qt::IntersectClip);
  }
  p->drawStaticText(QPointF(r.left(), y), line.laid);
  if (clip) p->restore();
}

// The status pill: a dot and the label in the tone's colour in a capsule.
namespace {

// The pill's capsule and dot in r.
void paintPillShape(QPainter* p, QRect r, QColor c) {
  // Radius 11 is half of the 22 px height paintPill asks for, which makes the ends half circles.
  // The dot covers 7.5 to 14.5 px from the left, clear of the label that starts at 20.
  p->setPen(Qt::NoPen);
  p->setBrush(withAlpha(c, 0.14));
  p->drawRoundedRect(r, 11, 11);
  p->setBrush(c);
  p->drawEllipse(QPointF(r.left() + 11, r.center().y() + 0.5), 3.5, 3.5);
}

// The capsule and dot from a kept picture, where the painter moves by whole
// device pixels only: the blended rounded edge was the dearest part of a
// painted list row, drawn again on every scroll step.
bool drawKeptPillShape(QPainter* p, QRect r, QColor c) {
  const QTransform& t = p->transform();
  const qreal dpr = p->device() ? p->device()->devicePixelRatioF() : 1.0;
  // A scale, a rotation or a fractional offset would put the picture's pixels between device
  // pixels and blur them. QPixmapCache also belongs to the main thread. False is answered before
  // anything is drawn, so the caller can paint the shape directly without doubling it.
  if (t.type() > QTransform::TxTranslate || t.dx() != std::floor(t.dx()) ||
      t.dy() != std::floor(t.dy()) || dpr != std::floor(dpr) || !QCoreApplication::instance() ||
      QThread::currentThread() != QCoreApplication::instance()->thread())
    return false;
  const bool smooth = p->testRenderHint(QPainter::Antialiasing);
  // The key holds what changes the pixels: width, colour with alpha, pixel ratio and antialiasing.
  // Height is left out because paintPill, the one caller, always asks for 22.
  const QString key = QStringLiteral("vl-pill:%1:%2:%3:%4")
                          .arg(r.width())
                          .arg(c.rgba(), 8, 16, QLatin1Char('0'))
                          .arg(dpr)
                          .arg(smooth ? 1 : 0);
  QPixmap kept;
  if (!QPixmapCache::find(key, &kept)) {
    // Sized in device pixels but drawn in logical ones: an 80 x 22 pill at ratio 2 gets a 160 x 44
    // picture.
    kept = QPixmap(r.size() * dpr);
    kept.setDevicePixelRatio(dpr);
    // A new pixmap's content is undefined, and the corners outside the capsule must let the row
    // show through.
    kept.fill(Qt::transparent);
    QPainter q(&kept);
    q.setRenderHint(QPainter::Antialiasing, smooth);
    // Drawn at the origin rather than at r, so one picture serves pills of this width at every
    // position.
    paintPillShape(&q, QRect(QPoint(0, 0), r.size()), c);
    q.end();
    // `kept` stays usable for the draw below even if the cache does not take it.
    QPixmapCache::insert(key, kept);
  }
  p->drawPixmap(r.topLeft(), kept);
  return true;
}

}  // namespace

int paintPill(QPainter* p, int x, int centreY, const QString& text, QColor c, bool right) {
  QFont f = AppText::base(12, 500);
  const TextLine label = keptTextLine(f, text);
  // 20 px on the left for the dot, 8 on the right and 2 to spare, so that a label slightly wider
  // than its rounded advance is not clipped. A 50 px label gives an 80 px pill.
  int w = label.advance + 30;
  if (right) x -= w;
  QRect r(x, centreY - 11, w, 22);
  if (!drawKeptPillShape(p, r, c)) paintPillShape(p, r, c);
  p->setPen(c);
  drawTextLine(p, f, r.adjusted(20, 0, -8, 0), Qt::AlignVCenter, label);
  // With `right` and x = 300, an 80 px pill answers 220, its bare left edge; the caller adds its
  // own gap. Without it, a pill at 100 ends at 179 and answers 187, gap included.
  return right ? x : r.right() + 8;
}

QColor toneQColor(StatusTone tone) {
  // fromRgba keeps the alpha byte, which the QColor(QRgb) constructor would ignore.
  return QColor::fromRgba(toneColor(tone));
}

namespace {
// Mixes each channel in a straight line: t = 0 gives a, t = 1 gives b, and 0.4 blended a quarter
// towards white gives 0.55. Alpha is not carried over; the result is opaque.
QColor blend(QColor a, QColor b, double t) {
  return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                          static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                          static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t));
}
// Shared by the size hints and paintEvent, so that the label is measured with the letter spacing
// it is drawn with.
QFont pillFont() {
  QFont f = AppText::base(11, 600);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.2);
  return f;
}
}  // namespace

// ---- StatusPill

StatusPill::StatusPill(QString label, StatusTone tone, QWidget* parent)
    : QWidget(parent), label_(std::move(label)), tone_(tone) {
  setAccessibleName("Status: " + label_);
  // Maximum makes the size hint an upper limit: the pill may shrink down to minimumSizeHint,
  // eliding its label, but does not stretch in a wide row.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void StatusPill::set(QString label, StatusTone tone) {
  label_ = std::move(label);
  tone_ = tone;
  setAccessibleName("Status: " + label_);
  // The width depends on the label, so the layout has to ask for the hint again; update() alone
  // would repaint at the old size.
  updateGeometry();
  update();
}

QSize StatusPill::sizeHint() const {
  // The painter measures in fractions (letter spacing); a rounded-down width
  // would cut the label with an ellipsis.
  QFontMetrics fm(pillFont());
  int text = static_cast<int>(std::ceil(QFontMetricsF(pillFont()).horizontalAdvance(label_))) + 1;
  // Must match the text rectangle in paintEvent, which takes 21 px off the left and 11 off the
  // right. A label measuring 40.3 px counts as 42, the pill becomes 74 wide, and 74 - 32 leaves
  // exactly 42.
  return {8 + 6 + 6 + text + 10 + 2, fm.height() + 4 + 2};
}

QSize StatusPill::minimumSizeHint() const {
  QFontMetrics fm(pillFont());
  return {8 + 6 + 6 + fm.horizontalAdvance(QStringLiteral("…")) + 10 + 2, fm.height() + 6};
}

void StatusPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor c = toneQColor(tone_);
  // A 1 px pen is centred on its path; the half-pixel inset puts the outline on whole pixels and
  // inside the widget.
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(withAlpha(c, 0.35), 1));
  p.setBrush(withAlpha(c, 0.12));
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QRectF(8 + 1, height() / 2.0 - 3, 6, 6));
  p.setPen(blend(c, Qt::white, 0.25));
  p.setFont(pillFont());
  QRect text(8 + 1 + 6 + 6, 0, width() - (8 + 1 + 6 + 6) - 10 - 1, height());
  // Uses the painter's metrics, which follow the pill font set above; the widget's own
  // fontMetrics() would cut at the wrong place.
  p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
             p.fontMetrics().elidedText(label_, Qt::ElideRight, text.width()));
}

// ---- StatusDot

StatusDot::StatusDot(QColor color, int size, QWidget* parent) : QWidget(parent), color_(color) {
  setFixedSize(size, size);
}

void StatusDot::setColor(QColor c) {
  color_ = c;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(rect());
}

// ---- Spinner

Spinner::Spinner(int size, double stroke, QWidget* parent) : QWidget(parent), stroke_(stroke) {
  setFixedSize(size, size);
  setAccessibleName("Loading");
  // 12 degrees every 16 ms is 30 steps a turn, about half a second. The timer is not started here:
  // showEvent and hideEvent run it, so a hidden spinner causes no wakeups.
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 12) % 360;
    update();
  });
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(AppTheme::scheme().primary, stroke_);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // Half the stroke lies outside the arc's path, so the path moves in by that much plus half a
  // pixel: 1.5 px for a stroke of 2.
  double m = stroke_ / 2 + 0.5;
  // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. The negated start
  // makes the arc turn clockwise; its span is three quarters of a circle.
  p.drawArc(QRectF(rect()).adjusted(m, m, -m, -m), -angle_ * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent*) {
  timer_.start();
}

void Spinner::hideEvent(QHideEvent*) {
  timer_.stop();
}

QWidget* progressPage(QWidget* parent) {
  // Without a parent the returned page belongs to the caller. The equal stretches above and below
  // the spinner keep it in the middle at every height.
  auto* w = new QWidget(parent);
  w->setObjectName("page");
  w->setAttribute(Qt::WA_StyledBackground);
  auto* l = new QVBoxLayout(w);
  l->addStretch(1);
  l->addWidget(new Spinner(40, 4, w), 0, Qt::AlignCenter);
  l->addStretch(1);
  return w;
}

// ---- Switch

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  // QAbstractButton handles clicks, keys and the toggled state; this class adds only the look.
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void Switch::paintEvent(QPaintEvent*) {
  const ColorScheme& s = AppTheme::scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Applies to the track and the knob alike, so a disabled switch fades as a whole.
  p.setOpacity(isEnabled() ? 1.0 : 0.38);
  QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  bool on = isChecked();
  p.setPen(on ? Qt::NoPen : QPen(s.outline, 2));
  p.setBrush(on ? s.primary : s.surfaceContainerHighest);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  double d = on ? 24 : 16;
  // In the 52 x 32 widget the track runs from x = 1 to 51. On, the 24 px knob is centred at 35 and
  // ends at 47; off, the 16 px knob is centred at 13 and starts at 5. Both stay 4 px from their
  // end of the track.
  double cx = on ? track.right() - 4 - d / 2 : track.left() + 8 + d / 2 - 4;
  p.setPen(Qt::NoPen);
  p.setBrush(on ? s.onPrimary : s.outline);
  p.drawEllipse(QPointF(cx, track.center().y()), d / 2, d / 2);
}

// ---- SegmentedButton

SegmentedButton::SegmentedButton(const QStringList& segments, int selected, QWidget* parent)
    : QWidget(parent), segments_(segments), selected_(selected) {
  setFixedHeight(36);
}

void SegmentedButton::setSelected(int i) {
  // An unchanged or out-of-range index does nothing, so onChanged hears of real changes only. It
  // also hears of those made from code, and a handler that sets the same index again does not
  // loop.
  if (i == selected_ || i < 0 || i >= segments_.size()) return;
  selected_ = i;
  update();
  // Called last, so that a handler reading selected() gets the new index.
  if (onChanged) onChanged(i);
}

QSize SegmentedButton::sizeHint() const {
  QFontMetrics fm(AppText::labelLarge());
  int w = 0;
  // All segments get the width of the widest one, since segmentRect divides the widget evenly.
  for (auto& s : segments_) w = std::max(w, fm.horizontalAdvance(s) + 32);
  return {w * static_cast<int>(segments_.size()), 36};
}

QRect SegmentedButton::segmentRect(int i) const {
  // At least 1, to keep the division below valid for an empty list.
  int n = std::max<int>(1, static_cast<int>(segments_.size()));
  int w = width() / n;
  // The last segment takes the remainder: 100 px in three parts gives 33, 33 and 34, leaving no
  // uncovered strip at the right.
  return QRect(i * w, 0, i == n - 1 ? width() - i * w : w, height());
}

void SegmentedButton::paintEvent(QPaintEvent*) {
  const ColorScheme& s = AppTheme::scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath clip;
  clip.addRoundedRect(outer, outer.height() / 2, outer.height() / 2);
  // Cuts the square fills of the end segments to the rounded outline.
  p.setClipPath(clip);
  p.setFont(AppText::labelLarge());
  for (int i = 0; i < segments_.size(); ++i) {
    QRect r = segmentRect(i);
    bool on = i == selected_;
    if (on) p.fillRect(r, s.primaryContainer);
    p.setPen(on ? s.onPrimaryContainer : s.onSurfaceVariant);
    p.drawText(r, Qt::AlignCenter, segments_[i]);
    if (i > 0) {
      p.setPen(QPen(s.outlineVariant, 1));
      p.drawLine(QPointF(r.left() + 0.5, 0), QPointF(r.left() + 0.5, height()));
    }
  }
  // The outline is drawn unclipped, as the clip follows the same path and would cut off the outer
  // half of its stroke.
  p.setClipping(false);
  p.setPen(QPen(s.outlineVariant, 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(clip);
}

void SegmentedButton::mousePressEvent(QMouseEvent* e) {
  // The segments do not overlap, so at most one matches. The choice is made on the press, with
  // whichever mouse button.
  for (int i = 0; i < segments_.size(); ++i)
    if (segmentRect(i).contains(e->position().toPoint())) setSelected(i);
}

// ---- NoticeBanner

NoticeBanner::NoticeBanner(StatusTone tone, Icon icon, const QString& title, const QString& message,
                           const QString& actionLabel, std::function<void()> onAction,
                           QWidget* parent)
    : QFrame(parent), tone_(tone) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  auto* ic = new QLabel(this);
  // The icon takes the tone's colour once, here, while paintEvent asks for it at each repaint.
  ic->setPixmap(iconPixmap(icon, toneQColor(tone), 20));
  row->addWidget(ic, 0, Qt::AlignTop);
  auto* col = new QVBoxLayout();
  col->setSpacing(2);
  auto* t = new QLabel(title, this);
  t->setFont(AppText::titleSmall());
  t->setWordWrap(true);
  auto* m = new QLabel(message, this);
  m->setFont(AppText::bodySmall());
  m->setProperty("role", "muted");
  m->setWordWrap(true);
  col->addWidget(t);
  col->addWidget(m);
  row->addLayout(col, 1);
  // A button needs both a label and a callback; with only one of them the banner has no action.
  if (!actionLabel.isEmpty() && onAction) {
    auto* b = new QPushButton(actionLabel, this);
    b->setProperty("variant", "text");
    connect(b, &QPushButton::clicked, this, std::move(onAction));
    row->addWidget(b, 0, Qt::AlignTop);
  }
}

void NoticeBanner::paintEvent(QPaintEvent*) {
  // Replaces QFrame's own painting, so frame style settings have no effect. The labels and the
  // button are child widgets and draw on top.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor c = toneQColor(tone_);
  p.setPen(QPen(withAlpha(c, 0.40), 1));
  p.setBrush(withAlpha(c, 0.08));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

QFrame* makeCard(QWidget* parent) {
  auto* f = new QFrame(parent);
  // Nothing is styled here; the object name is what a style sheet can select.
  f->setObjectName("card");
  return f;
}

QFrame* makeDivider(QWidget* parent, bool vertical) {
  auto* f = new QFrame(parent);
  f->setObjectName("divider");
  if (vertical) {
    // The colour is written into the sheet at creation and is not updated here when the scheme
    // changes.
    f->setStyleSheet(QString("background: %1; min-width: 1px; max-width: 1px;")
                         .arg(cssColor(AppTheme::scheme().outlineVariant)));
  }
  return f;
}

// ---- AppLogo

AppLogo::AppLogo(int size, QWidget* parent) : QWidget(parent) {
  setFixedSize(size, size);
  setAccessibleName("Vantorelwick logo");
}

void AppLogo::paintEvent(QPaintEvent*) {
  const ColorScheme& s = AppTheme::scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Every measure is a fraction of the width, so the mark scales as a whole: at 100 px the strokes
  // are 11 px thick and the dot between their tops is 14 px across.
  double w = width();
  p.setPen(Qt::NoPen);
  p.setBrush(s.primaryContainer);
  p.drawRoundedRect(QRectF(0, 0, w, w), w * 0.24, w * 0.24);
  // A "V" of two strokes over three stacked bars: a fleet under one hand.
  QPen pen(s.primary, w * 0.11);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  QPainterPath v;
  v.moveTo(w * 0.26, w * 0.26);
  v.lineTo(w * 0.5, w * 0.74);
  v.lineTo(w * 0.74, w * 0.26);
  // With a brush set, drawPath would close the open V and fill it as a triangle.
  p.setBrush(Qt::NoBrush);
  p.drawPath(v);
  p.setPen(Qt::NoPen);
  p.setBrush(s.onPrimaryContainer);
  p.drawEllipse(QPointF(w * 0.5, w * 0.26), w * 0.07, w * 0.07);
}

// ---- Avatar

Avatar::Avatar(QString letter, int radius, QWidget* parent)
    : QWidget(parent), letter_(std::move(letter)), radius_(radius) {
  setFixedSize(radius * 2, radius * 2);
}

void Avatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(0xFF31373E));
  p.drawEllipse(rect());
  QColor fg = QColor::fromRgba(0xFFA2ACB7);
  if (letter_.isEmpty()) {
    // Leaves 4 px on each side: radius 16 gives a 24 px icon in a 32 px circle.
    int s = radius_ * 2 - 8;
    p.drawPixmap(4, 4, iconPixmap(Icon::person, fg, s, true));
    return;
  }
  p.setPen(fg);
  p.setFont(AppText::base(radius_, 600));
  p.drawText(rect(), Qt::AlignCenter, letter_);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  // Ignored lets the layout give whatever width there is, so a long text does not push its
  // neighbours away.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const {
  return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + 8, fontMetrics().height()};
}

QSize ElidedLabel::sizeHint() const {
  return {fontMetrics().horizontalAdvance(text()) + 2, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = contentsRect();
  p.setFont(font());
  p.setPen(palette().color(foregroundRole()));
  // Drawn here instead of by QLabel, so markup in the text appears literally and the label's
  // alignment is not used.
  p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft,
             fontMetrics().elidedText(text(), mode_, r.width()));
}

ClampedLabel::ClampedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(text, parent), maxLines_(std::max(1, maxLines)) {
  // shownLines measures the text character by character as it stands, so it must not be taken for
  // rich text.
  setTextFormat(Qt::PlainText);
  QSizePolicy p(QSizePolicy::Ignored, QSizePolicy::Preferred);
  p.setHeightForWidth(true);
  setSizePolicy(p);
}

QStringList ClampedLabel::shownLines(int width) const {
  QStringList out;
  const QString t = text();
  if (t.isEmpty() || width <= 0) return out;
  QTextLayout layout(t, font());
  QTextOption option;
  // Breaks inside a word when the word alone is wider than the line, as a long path or identifier
  // may be.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<QTextLine> lines;
  // Lays out up to one line more than allowed. The extra line is never shown: with a limit of 2, a
  // third line just proves that the text goes on. Stopping there also spares laying out the rest
  // of a long text.
  while (static_cast<int>(lines.size()) <= maxLines_) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width must be set before the next createLine(), which starts where this line ended.
    line.setLineWidth(width);
    lines.push_back(line);
  }
  layout.endLayout();
  const bool cut = static_cast<int>(lines.size()) > maxLines_;
  const int n = std::min(static_cast<int>(lines.size()), maxLines_);
  for (int k = 0; k < n; ++k) {
    const QTextLine& line = lines[k];
    if (k == n - 1 && cut) {
      // The rest of the text on one line, cut with an ellipsis where it stops fitting.
      QString rest = t.mid(line.textStart()).simplified();
      out << fontMetrics().elidedText(rest, Qt::ElideRight, width);
    } else {
      out << t.mid(line.textStart(), line.textLength()).trimmed();
    }
  }
  return out;
}

int ClampedLabel::heightForWidth(int width) const {
  QMargins m = contentsMargins();
  int lines = static_cast<int>(shownLines(width - m.left() - m.right()).size());
  // Counts the same lines paintEvent draws, at the same line spacing. An empty text still takes
  // the height of one line.
  return std::max(1, lines) * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

QSize ClampedLabel::sizeHint() const {
  // Before the first layout the width may be tiny, which would give a very tall hint; 200 is the
  // least it assumes.
  int w = std::max(width(), 200);
  return {w, heightForWidth(w)};
}

QSize ClampedLabel::minimumSizeHint() const {
  return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + 8, fontMetrics().lineSpacing()};
}

void ClampedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = contentsRect();
  p.setFont(font());
  p.setPen(palette().color(foregroundRole()));
  const int step = fontMetrics().lineSpacing();
  int y = r.top();
  for (const QString& line : shownLines(r.width())) {
    // Draws a line while no more than half of it sticks out below: with 16 px lines, the third is
    // drawn in a height of 40 and dropped in one of 39.
    if (y + step > r.bottom() + 1 + step / 2) break;
    p.drawText(QRect(r.left(), y, r.width(), step), Qt::AlignLeft | Qt::AlignVCenter, line);
    y += step;
  }
}

void ClampedLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  // Both events can change the font's metrics and with them the wrapping, so the layout has to ask
  // for the height again.
  if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) updateGeometry();
}

}  // namespace vl::app
