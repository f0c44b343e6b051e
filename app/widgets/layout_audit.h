#pragma once
// A check of a drawn widget tree for what a person would see as broken: texts
// squashed below their height, cut at the top or bottom or at the side of a
// scroll area that shows no sideways scroll bar, laid out at no width,
// mnemonic underscores in place of "&", dialog parts outside the dialog with
// no scroll area around them, a dialog or a page part past its window's edge,
// a page whose layout needs more width than the window gives it, and
// disabled buttons drawn like enabled ones. Screen tests run it before every
// screenshot.

#include <QString>
#include <vector>

class QWidget;

namespace vl::app::testing {

struct LayoutProblem {
  // "squashed", "cut", "cut sideways", "no width", "narrow", "mnemonic",
  // "outside dialog", "outside its window", "page wider than the window",
  // "disabled look"
  QString rule;
  QString widget;  // object name, class, text and geometry
};

// Below this width a widget with text shows too little of it to read.
inline constexpr int kMinTextWidth = 16;

// Every problem among the visible widgets under `root` (itself included).
std::vector<LayoutProblem> auditLayout(QWidget* root);

// Fails the running test once per problem, naming `where` and the widget.
void expectSoundLayout(QWidget* root, const QString& where);

}  // namespace vl::app::testing
