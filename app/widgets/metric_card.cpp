/*
 * Builds a card that shows one metric as a heading, a large value, a caption, a small chart and a
 * footer. The constructor first turns the points into a model, then fills labels from it once,
 * from top to bottom. The chart widget keeps a reference to that same model and reads it again at
 * every paint, while the labels hold their own text.
 */
#include "app/widgets/metric_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// The line over a fixed 0..100 by 0..window frame, grid lines at 0, 50 and 100.
class Sparkline : public QWidget {
 public:
  // Stores a reference, so the model passed in must not be a temporary.
  Sparkline(const MetricCardModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    setFixedHeight(56);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double w = width() - 1, h = height() - 1;
    QPen grid(AppTheme::scheme().outlineVariant, 1);
    grid.setDashPattern({3, 4});
    p.setPen(grid);
    for (double y : {0.0, 50.0, 100.0}) {
      // Turns the scale over, since y grows downwards in Qt. At height 56, h is 55, so 100, 50 and
      // 0 land on 0.5, 28 and 55.5.
      double py = 0.5 + h * (1 - y / 100);
      p.drawLine(QPointF(0, py), QPointF(w, py));
    }
    // One point makes no line, and a zero xMax would be a divisor below. The grid is already
    // drawn, so it stays visible alone.
    if (m_.line.size() < 2 || m_.xMax <= 0) return;
    QPainterPath path;
    for (size_t i = 0; i < m_.line.size(); ++i) {
      // Values are not clamped: one above 100 gets a negative y, past the top edge.
      QPointF pt(w * m_.line[i].first / m_.xMax, h * (1 - m_.line[i].second / 100));
      if (i == 0)
        path.moveTo(pt);
      else
        path.lineTo(pt);
    }
    QColor c = QColor::fromRgba(m_.lineColor);
    // The fill works on a copy, taken down to the bottom edge and closed; the original stays open,
    // so the stroke follows just the data.
    QPainterPath area = path;
    area.lineTo(w * m_.line.back().first / m_.xMax, h);
    area.lineTo(w * m_.line.front().first / m_.xMax, h);
    area.closeSubpath();
    p.fillPath(area, withAlpha(c, c.alphaF() * 0.05));
    p.setPen(QPen(c, 1.5));
    p.drawPath(path);
  }

 private:
  // Owned by the card, which must keep it alive and in place while this widget can paint.
  const MetricCardModel& m_;
};

}  // namespace

MetricCard::MetricCard(const QString& title, Icon icon, std::vector<MetricPoint> points,
                       std::chrono::microseconds window, Instant now, bool disconnected,
                       QWidget* parent)
    : QFrame(parent), model_(metricCardModel(points, window, now, disconnected)) {
  const ColorScheme& s = AppTheme::scheme();
  QColor muted = QColor::fromRgba(kMutedColor);
  setObjectName("card");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(0);
  auto* head = new QHBoxLayout();
  head->setSpacing(8);
  auto* ic = new QLabel(this);
  ic->setPixmap(iconPixmap(icon, s.onSurfaceVariant, 16));
  auto* t = new QLabel(title, this);
  t->setFont(AppText::labelLarge());
  t->setStyleSheet(QString("color: %1; border: 0;").arg(cssColor(s.onSurfaceVariant)));
  head->addWidget(ic);
  // The stretch gives the title the spare width, which pushes a pill to the right end.
  head->addWidget(t, 1);
  if (model_.pill)
    head->addWidget(
        new StatusPill(QString::fromStdString(model_.pill->label), model_.pill->tone, this));
  col->addLayout(head);
  col->addSpacing(8);
  auto* valueRow = new QHBoxLayout();
  valueRow->setSpacing(2);
  auto* value = new QLabel(QString::fromStdString(model_.value), this);
  value->setObjectName("metricValue");
  value->setFont(AppText::headlineMedium());
  value->setStyleSheet(
      QString("color: %1; border: 0;").arg(cssColor(model_.mutedValue ? muted : s.onSurface)));
  valueRow->addWidget(value, 0, Qt::AlignBaseline);
  if (model_.percentSign) {
    auto* pct = new QLabel("%", this);
    pct->setFont(AppText::titleMedium());
    pct->setStyleSheet(QString("color: %1; border: 0;").arg(cssColor(muted)));
    valueRow->addWidget(pct, 0, Qt::AlignBaseline);
  }
  valueRow->addStretch(1);
  col->addLayout(valueRow);
  auto* caption = new QLabel(QString::fromStdString(model_.caption), this);
  caption->setObjectName("metricCaption");
  caption->setFont(AppText::bodySmall());
  caption->setStyleSheet(QString("color: %1; border: 0;").arg(cssColor(s.onSurfaceVariant)));
  col->addWidget(caption);
  col->addSpacing(12);
  // A text in the model takes the chart's place, at the same fixed height of 56, so the card's
  // height does not depend on which is shown.
  if (model_.chartText) {
    auto* text = new QLabel(QString::fromStdString(*model_.chartText), this);
    text->setFixedHeight(56);
    text->setAlignment(Qt::AlignCenter);
    text->setFont(AppText::bodySmall());
    text->setStyleSheet(QString("color: %1; border: 0;").arg(cssColor(muted)));
    col->addWidget(text);
  } else {
    col->addWidget(new Sparkline(model_, this));
  }
  col->addSpacing(4);
  auto* foot = new QHBoxLayout();
  for (auto* text : {&model_.footerLeft, &model_.footerRight}) {
    auto* l = new QLabel(QString::fromStdString(*text), this);
    l->setFont(AppText::base(11, 500));
    l->setStyleSheet(QString("color: %1; border: 0;").arg(cssColor(muted)));
    foot->addWidget(l);
    // Comparing addresses, not contents, picks out the left text even when both are equal; the
    // stretch after it moves the right one to the far edge.
    if (text == &model_.footerLeft) foot->addStretch(1);
  }
  col->addLayout(foot);
}

}  // namespace vl::app
