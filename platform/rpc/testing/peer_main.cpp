/*
 * Turns an object into text another process can unmarshal, and runs the event loop that keeps this
 * process serving calls.
 */
#include "platform/rpc/testing/peer_main.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "platform/rpc/marshal.h"

namespace rpc::testing {

std::string MarshalToText(IUnknown* object, REFIID iid) {
  std::vector<uint8_t> bytes;
  if (FAILED(CoMarshalInterface(&bytes, iid, object))) return "-";
  return MarshalledReferenceToText(bytes);
}

void ServeUntilInputCloses(QCoreApplication& app) {
  std::printf("ready\n");
  // Output to a pipe is fully buffered, so without the flush the parent could wait for a line
  // still held here.
  std::fflush(stdout);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[64];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) app.quit();
  });
  app.exec();
  input.setEnabled(false);
}

}  // namespace rpc::testing
