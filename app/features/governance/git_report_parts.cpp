/*
 * Turns UTF-8 strings into labels owned by the given parent, with the font and colour chosen by
 * the caller, so callers only place them in a layout.
 */
#include "app/features/governance/git_report_parts.h"

#include "app/widgets/deployment_widgets.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/theme.h"

namespace vl::app::gitreport {

std::string envLabel(std::string_view e) {
  return environmentLabel(e);
}

QLabel* text(const std::string& t, QWidget* parent, const QFont& font, const char* role) {
  return deploymentText(qs(t), parent, font, role);
}

QLabel* toned(const std::string& t, QWidget* parent, StatusTone tone, const QFont& font) {
  auto* l = deploymentText(qs(t), parent, font);
  // A style sheet colour takes precedence over the label's palette, so the tone shows whatever
  // text colour it had.
  l->setStyleSheet("color: " + toneQColor(tone).name() + ";");
  return l;
}

QLabel* mono(const std::string& t, QWidget* parent) {
  auto* l = new QLabel(qs(t), parent);
  l->setFont(AppText::mono(12));
  return l;
}

}  // namespace vl::app::gitreport
