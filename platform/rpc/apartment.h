// The apartment: every process that uses COM has exactly one, a single-threaded apartment on its
// main thread, driven by the Qt event loop (QCoreApplication in tools and services, QApplication
// in programs with windows).
//
// Rules of the apartment's thread and its loops:
//   - CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) (or CoInitialize) makes the apartment on
//     the calling thread, which must be the Qt main thread. When no QCoreApplication exists yet,
//     one is made and owned by the apartment; a program with windows makes its QApplication
//     first. Later calls on the same thread count up and give S_FALSE; each is matched by
//     CoUninitialize, and the last one ends the apartment: its connections close (their peers
//     see them end at once) and its exported objects are released. A call on any other thread
//     gives RPC_E_WRONG_THREAD; a multithreaded apartment is not offered (E_INVALIDARG).
//   - Incoming calls arrive through socket notifiers of the Qt event loop and are served one at
//     a time, in the order they arrive on each connection.
//   - An outgoing call blocks its caller in a nested loop (QEventLoop with
//     QEventLoop::ExcludeUserInputEvents). That loop serves incoming calls, nested to any depth
//     (a server's broadcast answered by the client's nested GetAll), delivers replies, runs
//     timers and paints windows; user input does not reach windows until the call is over, so no
//     second command starts while one waits. Modal dialogs and message boxes run Qt's own modal
//     loops, which serve incoming calls too.
//   - A reply belongs to exactly one outstanding call. Nested calls complete inside out: a call
//     whose reply arrives while a call made on top of it still waits returns after that one.
//   - Every call has a deadline, the call timeout: 30 s by default, the environment variable
//     VANTORO_CALL_TIMEOUT_MS (read by the first CoInitializeEx), or CoSetCallTimeout. A call
//     without a reply by then fails with RPC_E_TIMEOUT; a late reply is discarded.
//   - A call to a peer whose connection is gone fails at once with RPC_E_DISCONNECTED; a call
//     waiting when the connection goes fails at that moment. Nothing ever busy-waits.
//   - Calls nest at most 64 deep; a deeper one fails with RPC_E_CALL_REJECTED.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/com/hresult.h"
#include "platform/com/types.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(void* pvReserved);
void CoUninitialize();
// True on the apartment's thread while the apartment exists.
bool CoIsApartmentThread();

// The call timeout of this apartment, in milliseconds (at least 1).
void CoSetCallTimeout(uint32_t milliseconds);
uint32_t CoGetCallTimeout();

// References that other processes hold on this apartment's objects, plus marshal holds.
uint64_t CoExternalReferenceCount();
// Called from the event loop each time that count falls to zero (the last client released its
// objects, or its process ended). The activation layer ends a server started by COM with it.
// An empty function removes the hook.
void CoSetNoExternalReferencesHook(std::function<void()> hook);
