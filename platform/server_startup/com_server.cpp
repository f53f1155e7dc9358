#include "platform/server_startup/com_server.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QFontDatabase>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/activation/client/activation.h"
#include "platform/automation/type_lib.h"
#include "platform/rpc/apartment.h"
#include "platform/frame/com_object_factory.h"
#include "platform/frame/com_server_count.h"
#include "platform/gui/application.h"
#include "platform/gui/dialogs.h"
#include "platform/registry/registry.h"
#include "platform/registry/type_lib_registration.h"

namespace {

std::string ReadProgramPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::vector<std::string> ReadCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!args.empty()) args.erase(args.begin());  // the program itself
  return args;
}

std::string ClassKey(const TComObjectFactory& factory) { return "CLSID\\" + GuidToString(factory.ClassID()); }

// Writes one entry; a failure ends the registration at that entry.
void WriteEntry(const Registry& registry, const std::string& key, const std::string& value) {
  auto written = registry.SetValue(key, value);
  if (!written) throw EOleRegistrationError(written.error().code);
}

std::string LibraryVersion(ITypeLib* library, GUID* libid) {
  TLIBATTR* attr = nullptr;
  if (!library || FAILED(library->GetLibAttr(&attr)) || !attr) return {};
  *libid = attr->guid;
  std::string version = std::to_string(attr->wMajorVerNum) + "." + std::to_string(attr->wMinorVerNum);
  library->ReleaseTLibAttr(attr);
  return version;
}

// The application's procedures: the server's start-up runs while the application initialises,
// its closing question when the main window closes, its clean-up after the message loop.
const bool kHooksInstalled = [] {
  TApplication::AddInitProc([] { ComServer().Initialize(); });
  TApplication::AddTerminateProc([] { return ComServer().CanClose(); });
  TApplication::AddExitProc(ExitStage::kBeforeFreeingForms, [] { ComServer().RevokeClassObjects(); });
  TApplication::AddExitProc(ExitStage::kAfterFreeingForms, [] { ComServer().Uninitialize(); });
  return true;
}();

}  // namespace

TComServer::TComServer() : serverFileName_(ReadProgramPath()) { (void)kHooksInstalled; }

TComServer::~TComServer() { WaitForFonts(); }

TComServer& ComServer() {
  static TComServer server;
  return server;
}

TStartMode TComServer::StartMode() {
  if (!startModeKnown_) {
    if (!haveArguments_) arguments_ = ReadCommandLine();
    startMode_ = StartModeFromArguments(arguments_);
    startModeKnown_ = true;
  }
  return startMode_;
}

void TComServer::SetArguments(std::vector<std::string> arguments) {
  arguments_ = std::move(arguments);
  haveArguments_ = true;
  startModeKnown_ = false;
}

ITypeLib* TComServer::TypeLib() {
  if (!typeLib_) {
    HRESULT hr = LoadTypeLibFromPath(serverFileName_, typeLib_.put());
    if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
  }
  return typeLib_.get();
}

void TComServer::SetTypeLib(ITypeLib* library) { typeLib_ = ComPtr<ITypeLib>(library); }

LONG TComServer::ObjectCount() const { return ComServerObjectCount(); }

std::string TComServer::LocalServerValue() const {
  if (serverFileName_.find(' ') != std::string::npos) return "\"" + serverFileName_ + "\"";
  return serverFileName_;
}

void TComServer::StartLoadingFonts() {
  TStartMode mode = StartMode();
  if (mode == TStartMode::smRegServer || mode == TStartMode::smUnregServer || fonts_.joinable()) return;
  // Loading the font configuration is the longest part of a window's start and no call needs it:
  // it runs beside the application's and COM's start and the registration.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // The database guards itself with its own lock.
    fonts_ = std::thread([] { (void)QFontDatabase::families(); });
    return;
  }
  // Before the application exists the database cannot be asked, but the font configuration
  // library it reads (loaded with the GUI library, thread-safe) can read its configuration and
  // caches, which is most of the work.
  using InitFunction = int (*)();
  if (auto init = reinterpret_cast<InitFunction>(::dlsym(RTLD_DEFAULT, "FcInit")))
    fonts_ = std::thread([init] { (void)init(); });
}

void TComServer::Initialize() {
  TStartMode mode = StartMode();
  StartLoadingFonts();
  try {
    InitializeServer(mode);
  } catch (...) {
    // A failed start ends the process with its report: the thread must not outlive it.
    WaitForFonts();
    throw;
  }
}

void TComServer::InitializeServer(TStartMode mode) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
  comInitialized_ = true;

  if (mode == TStartMode::smUnregServer) {
    UpdateRegistry(false);
  } else {
    try {
      UpdateRegistry(true);
    } catch (const EOleRegistrationError&) {
      // A registry that cannot be written does not stop a server that is asked to serve: it
      // runs with the entries as far as they were written.
      if (mode == TStartMode::smRegServer) throw;
    }
  }
  if (mode == TStartMode::smRegServer || mode == TStartMode::smUnregServer) {
    Uninitialize();
    // The process ends inside the application's initialisation. Qt is shut down now, while its
    // own statics still exist; left to the static destructors, the QApplication would outlive
    // them and crash the exit.
    Application.Finalize();
    std::fflush(nullptr);
    std::exit(0);
  }
  SetComServerCountHook(&TComServer::CountChanged);
  RegisterClassObjects();
}

