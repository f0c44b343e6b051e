// The desktop app's entry. It learns the control plane's address once, before
// anything is drawn or sent, then shows the session gate in the dark theme.

#include <QApplication>
#include <QLocale>

#include "app/core/auth_storage.h"
#include "app/core/connection_file.h"
#include "app/features/shell/session_gate.h"
#include "app/widgets/theme.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vantorelwick");
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  std::string baseUrl = vl::app::configuredQuorlaneUrl();
  // Dark whatever the desktop's own setting is.
  vl::app::AppTheme::apply(app, vl::app::AppTheme::dark());
  vl::app::SessionGate gate(baseUrl, vl::app::keychainAuthStorage());
  gate.setWindowTitle("Vantorelwick");
  gate.resize(1280, 800);
  gate.show();
  return QApplication::exec();
}
