/*
 * Keeps the process's one apartment in a global record: its thread, an init count, the object
 * exporter and, if none existed before, a Qt application. The first CoInitializeEx fills the
 * record, and the CoUninitialize that brings the count to zero takes it down. The call timeout and
 * the no-references hook outlive the apartment, so either may be set before it exists and is
 * handed to the next exporter.
 */
#include "platform/rpc/apartment.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/rpc/apartment_exporter.h"
#include "platform/rpc/object_exporter.h"

namespace {

struct Apartment {
  std::thread::id thread;
  int initCount = 0;
  std::unique_ptr<QCoreApplication> ownApplication;
  std::unique_ptr<rpc::ObjectExporter> exporter;
  std::function<void()> noExternalHook;
};

Apartment g_apartment;
uint32_t g_callTimeoutMs = 0;  // 0: not yet read from the environment

int g_argc = 1;
char g_arg0[] = "vantoro";
// QCoreApplication keeps referring to argc and argv for its whole life, so these are globals
// rather than locals.
char* g_argv[] = {g_arg0, nullptr};

uint32_t TimeoutFromEnvironment() {
  if (const char* text = std::getenv("VANTORO_CALL_TIMEOUT_MS")) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // The whole text must be a number from 1 to 86400000 (24 hours): "5000" is taken, while "5s"
    // stops at the s and falls back to the default, as do "0" and an empty value.
    if (end != text && *end == 0 && value > 0 && value <= 24ul * 3600 * 1000) return static_cast<uint32_t>(value);
  }
  return static_cast<uint32_t>(rpc::kDefaultCallTimeoutMs);
}

bool OnApartmentThread() { return g_apartment.initCount > 0 && g_apartment.thread == std::this_thread::get_id(); }

}  // namespace

namespace rpc {
ObjectExporter* ApartmentExporter() { return OnApartmentThread() ? g_apartment.exporter.get() : nullptr; }
}  // namespace rpc

HRESULT CoInitializeEx(void*, DWORD dwCoInit) {
  if (!(dwCoInit & COINIT_APARTMENTTHREADED)) return E_INVALIDARG;
  if (g_apartment.initCount > 0) {
    if (g_apartment.thread != std::this_thread::get_id()) return RPC_E_WRONG_THREAD;
    ++g_apartment.initCount;
    return S_FALSE;
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (app && app->thread() != QThread::currentThread()) return RPC_E_WRONG_THREAD;
  if (!app) g_apartment.ownApplication = std::make_unique<QCoreApplication>(g_argc, g_argv);
  // A value set earlier through CoSetCallTimeout is not zero, so it wins over the environment.
  if (g_callTimeoutMs == 0) g_callTimeoutMs = TimeoutFromEnvironment();
  g_apartment.thread = std::this_thread::get_id();
  g_apartment.exporter = std::make_unique<rpc::ObjectExporter>();
  g_apartment.exporter->setCallTimeoutMs(static_cast<int>(g_callTimeoutMs));
  if (g_apartment.noExternalHook) g_apartment.exporter->SetNoExternalReferencesHook(g_apartment.noExternalHook);
  g_apartment.initCount = 1;
  return S_OK;
}

HRESULT CoInitialize(void* pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (!OnApartmentThread()) return;
  if (--g_apartment.initCount > 0) return;
  // The exporter goes while the count still names the apartment's thread, so objects released
  // by it may still call in; then the application the apartment made, if any.
  ++g_apartment.initCount;
  g_apartment.exporter.reset();
  --g_apartment.initCount;
  // The connections' socket notifiers go with deleteLater; they must go before the application
  // the apartment made, or they are never freed.
  if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  g_apartment.ownApplication.reset();
}

bool CoIsApartmentThread() { return OnApartmentThread(); }

void CoSetCallTimeout(uint32_t milliseconds) {
  // Zero is raised to 1 because a stored 0 means the environment has not been read yet.
  if (milliseconds == 0) milliseconds = 1;
  if (milliseconds > 24u * 3600 * 1000) milliseconds = 24u * 3600 * 1000;
  g_callTimeoutMs = milliseconds;
  if (g_apartment.exporter) g_apartment.exporter->setCallTimeoutMs(static_cast<int>(milliseconds));
}

// Before the first initialization this reads the environment afresh and stores nothing.
uint32_t CoGetCallTimeout() { return g_callTimeoutMs ? g_callTimeoutMs : TimeoutFromEnvironment(); }

uint64_t CoExternalReferenceCount() {
  rpc::ObjectExporter* exporter = rpc::ApartmentExporter();
  return exporter ? exporter->ExternalReferences() : 0;
}

void CoSetNoExternalReferencesHook(std::function<void()> hook) {
  // The record keeps its own copy, so an apartment made later gets the hook too.
  g_apartment.noExternalHook = hook;
  if (g_apartment.exporter) g_apartment.exporter->SetNoExternalReferencesHook(std::move(hook));
}
