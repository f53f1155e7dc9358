// activation_bare_widgets: the start of a bare Qt Widgets program, the baseline of a part
// server's cold start. It makes the application and one window, shows it, and ends as soon as
// its event loop runs.
#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("Bare");
  window.resize(400, 300);
  window.show();
  QTimer::singleShot(0, &app, &QApplication::quit);
  return app.exec();
}
