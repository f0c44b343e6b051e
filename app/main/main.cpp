// The desktop app's entry. It learns the control plane's address once, before
// anything is drawn or sent, then shows the session gate in the dark theme.

#include <QApplication>
#include <QDeadlineTimer>
#include <QLocale>

#include "app/core/auth_storage.h"
#include "app/core/connection_file.h"
#include "app/features/shell/app_navigation.h"
#include "app/features/shell/session_gate.h"
#include "app/widgets/theme.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vantorelwick");
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  std::string baseUrl = vl::app::configuredQuorlaneUrl();
  // Dark whatever the desktop's own setting is.
  vl::app::AppTheme::apply(app, vl::app::AppTheme::dark());
  vl::app::installAppNavigation();
  auto storage = vl::app::keychainAuthStorage();
  int rc = 0;
  {
    vl::app::SessionGate gate(baseUrl, storage);
    gate.setWindowTitle("Vantorelwick");
    gate.resize(1280, 800);
    gate.show();
    rc = QApplication::exec();
  }
  // A sign-in or sign-out just before quitting still reaches the keyring.
  QDeadlineTimer deadline(3000);
  while (storage->busy() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  return rc;
}