void TComServer::WaitForFonts() {
  if (fonts_.joinable()) fonts_.join();
}

void TComServer::UpdateRegistry(bool registerServer) {
  if (registerServer) {
    RegisterTypeLibrary();
    ComClassManager().ForEachFactory([this](TComObjectFactory& factory) { RegisterClass(factory); });
  } else {
    UnregisterTypeLibrary();
    ComClassManager().ForEachFactory([this](TComObjectFactory& factory) { UnregisterClass(factory); });
  }
}

void TComServer::RegisterTypeLibrary() {
  ITypeLib* library = TypeLib();
  std::u16string path = Utf8ToWide(serverFileName_);
  std::u16string helpDir = Utf8ToWide(std::filesystem::path(serverFileName_).parent_path().string());
  HRESULT hr = RegisterTypeLib(library, path.c_str(), helpDir.c_str());
  if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
}

void TComServer::UnregisterTypeLibrary() {
  TLIBATTR* attr = nullptr;
  ITypeLib* library = TypeLib();
  if (FAILED(library->GetLibAttr(&attr)) || !attr) return;
  UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
  library->ReleaseTLibAttr(attr);
}

void TComServer::RegisterClass(TComObjectFactory& factory) {
  auto registry = Registry::ForUser();
  if (!registry) throw EOleRegistrationError(registry.error().code);
  const Registry& reg = registry.value();
  const std::string classKey = ClassKey(factory);
  const std::string& progId = factory.ProgID();
  GUID libid = GUID_NULL;
  auto* typed = dynamic_cast<TTypedComObjectFactory*>(&factory);
  std::string version = LibraryVersion(typed ? typed->TypeLib() : nullptr, &libid);

  WriteEntry(reg, classKey, factory.Description());
  WriteEntry(reg, classKey + "\\LocalServer32", LocalServerValue());
  if (!progId.empty()) {
    WriteEntry(reg, progId, factory.Description());
    WriteEntry(reg, progId + "\\Clsid", GuidToString(factory.ClassID()));
    WriteEntry(reg, classKey + "\\ProgID", progId);
  }
  if (typed) {
    WriteEntry(reg, classKey + "\\Version", version);
    WriteEntry(reg, classKey + "\\TypeLib", GuidToString(libid));
  }
}

void TComServer::UnregisterClass(TComObjectFactory& factory) {
  auto registry = Registry::ForUser();
  if (!registry) return;
  const Registry& reg = registry.value();
  const std::string classKey = ClassKey(factory);
  const std::string& progId = factory.ProgID();
  // Failures (a key that is not there) are ignored: unregistering twice is harmless.
  (void)reg.DeleteKey(classKey + "\\TypeLib");
  (void)reg.DeleteKey(classKey + "\\Version");
  (void)reg.DeleteKey(classKey + "\\ProgID");
  if (!progId.empty()) {
    (void)reg.DeleteKey(progId + "\\Clsid");
    (void)reg.DeleteKey(progId);
  }
  (void)reg.DeleteKey(classKey + "\\LocalServer32");
  (void)reg.DeleteKey(classKey);
}

void TComServer::RegisterClassObjects() {
  ComClassManager().ForEachFactory([this](TComObjectFactory& factory) {
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(factory.ClassID(), static_cast<IClassFactory*>(&factory),
                                       CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
    classObjectCookies_.push_back(cookie);
  });
  HRESULT hr = CoResumeClassObjects();
  if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
}

void TComServer::RevokeClassObjects() {
  for (DWORD cookie : classObjectCookies_) CoRevokeClassObject(cookie);
  classObjectCookies_.clear();
}

void TComServer::Uninitialize() {
  if (!comInitialized_) return;
  comInitialized_ = false;
  CoUninitialize();
}

bool TComServer::CanClose() {
  if (ObjectCount() <= 0) return true;
  int answer = MessageBox(kComServerWarningText, kComServerWarningCaption,
                          MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_TASKMODAL);
  return answer == IDYES;
}

void TComServer::CountChanged(LONG count) {
  static LONG last = 0;
  TComServer& server = ComServer();
  if (server.StartMode() != TStartMode::smAutomation) {
    last = count;
    return;
  }
  if (count > last) {
    CoAddRefServerProcess();
  } else if (count < last) {
    // The last release ends a process that COM started, whatever windows it shows.
    if (CoReleaseServerProcess() == 0 || count == 0) Application.PostQuit();
  }
  last = count;
}

void CreateFactoriesAtStartup(void (*create)(ITypeLib* programTypeLib)) {
  try {
    create(ComServer().TypeLib());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "Runtime error at start-up: %s\n", failure.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
}
