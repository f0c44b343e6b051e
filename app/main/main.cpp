// The desktop app's entry. It learns the control plane's address once, before
// anything is drawn or sent, then opens the main window; the shell with its
// session gate and modules is built on app/core.

#include <QApplication>
#include <QMainWindow>

#include "app/core/api_client.h"
#include "app/core/connection_file.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vantorelwick");
  // The app's one client, for the whole run.
  vl::app::ApiClient client(vl::app::configuredQuorlaneUrl());
  QMainWindow window;
  window.setWindowTitle("Vantorelwick");
  window.resize(1280, 800);
  window.show();
  return QApplication::exec();
}
