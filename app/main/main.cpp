// The desktop app's entry. For now it opens the main window only; the shell
// with its session gate and modules is built on app/core.

#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vantorelwick");
  QMainWindow window;
  window.setWindowTitle("Vantorelwick");
  window.resize(1280, 800);
  window.show();
  return QApplication::exec();
}
