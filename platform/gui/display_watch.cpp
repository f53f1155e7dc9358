/*
 * Notices a lost X connection through Qt's own logging: WatchDisplay installs Watch as the message
 * handler, and a message logged on the GUI thread prompts a look at the connection. The first to
 * find it broken calls onLost and is not printed; while the connection holds, messages go on to
 * the previous handler or standard error.
 */
#include "platform/gui/display_watch.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <cstdio>

#if defined(VANTORO_HAVE_XCB) && QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

namespace {

QtMessageHandler previousHandler = nullptr;
void (*lostHandler)() = nullptr;
bool installed = false;
bool ending = false;  // GUI thread only: onLost has been called

bool OnGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void PassOn(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (previousHandler) {
    previousHandler(type, context, message);
    return;
  }
  const QString line = qFormatLogMessage(type, context, message);
  std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
  std::fflush(stderr);
}

void Watch(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (OnGuiThread()) {
    if (ending) return;
    if (DisplayConnectionBroken()) {
      // Set before the call, so messages logged while lostHandler runs are dropped and cannot call
      // it again.
      ending = true;
      lostHandler();
      return;
    }
  }
  PassOn(type, context, message);
}

}  // namespace

bool DisplayConnectionBroken() {
#if defined(VANTORO_HAVE_XCB) && QT_CONFIG(xcb)
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!gui) return false;
  auto* x11 = gui->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  return connection && xcb_connection_has_error(connection) != 0;
#else
  return false;
#endif
}

void WatchDisplay(void (*onLost)()) {
  if (installed || !onLost) return;
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  installed = true;
  // Stored before the handler is installed, because Watch can be called from then on.
  lostHandler = onLost;
  previousHandler = qInstallMessageHandler(&Watch);
}
