/*
 * Defines the dark and light colour sets and turns one of them into the look of the whole
 * application. AppTheme::apply is the entry point: it installs the style, the font, the palette
 * and a generated style sheet, then stores the scheme in one shared object. Painting code reads
 * that object through AppTheme::scheme, and it holds the dark set until apply has run. The style
 * sheet covers most widget kinds, the palette serves what is drawn from palette colours, and
 * AppStyle paints the tick boxes. Text helpers at the end give hand-painted and custom widgets
 * matching fonts.
 */
#include "app/widgets/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QStyleOption>
#include <algorithm>
#include <cmath>

#include "app/widgets/input_policy.h"

namespace vl::app {

namespace {
// The top byte is the alpha: 0xFF34B8A6 is an opaque 34B8A6. QColor's plain QRgb constructor would
// ignore that byte.
QColor rgb(uint32_t argb) {
  return QColor::fromRgba(argb);
}
// Built on first use, so it can be read before apply has run. It returns a writable reference,
// which apply uses to replace the colours.
ColorScheme& currentScheme() {
  static ColorScheme s = AppTheme::dark();
  return s;
}

// Fusion draws tick boxes from the window colour, which on the dark surfaces
// leaves a dark grey box on dark grey: ours are outlined in the variant text
// colour and filled with primary when ticked, in boxes and in item views alike.
class AppStyle : public QProxyStyle {
 public:
  // The proxy style takes ownership of the Fusion style it wraps.
  AppStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
  void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p,
                     const QWidget* w) const override {
    if (pe != PE_IndicatorCheckBox && pe != PE_IndicatorItemViewItemCheck)
      return QProxyStyle::drawPrimitive(pe, opt, p, w);
    // Read at each paint, so the boxes follow a newly applied scheme without a new style object.
    const ColorScheme& s = currentScheme();
    const bool on = opt->state & State_On;
    // The half-ticked state of a three-state box; it is drawn as a dash.
    const bool partial = opt->state & State_NoChange;
    const double alpha = (opt->state & State_Enabled) ? 1.0 : 0.38;
    QRectF box = QRectF(opt->rect).adjusted(1.5, 1.5, -1.5, -1.5);
    double side = std::min(box.width(), box.height());
    // Cuts the area to a centred square. A 20 x 16 rectangle is 17 x 13 after the inset, so the
    // box is 13 x 13 and runs from x = 3.5 to x = 16.5.
    box = QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (on || partial) {
      p->setPen(Qt::NoPen);
      p->setBrush(withAlpha(s.primary, alpha));
      p->drawRoundedRect(box, 2.5, 2.5);
      // The line grows with the box but never gets thinner than 1.6: a side of 16 gives 2, a side
      // of 10 would give 1.25 and gets 1.6.
      QPen mark(withAlpha(s.onPrimary, alpha), std::max(1.6, side / 8));
      mark.setCapStyle(Qt::RoundCap);
      mark.setJoinStyle(Qt::RoundJoin);
      p->setPen(mark);
      if (partial) {
        p->drawLine(QPointF(box.left() + side * 0.25, box.center().y()),
                    QPointF(box.right() - side * 0.25, box.center().y()));
      } else {
        // The points are fractions of the side, with y growing downwards: from the left middle
        // down to the low point at 0.72, then up to the right.
        QPainterPath tick;
        tick.moveTo(box.left() + side * 0.22, box.top() + side * 0.52);
        tick.lineTo(box.left() + side * 0.42, box.top() + side * 0.72);
        tick.lineTo(box.left() + side * 0.78, box.top() + side * 0.30);
        p->setBrush(Qt::NoBrush);
        p->drawPath(tick);
      }
    } else {
      p->setPen(QPen(withAlpha(s.onSurfaceVariant, alpha), 2));
      p->setBrush(Qt::NoBrush);
      // Half of the 2 px pen falls outside the path. Drawn 0.5 inside the box, the outline reaches
      // 0.5 beyond it, which the 1.5 px inset above leaves room for.
      p->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 2.5, 2.5);
    }
    p->restore();
  }
};

