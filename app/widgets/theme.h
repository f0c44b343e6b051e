#pragma once
// The app's one visual theme: a colour scheme per variant, the Fusion style
// with a palette and one style sheet made from it, and the text styles.
// Screens read colours from AppTheme::scheme() instead of fixing their own;
// only the status tones (app/core/status_format.h) carry fixed colours.

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;

namespace vl::app {

struct ColorScheme {
  bool dark = true;
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  QColor error, onError, errorContainer, onErrorContainer;
  QColor surface, onSurface, onSurfaceVariant;
  QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
      surfaceContainerHighest;
  QColor outline, outlineVariant, shadow, scrim;
  QColor inverseSurface, onInverseSurface, inversePrimary;
  // Not a scheme role: the app bar's background of this variant.
  QColor appBar;
};

class AppTheme {
 public:
  static ColorScheme dark();
  // Tones of the seed colour's hue; defined for completeness, the app shows dark.
  static ColorScheme light();
  // Installs fonts, the Fusion style, the palette and the style sheet.
  static void apply(QApplication& app, const ColorScheme& scheme);
  // The scheme last applied (dark before any).
  static const ColorScheme& scheme();
  static QString styleSheet(const ColorScheme& s);
};

inline constexpr uint32_t kSeedColor = 0xFF34B8A6;
inline constexpr uint32_t kAppBarDark = 0xFF20252B;

// Text styles as fonts of fixed pixel sizes (the same on every screen).
namespace AppText {
QFont base(int pixelSize = 14, int weight = 400);
QFont titleLarge();      // 20, 600
QFont titleMedium();     // 16, 600
QFont titleSmall();      // 14, 600
QFont labelLarge();      // 14, 600
QFont bodySmall();       // 12
QFont headlineSmall();   // 24
QFont headlineMedium();  // 28, 600
// Identifiers, ports, logs and terminals: "monospace" first (DejaVu Sans Mono
// here), then Menlo, Consolas, Roboto Mono, Courier; line height 1.4 × size.
QFont mono(int pixelSize = 12);
inline constexpr double kMonoLineHeight = 1.4;
QColor monoColor();
}  // namespace AppText

QString cssColor(const QColor& c);
QColor withAlpha(QColor c, double opacity);

}  // namespace vl::app
