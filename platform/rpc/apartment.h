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
//     a time, in the order they arrive on each connection, except that calls starting a new
//     chain may be held (below).
//   - Call causality (docs/wire-protocol.md, "Call chains"). A call made while the apartment
//     serves no incoming call starts a chain; a call made while serving one belongs to that
//     call's chain, and the chain travels with the call. While the apartment serves a call and
//     waits on an outgoing one, it serves at once incoming calls of a chain it is serving (a
//     sink's GetAll inside OnModify) and calls that continue some other chain (so two servers
//     calling each other in two chains never wait for each other: only calls that start a chain
//     are ever held, and their callers serve everything while they wait), and it holds calls
//     that start a new chain, in arrival order, until its stack of served calls is empty; then
//     it serves them one after the other. While it serves nothing (it waits only on calls it
//     started itself, or in a modal loop) it serves every incoming call, so a client receives
//     events while its own call waits. So a change made inside another change's broadcast is
//     never stored, and no reply waits behind unrelated work started inside its own wait.
//   - An outgoing call blocks its caller until its reply (rpc::CallWait, wait_loop.h). On a
//     Unix socket it blocks in one poll on that socket and on whatever else may bring an incoming
//     call, and reads its reply in the pass that woke it; otherwise, and in a program with
//     windows on a display, in a nested loop (QEventLoop with QEventLoop::ExcludeUserInputEvents).
//     Either way it serves incoming calls by the rule above, nested to any depth within a chain
//     (a server's broadcast answered by the client's nested GetAll), delivers replies and events
//     posted to the thread, and runs timers and paints (the poll gives the event loop a pass
//     whenever something other than its socket is ready, and at least every 25 ms); user input
//     does not reach windows until the call is over, so no second command starts while one
//     waits. Modal dialogs and message boxes run Qt's own modal loops, which serve incoming calls
//     too.
//   - A reply belongs to exactly one outstanding call. Nested calls complete inside out: a call
//     whose reply arrives while a call made on top of it still waits returns after that one.
//     Held calls keep their callers' deadlines.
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