// A style-sheet drop-down draws its arrow only from an image, and the style sheet reads images
// from files: the chevron is painted once per colour into the cache folder. Without a folder to
// write in, drop-downs go without an arrow, as before.
QString dropDownArrow(const QColor& color) {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  // The name carries the colour with its alpha as eight hex digits, so FFA2ACB7 gives
  // "drop-down-arrow-ffa2acb7.png". The normal and the faded arrow therefore get separate files.
  const QString path =
      dir + QString("/drop-down-arrow-%1.png").arg(color.rgba(), 8, 16, QChar('0'));
  // An existing file is used as it is. If the drawing below changes, the name has to change too,
  // or machines with a cached arrow keep the old picture.
  if (QFile::exists(path)) return path;
  if (!QDir().mkpath(dir)) return {};
  // Twice the 12 px at which the style sheet shows it, so the 3.2 px line appears as 1.6 px.
  QImage img(24, 24, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, 3.2);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  QPainterPath v;
  v.moveTo(4, 8);
  v.lineTo(12, 16);
  v.lineTo(20, 8);
  p.drawPath(v);
  // The painter has to let go of the image before it is saved.
  p.end();
  // Written under another name first, so a reader never sees half a file.
  const QString part = path + ".part";
  // The format is named because the ".part" ending doesn't tell QImage which one to write.
  if (!img.save(part, "PNG")) return {};
  // QFile::rename doesn't overwrite, so an older file has to go first. If the rename still fails
  // but the file is there, another process has written the same colour's arrow, and that one
  // serves as well.
  QFile::remove(path);
  if (!QFile::rename(part, path) && !QFile::exists(path)) return {};
  return path;
}
}  // namespace

ColorScheme AppTheme::dark() {
  ColorScheme s;
  s.dark = true;
  s.primary = rgb(0xFF34B8A6);
  s.onPrimary = rgb(0xFF03211D);
  s.primaryContainer = rgb(0xFF16423C);
  s.onPrimaryContainer = rgb(0xFFA5EFE3);
  s.secondary = rgb(0xFFB4BEC9);
  s.onSecondary = rgb(0xFF1B2127);
  s.secondaryContainer = rgb(0xFF31373E);
  s.onSecondaryContainer = rgb(0xFFE6EAEE);
  s.tertiary = rgb(0xFF8FB4D9);
  s.onTertiary = rgb(0xFF0F2336);
  s.tertiaryContainer = rgb(0xFF233547);
  s.onTertiaryContainer = rgb(0xFFCFE2F5);
  s.error = rgb(0xFFF0625A);
  s.onError = rgb(0xFF2D0806);
  s.errorContainer = rgb(0xFF4A1F1C);
  s.onErrorContainer = rgb(0xFFFFD9D5);
  s.surface = rgb(0xFF1A1D21);
  s.onSurface = rgb(0xFFE6EAEE);
  // The container steps get lighter from Lowest to Highest, with surface between Lowest and Low,
  // so raised areas stand out from the page.
  s.surfaceContainerLowest = rgb(0xFF16191C);
  s.surfaceContainerLow = rgb(0xFF1F2327);
  s.surfaceContainer = rgb(0xFF23282D);
  s.surfaceContainerHigh = rgb(0xFF2A2F35);
  s.surfaceContainerHighest = rgb(0xFF31373E);
  s.onSurfaceVariant = rgb(0xFFA2ACB7);
  s.outline = rgb(0xFF4A535D);
  s.outlineVariant = rgb(0xFF343B43);
  s.shadow = rgb(0xFF000000);
  s.scrim = rgb(0xFF000000);
  // The inverse pair is surface and onSurface swapped; a change to either of those needs the same
  // change here.
  s.inverseSurface = rgb(0xFFE6EAEE);
  s.onInverseSurface = rgb(0xFF1A1D21);
  s.inversePrimary = rgb(0xFF00695C);
  s.appBar = rgb(kAppBarDark);
  return s;
}

