/*
 * Paints and drives a numbered step list and a fold-out section, and puts secrets on the
 * clipboard. In the stepper, current_ alone decides the look: sync derives each header's state and
 * each content's visibility from it, so a change of step has to go through setCurrent. A tap on an
 * earlier header is only reported to the owner, who decides whether to move. The section keeps its
 * header's checked state, its flag and its body's visibility equal through setExpanded.
 */
#include "app/widgets/stepper.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>

#include "app/widgets/icons.h"
#include "app/widgets/literal_text.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// One step's header: a circle with the number (or a check when done), the
// title and the subtitle.
class StepHeader : public QAbstractButton {
 public:
  StepHeader(int number, QString title, QString subtitle, QWidget* parent)
      : QAbstractButton(parent),
        number_(number),
        title_(std::move(title)),
        subtitle_(std::move(subtitle)) {
    setCursor(Qt::PointingHandCursor);
    setText(literal(title_));  // a lone "&" would be a mnemonic
    setMinimumHeight(subtitle_.isEmpty() ? 40 : 52);
  }
  void setState(bool done, bool current) {
    done_ = done;
    current_ = current;
    update();
  }
  QSize sizeHint() const override { return {320, subtitle_.isEmpty() ? 40 : 52}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& s = AppTheme::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A 24 px circle, centred vertically: in a 52 px header it runs from y = 14 to y = 38.
    QRectF dot(4, height() / 2.0 - 12, 24, 24);
    bool lit = done_ || current_;
    p.setPen(Qt::NoPen);
    p.setBrush(lit ? s.primary : s.surfaceContainerHighest);
    p.drawEllipse(dot);
    if (done_) {
      // The inset of 4 on each side leaves 16 px, the size the check is requested in, so it isn't
      // rescaled.
      p.drawPixmap(dot.adjusted(4, 4, -4, -4).toRect(), iconPixmap(Icon::check, s.onPrimary, 16));
    } else {
      p.setPen(lit ? s.onPrimary : s.onSurfaceVariant);
      p.setFont(AppText::base(12, 600));
      p.drawText(dot, Qt::AlignCenter, QString::number(number_));
    }
    p.setPen(lit ? s.onSurface : s.onSurfaceVariant);
    p.setFont(AppText::titleSmall());
    // The same 40 px as the left margin Stepper gives the content, so title and content line up.
    int x = 40;
    if (subtitle_.isEmpty()) {
      p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter, title_);
      return;
    }
    // Two fixed rows inside the 52 px height: the title from 6 to 26, the subtitle from 26 to 44.
    p.drawText(QRect(x, 6, width() - x, 20), Qt::AlignVCenter, title_);
    p.setPen(s.onSurfaceVariant);
    p.setFont(AppText::bodySmall());
    p.drawText(QRect(x, 26, width() - x, 18), Qt::AlignVCenter, subtitle_);
  }

 private:
  int number_;
  QString title_, subtitle_;
  bool done_ = false, current_ = false;
};

class SectionHeader : public QAbstractButton {
 public:
  SectionHeader(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(literal(title));
    setCursor(Qt::PointingHandCursor);
    setCheckable(true);
  }
  QSize sizeHint() const override { return {240, 40}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& s = AppTheme::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.save();
    // The origin moves to the icon's centre so that the turn happens in place. Closed, the chevron
    // points right; open, it points down.
    p.translate(14, height() / 2.0);
    if (!isChecked()) p.rotate(-90);
    p.drawPixmap(-10, -10, iconPixmap(Icon::chevronDown, s.onSurfaceVariant, 20));
    p.restore();
    p.setPen(s.onSurface);
    p.setFont(AppText::titleSmall());
    p.drawText(QRect(32, 0, width() - 32, height()), Qt::AlignVCenter, drawnText(text()));
  }
};

}  // namespace

Stepper::Stepper(std::vector<Step> steps, QWidget* parent) : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  for (size_t i = 0; i < steps.size(); ++i) {
    Entry e;
    e.step = steps[i];
    auto* header = new StepHeader(static_cast<int>(i) + 1, steps[i].title, steps[i].subtitle, this);
    header->setObjectName("stepHeader");
    e.header = header;
    e.content = steps[i].content;
    e.content->setParent(this);
    int index = static_cast<int>(i);
    // The index is compared with current_ at the time of the click, not at construction.
    connect(header, &QAbstractButton::clicked, this, [this, index] {
      if (index < current_ && onHeaderTapped) onHeaderTapped(index);
    });
    col->addWidget(header);
    auto* indent = new QHBoxLayout();
    indent->setContentsMargins(40, 0, 0, 12);
    indent->addWidget(e.content);
    col->addLayout(indent);
    steps_.push_back(e);
  }
  // Takes up the spare height, so the headers stay together at the top.
  col->addStretch(1);
  sync();
}

void Stepper::setCurrent(int index) {
  // With three steps only 0 to 2 are accepted, so the last step can be current but never gets a
  // check.
  if (index < 0 || index >= count()) return;
  current_ = index;
  sync();
}

// With three steps and current_ = 1, the first shows a check, the second is open and the third is
// closed. The cast holds because the constructor makes every header a StepHeader.
void Stepper::sync() {
  for (int i = 0; i < count(); ++i) {
    static_cast<StepHeader*>(steps_[i].header)->setState(i < current_, i == current_);
    steps_[i].content->setVisible(i == current_);
  }
}

ExpandableSection::ExpandableSection(const QString& title, QWidget* body, QWidget* parent)
    : QWidget(parent), body_(body) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  header_ = new SectionHeader(title, this);
  header_->setObjectName("expandableHeader");
  body_->setParent(this);
  col->addWidget(header_);
  col->addWidget(body_);
  body_->setVisible(false);
  connect(header_, &QAbstractButton::toggled, this, [this](bool on) { setExpanded(on); });
}

void ExpandableSection::setExpanded(bool on) {
  expanded_ = on;
  // setChecked emits toggled, which calls this method again; the comparison ends that second
  // round, as the header already agrees by then.
  if (header_->isChecked() != on) header_->setChecked(on);
  body_->setVisible(on);
}

void copySecretToClipboard(const QString& text) {
  auto* data = new QMimeData();
  data->setText(text);
  // KDE's and other managers' "don't keep this" mark; Windows' history opt-outs.
  data->setData("x-kde-passwordManagerHint", "secret");
  data->setData("ExcludeClipboardContentFromMonitorProcessing", QByteArray(4, '\0'));
  data->setData("CanIncludeInClipboardHistory", QByteArray(4, '\0'));
  data->setData("CanUploadToCloudClipboard", QByteArray(4, '\0'));
  // The clipboard takes ownership of the data. Text and marks go in together, so no clipboard
  // manager sees the secret without them.
  QGuiApplication::clipboard()->setMimeData(data);
}

}  // namespace vl::app
