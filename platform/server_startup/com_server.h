// TComServer: the COM server object of an automation-server program, `ComServer()`.
//
// It holds the start mode (from the command line), the program's own type library, and the
// process's object count, and it runs the server's part of start-up and ending:
//   - Start-up (an initialisation procedure of the application, so it runs inside
//     Application.Initialize): COM as a single-threaded apartment; then, unless unregistering,
//     the registration of the type library and of every class of the factory list; in register
//     and unregister mode the process ends there with exit code 0; otherwise every class object
//     is registered suspended and all are released together.
//   - Lifetime: in automation mode the process ends (Application.PostQuit, no question) when its
//     last object is released, window or no window. In normal mode the count reaching 0 changes
//     nothing.
//   - Closing: while objects are alive, closing the main window asks the "COM Server Warning"
//     question; No keeps the server running.
//   - After the message loop: the class objects are revoked and COM is uninitialised.
//
// A failed registry write is "Error creating system registry entry": it ends start-up in
// register mode and is ignored in normal and automation mode (the registration stops at that
// entry). Every other failure of start-up propagates to the program's start-up report.
//
// Threads: the main thread; the object count itself is atomic (com_server_count.h). Lifetime:
// one object for the whole process, made on first use.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "platform/automation/type_info.h"
#include "platform/com/com_ptr.h"
#include "platform/com/exception.h"
#include "platform/server_startup/start_mode.h"

class TComObjectFactory;

inline constexpr const char* kRegistryWriteFailed = "Error creating system registry entry";
inline constexpr const char* kComServerWarningCaption = "COM Server Warning";
inline constexpr const char* kComServerWarningText =
    "There are still active COM objects in this application.  One or more clients may have references to these "
    "objects, so manually closing this application may cause those client application(s) to fail.\r\n\r\n"
    "Are you sure you want to close this application?";

class EOleRegistrationError : public EOleSysError {
 public:
  explicit EOleRegistrationError(HRESULT code = E_FAIL) : EOleSysError(kRegistryWriteFailed, code) {}
};

class TComServer {
 public:
  TComServer();
  ~TComServer();
  TComServer(const TComServer&) = delete;
  TComServer& operator=(const TComServer&) = delete;

  // The start mode, from the process's command line (read once, on first use).
  TStartMode StartMode();
  // Replaces the arguments the start mode is read from (tests, or a main that has them first).
  void SetArguments(std::vector<std::string> arguments);

  // The full path of the program file.
  const std::string& ServerFileName() const { return serverFileName_; }
  // The program's own type library (its resource "TYPELIB" 1), loaded on first use and kept.
  // Raises when the program carries none.
  ITypeLib* TypeLib();
  // For programs and tests that take their library from elsewhere.
  void SetTypeLib(ITypeLib* library);

  // Living objects plus class-object locks.
  LONG ObjectCount() const;

  // Start-up steps of the server. Called by the application's initialisation procedure; ends the
  // process with exit code 0 in register and unregister mode.
  void Initialize();
  // Writes (true) or removes (false) the type library's and every class's registration.
  void UpdateRegistry(bool registerServer);
  // The closing question, when objects are alive; true when the program may end.
  bool CanClose();
  // Begins to load the fonts on a thread of its own (not in register and unregister mode), so
  // that the start of the application, COM and the registration of the class objects go on
  // meanwhile: the program's windows need them and no call does. RunServerProgram calls it
  // first; Initialize calls it when nothing has.
  void StartLoadingFonts();
  // Waits until that loading is done (at once when none was begun), so a client's first call
  // waits only for the part of it that the rest of the start did not cover. RunServerProgram
  // calls it before the forms are made.
  void WaitForFonts();
  // Revokes the class objects (after the message loop).
  void RevokeClassObjects();
  // Uninitialises COM when Initialize initialised it (after the windows and modules are freed).
  void Uninitialize();

  // The registry value of LocalServer32 for this program: its full path, in double quotes when
  // the path contains a blank (Linux has no short path names).
  std::string LocalServerValue() const;

 private:
  void InitializeServer(TStartMode mode);
  void RegisterTypeLibrary();
  void UnregisterTypeLibrary();
  void RegisterClass(TComObjectFactory& factory);
  void UnregisterClass(TComObjectFactory& factory);
  void RegisterClassObjects();
  static void CountChanged(LONG count);

  std::string serverFileName_;
  std::vector<std::string> arguments_;
  bool haveArguments_ = false;
  TStartMode startMode_ = TStartMode::smStandalone;
  bool startModeKnown_ = false;
  ComPtr<ITypeLib> typeLib_;
  std::vector<DWORD> classObjectCookies_;
  std::thread fonts_;
  bool comInitialized_ = false;
};

TComServer& ComServer();

// Makes the program's class factories while its units initialise: runs create, and on a
// failure writes the run-time error report to standard error and ends the process with exit
// code 1, before any window exists.
void CreateFactoriesAtStartup(void (*create)(ITypeLib* programTypeLib));