ColorScheme AppTheme::light() {
  // Tonal steps of the seed's hue (HSL lightness stands in for tone), with a
  // greyer secondary and a shifted tertiary, as tonal-spot schemes have.
  QColor seed = rgb(kSeedColor);
  // All four are needed for the call, but only the hue is used further on. They are floats because
  // Qt 6's getHslF takes float pointers.
  float h, sat, l, a;
  seed.getHslF(&h, &sat, &l, &a);
  // chroma is passed as HSL saturation and t is a lightness in percent: 30 becomes 0.30, while 100
  // gives white whatever the hue.
  auto tone = [&](float hue, float chroma, int t) {
    return QColor::fromHslF(hue, chroma, static_cast<float>(t) / 100.0f);
  };
  // Hue runs from 0 to 1, so 60 degrees is about 0.167, and fmod wraps past the end: 0.9 becomes
  // about 0.067. The secondary keeps the seed's hue and differs by its low saturation.
  float h2 = h, h3 = std::fmod(h + 60.0f / 360.0f, 1.0f);
  ColorScheme s;
  s.dark = false;
  s.primary = tone(h, 0.9f, 30);
  s.onPrimary = tone(h, 0.9f, 100);
  s.primaryContainer = tone(h, 0.6f, 85);
  s.onPrimaryContainer = tone(h, 0.9f, 10);
  s.secondary = tone(h2, 0.15f, 35);
  s.onSecondary = tone(h2, 0.15f, 100);
  s.secondaryContainer = tone(h2, 0.25f, 88);
  s.onSecondaryContainer = tone(h2, 0.3f, 12);
  s.tertiary = tone(h3, 0.35f, 35);
  s.onTertiary = tone(h3, 0.35f, 100);
  s.tertiaryContainer = tone(h3, 0.5f, 88);
  s.onTertiaryContainer = tone(h3, 0.6f, 12);
  // The error colours are fixed, so failures stay red whatever the seed's hue is.
  s.error = rgb(0xFFBA1A1A);
  s.onError = rgb(0xFFFFFFFF);
  s.errorContainer = rgb(0xFFFFDAD6);
  s.onErrorContainer = rgb(0xFF410002);
  s.surface = tone(h, 0.2f, 98);
  s.onSurface = tone(h, 0.1f, 10);
  // Here the steps run the other way from the dark set: from white at Lowest, each later one is
  // darker, down to 90 at Highest.
  s.surfaceContainerLowest = tone(h, 0.2f, 100);
  s.surfaceContainerLow = tone(h, 0.2f, 96);
  s.surfaceContainer = tone(h, 0.2f, 94);
  s.surfaceContainerHigh = tone(h, 0.2f, 92);
  s.surfaceContainerHighest = tone(h, 0.2f, 90);
  s.onSurfaceVariant = tone(h, 0.1f, 30);
  s.outline = tone(h, 0.08f, 50);
  s.outlineVariant = tone(h, 0.1f, 80);
  s.shadow = rgb(0xFF000000);
  s.scrim = rgb(0xFF000000);
  s.inverseSurface = tone(h, 0.1f, 20);
  s.onInverseSurface = tone(h, 0.1f, 95);
  s.inversePrimary = tone(h, 0.6f, 80);
  // The bar has the page's own colour here, so only the bottom border in the style sheet sets it
  // apart.
  s.appBar = s.surface;
  return s;
}

// Returns a reference to the shared object: a holder sees the colours of a later apply, while a
// copy keeps the old ones.
const ColorScheme& AppTheme::scheme() {
  return currentScheme();
}

// Alpha is written from 0 to 255, as Qt's style sheets accept it, not from 0 to 1 as on the web.
// 0xFF34B8A6 becomes rgba(52,184,166,255).
QString cssColor(const QColor& c) {
  return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Replaces the alpha instead of multiplying it, so applying it twice keeps only the last opacity.
// The colour comes in by value and the caller's stays as it was.
QColor withAlpha(QColor c, double opacity) {
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

// Works from the scheme passed in, not from the shared one, which apply replaces only afterwards.
// The order of the rules matters: between selectors of equal weight the later one wins. Building
// the text can also write the arrow files to disk.
QString AppTheme::styleSheet(const ColorScheme& s) {
  auto c = [](const QColor& x) { return cssColor(x); };
  QString css;
  // No font here: a style sheet font would override every widget's own setFont.
  css += QString("QWidget { color: %1; }\n").arg(c(s.onSurface));
  css += QString("QMainWindow, QDialog, QWidget#page, QStackedWidget { background: %1; }\n")
             .arg(c(s.surface));
  // Overrides the dialog background of the rule before it, which has the same weight, so dialogs
  // look raised above the pages.
  css += QString("QDialog { background: %1; }\n").arg(c(s.surfaceContainerHigh));
  // Selectors with # match the object name set on the widget. If one side is renamed, the rule
  // stops applying without any error.
  css += QString("QWidget#appBar { background: %1; border-bottom: 1px solid %2; }\n")
             .arg(c(s.appBar), c(s.outlineVariant));
  css += QString("QLabel#appBarTitle { font-size: 20px; font-weight: 600; }\n");
  css += QString("QFrame#card { background: %1; border: 1px solid %2; border-radius: 10px; }\n")
             .arg(c(s.surfaceContainer), c(s.outlineVariant));
  css +=
      QString("QFrame#divider { background: %1; max-height: 1px; min-height: 1px; border: 0; }\n")
          .arg(c(s.outlineVariant));
  // The focus border is 1 px thicker and the padding 1 px smaller, so both states add up to 9 px
  // vertically and 11 px horizontally and the text doesn't jump.
  css +=
      QString(
          "QLineEdit, QComboBox { background: %1; border: 1px solid %2; border-radius: 8px;"
          " padding: 8px 10px; selection-background-color: %3;"
          " lineedit-password-character: 8226; }\n"
          "QLineEdit:focus, QComboBox:focus { border: 2px solid %4; padding: 7px 9px; }\n")
          .arg(c(s.surfaceContainerLow), c(s.outlineVariant), c(s.primaryContainer), c(s.primary));
  // role is a dynamic property. Set it before the widget is first shown; after a later change the
  // widget must be polished again before the rule takes effect.
  css += QString("QLabel[role=\"fieldLabel\"] { color: %1; font-size: 12px; }\n")
             .arg(c(s.onSurfaceVariant));
  css += QString("QLabel[role=\"muted\"] { color: %1; }\n").arg(c(s.onSurfaceVariant));
  css += QString("QLabel[role=\"error\"] { color: %1; }\n").arg(c(s.error));
  css += QString("QLabel[role=\"fieldError\"] { color: %1; font-size: 12px; }\n").arg(c(s.error));
  // The hover rule has the same weight as the variant rules and wins by standing after them. The
  // disabled hover rule then takes that border away again, and the last rule, with the heaviest
  // selector, gives outlined buttons theirs back. Moving these lines changes which border shows.
  css += QString(
             "QPushButton { border-radius: 18px; padding: 8px 18px; font-weight: 600;"
             " min-height: 20px; }\n"
             "QPushButton[variant=\"filled\"] { background: %1; color: %2; border: 0; }\n"
             "QPushButton[variant=\"filled\"]:disabled { background: %3; color: %4; }\n"
             "QPushButton[variant=\"danger\"] { background: %5; color: %6; border: 0; }\n"
             "QPushButton[variant=\"tonal\"] { background: %7; color: %8; border: 0; }\n"
             "QPushButton[variant=\"text\"] { background: transparent; color: %1; border: 0; }\n"
             "QPushButton[variant=\"text\"]:disabled { color: %4; }\n"
             "QPushButton[variant=\"outlined\"] { background: transparent; color: %1;"
             " border: 1px solid %9; }\n"
             "QPushButton[variant=\"outlined\"]:disabled { color: %4; border-color: %3; }\n"
             "QPushButton:hover { border: 1px solid %9; }\n"
             // Every kind greys out when disabled, so a button that does nothing looks it.
             "QPushButton:disabled { color: %4; }\n"
             "QPushButton[variant=\"danger\"]:disabled, QPushButton[variant=\"tonal\"]:disabled"
             " { background: %3; color: %4; }\n"
             "QPushButton:disabled:hover { border: 0; }\n"
             "QPushButton[variant=\"outlined\"]:disabled:hover { border: 1px solid %3; }\n")
             .arg(c(s.primary), c(s.onPrimary), c(withAlpha(s.onSurface, 0.12)),
                  c(withAlpha(s.onSurface, 0.38)), c(s.error), c(s.onError),
                  c(s.secondaryContainer), c(s.onSecondaryContainer), c(s.outline));
  // The hover shade is a thin veil of the text colour, so it lightens dark surfaces and darkens
  // light ones without a colour of its own for each scheme.
  css += QString(
             "QToolButton { background: transparent; border: 0; border-radius: 8px;"
             " padding: 4px; }\nQToolButton:hover { background: %1; }\n"
             "QToolButton:disabled { color: %2; }\n"
             "QToolButton::menu-indicator { image: none; width: 0; }\n")
             .arg(c(withAlpha(s.onSurface, 0.08)), c(withAlpha(s.onSurface, 0.38)));
  css += QString(
             "QMenu { background: %1; border: 1px solid %2; border-radius: 10px; padding: 4px; }\n"
             "QMenu::item { padding: 12px 16px; min-height: 24px; }\n"
             "QMenu::item:selected { background: %3; }\n"
             "QMenu::item:disabled { color: %4; }\n")
             .arg(c(s.surfaceContainerHigh), c(s.outlineVariant), c(withAlpha(s.onSurface, 0.08)),
                  c(s.onSurfaceVariant));
  css += QString("QToolTip { background: %1; color: %2; border: 0; padding: 4px 8px; }\n")
             .arg(c(s.inverseSurface), c(s.onInverseSurface));
  // The second selector reaches the scrolled widget inside the viewport, so the background behind
  // the scroll area shows through.
  css += QString(
      "QScrollArea { background: transparent; border: 0; }\n"
      "QScrollArea > QWidget > QWidget { background: transparent; }\n");
  css += QString("QWidget#railPanel, QWidget#bottomBar, QWidget#sheetPanel { background: %1; }\n")
             .arg(c(s.surfaceContainerLow));
  css += QString("QWidget#runtime-status-bar { background: %1; border-top: 1px solid %2; }\n")
             .arg(c(s.surface), c(s.outlineVariant));
  css += QString(
             "QLabel#snackBar { background: %1; color: %2; border-radius: 10px;"
             " padding: 14px 16px; }\n")
             .arg(c(s.surfaceContainerHighest), c(s.onSurface));
  // Tables, scroll bars, drop-downs, tabs and long texts, so no
  // unthemed platform look shows through.
  css += QString(
             "QTableView#dataTable { background: transparent; border: 0; }\n"
             "QTableView#dataTable::item { border-bottom: 1px solid %1; padding: 0 8px; }\n"
             // The row under the pointer is shaded by the table itself, across all its cells.
             "QHeaderView { background: transparent; border: 0; }\n"
             "QHeaderView::section { background: %2; color: %3; border: 0;"
             " border-bottom: 1px solid %1; padding: 0 8px; font-weight: 600; }\n")
             .arg(c(s.outlineVariant), c(s.surfaceContainerLow), c(s.onSurfaceVariant));
  // The handle's 2 px margin leaves 6 px of the 10 px bar visible. Its minimum length keeps it
  // easy to grab in long content, and the line buttons are shrunk to nothing.
  css += QString(
             "QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }\n"
             "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }\n"
             "QScrollBar::handle { background: %1; border-radius: 4px; margin: 2px; }\n"
             "QScrollBar::handle:vertical { min-height: 32px; }\n"
             "QScrollBar::handle:horizontal { min-width: 32px; }\n"
             "QScrollBar::handle:hover { background: %2; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: 0; }\n"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n")
             .arg(c(withAlpha(s.onSurface, 0.22)), c(withAlpha(s.onSurface, 0.38)));
  // The 28 px button area leaves 8 px on each side of the 12 px arrow.
  css += QString(
             // A list under the field with up to ten rows, not a menu laid over it.
             "QComboBox { combobox-popup: 0; }\n"
             "QComboBox:disabled, QLineEdit:disabled { color: %4; }\n"
             "QComboBox::drop-down { border: 0; width: 28px; subcontrol-origin: padding;"
             " subcontrol-position: center right; }\n"
             "QComboBox QAbstractItemView { background: %1; border: 1px solid %2;"
             " selection-background-color: %3; outline: 0; padding: 4px; }\n")
             .arg(c(s.surfaceContainerHigh), c(s.outlineVariant), c(withAlpha(s.onSurface, 0.08)),
                  c(withAlpha(s.onSurface, 0.38)));
  // A style sheet can't tint a picture, so the disabled state needs a paler image of its own.
  for (auto [state, color] : {std::pair{"", s.onSurfaceVariant},
                              std::pair{":disabled", withAlpha(s.onSurfaceVariant, 0.38)}}) {
    const QString arrow = dropDownArrow(color);
    if (!arrow.isEmpty())
      css += QString("QComboBox::down-arrow%1 { image: url(%2); width: 12px; height: 12px; }\n")
                 .arg(state, arrow);
  }
  // Every tab carries a 2 px bottom border, transparent until it is selected, so selecting one
  // doesn't move its text.
  css += QString(
             "QTabWidget::pane { border: 0; border-top: 1px solid %1; }\n"
             "QTabBar { qproperty-drawBase: 0; }\n"
             "QTabBar::tab { background: transparent; color: %2; padding: 10px 16px; border: 0;"
             " border-bottom: 2px solid transparent; font-weight: 600; }\n"
             "QTabBar::tab:selected { color: %3; border-bottom: 2px solid %3; }\n"
             "QTabBar::tab:hover { background: %4; }\n")
             .arg(c(s.outlineVariant), c(s.onSurfaceVariant), c(s.primary),
                  c(withAlpha(s.onSurface, 0.06)));
  css += QString(
             "QPlainTextEdit, QTextEdit { background: %1; border: 1px solid %2; border-radius: 8px;"
             " selection-background-color: %3; }\n")
             .arg(c(s.surfaceContainerLow), c(s.outlineVariant), c(s.primaryContainer));
  return css;
}

void AppTheme::apply(QApplication& app, const ColorScheme& s) {
  // Fonts from the package, so every machine draws the same letters.
  for (const char* f :
       {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf"}) {
    QString path = QString("/usr/share/fonts/truetype/dejavu/") + f;
    // A missing font file is skipped; if the family isn't installed in some other way, Qt picks a
    // substitute.
    if (QFile::exists(path)) QFontDatabase::addApplicationFont(path);
  }
  // The application takes ownership of the style. This goes before setPalette because changing the
  // style can reset the palette.
  app.setStyle(new AppStyle);
  QFont font("DejaVu Sans");
  // Set in pixels, not points, so the size doesn't depend on the screen's reported DPI.
  font.setPixelSize(14);
  app.setFont(font);
  QPalette p;
  p.setColor(QPalette::Window, s.surface);
  p.setColor(QPalette::WindowText, s.onSurface);
  p.setColor(QPalette::Base, s.surfaceContainerLow);
  p.setColor(QPalette::AlternateBase, s.surfaceContainer);
  p.setColor(QPalette::Text, s.onSurface);
  // One fixed grey for both schemes, not taken from s.
  p.setColor(QPalette::PlaceholderText, QColor::fromRgba(0xFF737D88));
  p.setColor(QPalette::Button, s.surfaceContainerHigh);
  p.setColor(QPalette::ButtonText, s.onSurface);
  // The same pair of colours marks selected text in the style sheet's fields, so both routes
  // should be changed together.
  p.setColor(QPalette::Highlight, s.primaryContainer);
  p.setColor(QPalette::HighlightedText, s.onPrimaryContainer);
  p.setColor(QPalette::ToolTipBase, s.inverseSurface);
  p.setColor(QPalette::ToolTipText, s.onInverseSurface);
  p.setColor(QPalette::Link, s.primary);
  p.setColor(QPalette::Mid, s.outlineVariant);
  p.setColor(QPalette::Dark, s.outline);
  // Fusion draws tab and frame edges in these; left at the platform's they are near white.
  p.setColor(QPalette::Light, s.outlineVariant);
  p.setColor(QPalette::Midlight, s.outlineVariant);
  p.setColor(QPalette::Shadow, s.shadow);
  // The two-argument setColor fills all colour groups, so these disabled colours have to be set
  // after it or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, withAlpha(s.onSurface, 0.38));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, withAlpha(s.onSurface, 0.38));
  p.setColor(QPalette::Disabled, QPalette::WindowText, withAlpha(s.onSurface, 0.38));
  app.setPalette(p);
  app.setStyleSheet(styleSheet(s));
  installWheelPolicy(app);
  // From here on, scheme() and the tick boxes use the new colours. The steps above take theirs
  // from s.
  currentScheme() = s;
}

namespace AppText {

// weight is on Qt 6's scale, where 400 is normal and 700 bold. apply loads just regular and bold
// files, so 600 is matched to the nearest face available.
QFont base(int pixelSize, int weight) {
  QFont f("DejaVu Sans");
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}
QFont titleLarge() {
  return base(20, 600);
}
QFont titleMedium() {
  return base(16, 600);
}
QFont titleSmall() {
  return base(14, 600);
}
// Equal to titleSmall at present but defined separately, so changing one leaves the other as it
// is.
QFont labelLarge() {
  return base(14, 600);
}
QFont bodySmall() {
  return base(12);
}
QFont headlineSmall() {
  return base(24);
}
QFont headlineMedium() {
  return base(28, 600);
}
// The families are tried in order; the style hint guides Qt's choice when none of them is
// installed.
QFont mono(int pixelSize) {
  QFont f;
  f.setFamilies({"monospace", "DejaVu Sans Mono", "Menlo", "Consolas", "Roboto Mono", "Courier"});
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(pixelSize);
  return f;
}
// Looked up at each call, so text coloured before a scheme change has to ask again.
QColor monoColor() {
  return AppTheme::scheme().onSurfaceVariant;
}

}  // namespace AppText

}  // namespace vl::app
