// vantoro-activation: the machine's activation service for the current user.
//
//   vantoro-activation               start in the background (what clients do on demand); the
//                                    command returns once the service is ready, or at once when
//                                    one is running already (exit code 0), or with 1 and the
//                                    reason on standard error
//   vantoro-activation --foreground  run in the foreground, for a user service manager; exit
//                                    code 1 when a service is running already
//   vantoro-activation --stop        stop the running service and wait until it has ended
//
// SIGTERM, SIGINT and SIGHUP end the service in order; so does removing the user's runtime
// directory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/protocol/runtime_files.h"
#include "platform/activation/protocol/service_protocol.h"
#include "platform/activation/service/activation_service.h"
#include "platform/activation/service/activation_settings.h"
#include "platform/activation/service/remote_entry.h"
#include "platform/activation/service/service_instance.h"
#include "platform/rpc/apartment.h"
#include "platform/rpc/marshal.h"
#include "platform/settings/command_line.h"

namespace {

using namespace activation;
using namespace activation::service;

constexpr int kReadyWaitMs = 10000;
constexpr int kStopWaitMs = 10000;

const char kUsage[] =
    "usage: vantoro-activation [--foreground | --stop]\n"
    "  (no option)   start the activation service in the background\n"
    "  --foreground  run the service in the foreground\n"
    "  --stop        stop the running service\n"
    "  --version     print the version\n";

// Where a service started in the background reports that it is ready ("1") or why it is not.
int g_readyFd = -1;

void ReportReady() {
  if (g_readyFd < 0) return;
  (void)!::write(g_readyFd, "1", 1);
  ::close(g_readyFd);
  g_readyFd = -1;
}

int Refuse(const std::string& message) {
  std::string text = "vantoro-activation: " + message + "\n";
  if (g_readyFd >= 0) {
    (void)!::write(g_readyFd, text.data(), text.size());
    ::close(g_readyFd);
    g_readyFd = -1;
  } else {
    std::fputs(text.c_str(), stderr);
  }
  return 1;
}

// Ends the loop on SIGTERM, SIGINT and SIGHUP. The signals are blocked and read from a signalfd,
// so they arrive as events of the loop; programs the service starts get an empty mask.
std::unique_ptr<QSocketNotifier> WatchSignals(const std::function<void()>& onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [fd, onSignal] {
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    onSignal();
  });
  return notifier;
}

int RunService() {
  ::signal(SIGPIPE, SIG_IGN);
  Result<protocol::RuntimeFiles> files = protocol::ServiceRuntimeFiles();
  if (!files) return Refuse(files.error().message);
  Result<ActivationSettings> settings = LoadActivationSettings();
  if (!settings) return Refuse(settings.error().message);

  bool alreadyRunning = false;
  Result<std::unique_ptr<ServiceInstance>> claimed = ServiceInstance::Claim(files.value(), &alreadyRunning);
  if (!claimed) return Refuse(claimed.error().message);
  if (alreadyRunning) {
    if (g_readyFd >= 0) {
      // The starter only wanted a service to be ready; one is.
      ReportReady();
      return 0;
    }
    return Refuse("a service is running already");
  }
  std::unique_ptr<ServiceInstance> instance = std::move(claimed).value();

  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return Refuse("cannot make the apartment: " + HResultHex(hr));
  int exitCode = 0;
  {
    bool stopRequested = false;
    ActivationService::Options options;
    options.settings = settings.value();
    options.expectedClients = instance->ReadClients();
    options.onStop = [&stopRequested] {
      stopRequested = true;
      QCoreApplication::quit();
    };
    ActivationService* servicePtr = nullptr;
    ServiceInstance* instancePtr = instance.get();
    options.onClientsChanged = [&servicePtr, instancePtr] {
      if (servicePtr) instancePtr->WriteClients(servicePtr->RegisteredClients());
    };
    ActivationService service(std::move(options));
    servicePtr = &service;

    std::vector<uint8_t> reference;
    hr = CoMarshalInterface(&reference, IID_IDispatch, service.activator());
    Result<void> published = SUCCEEDED(hr) ? instance->Publish(reference)
                                           : Result<void>(MakeError(hr, "cannot make the activator's reference"));
    if (!published) {
      exitCode = Refuse(published.error().message);
    } else {
      // The machine's network entry point, as remote.conf says now and after every change of it.
      // Local activation does not depend on it, so a problem is reported and the service goes on.
      std::unique_ptr<RemoteEntry> remoteEntry;
      Result<std::unique_ptr<RemoteEntry>> entry =
          RemoteEntry::Start(remote::RemotePaths::FromEnvironment(), [](const std::string& message) {
            std::fputs(("vantoro-activation: " + message + "\n").c_str(), stderr);
          });
      if (entry) {
        remoteEntry = std::move(entry).value();
      } else {
        std::fputs(("vantoro-activation: remote access is not available: " + entry.error().message + "\n").c_str(),
                   stderr);
      }
      ReportReady();
      instance->WatchDirectory([] { QCoreApplication::quit(); });
      std::unique_ptr<QSocketNotifier> signalWatch = WatchSignals([&stopRequested] {
        stopRequested = true;
        QCoreApplication::quit();
      });
      QCoreApplication::exec();
      // No new client finds the service from here on; those attached are told when the end is
      // deliberate, so they wait for a new service instead of starting one themselves.
      instance->Withdraw();
      if (stopRequested) service.NotifyEnding();
      remoteEntry.reset();
    }
    servicePtr = nullptr;
  }
  CoUninitialize();
  instance.reset();
  return exitCode;
}

int StartInBackground() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Refuse(std::string("cannot make a pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) return Refuse(std::string("cannot fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(fds[0]);
    g_readyFd = fds[1];
    ::setsid();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
    ::_exit(RunService());
  }
  ::close(fds[1]);
  std::string answer;
  pollfd p{fds[0], POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, kReadyWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      answer = "vantoro-activation: the service did not get ready within 10 s\n";
      break;
    }
    char buffer[512];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.size() > 4096) break;
  }
  ::close(fds[0]);
  if (answer == "1") return 0;
  if (answer.empty()) answer = "vantoro-activation: the service ended while it started\n";
  std::fputs(answer.c_str(), stderr);
  return 1;
}

int StopService() {
  Result<protocol::RuntimeFiles> files = protocol::ServiceRuntimeFiles();
  if (!files) return Refuse(files.error().message);
  Result<std::optional<std::string>> text = protocol::ReadSmallFile(files.value().reference, 64 * 1024);
  if (!text) return Refuse(text.error().message);
  if (!text.value()) {
    std::fputs("vantoro-activation: no service is running\n", stderr);
    return 0;
  }
  std::vector<uint8_t> bytes;
  if (!MarshalledReferenceFromText(text.value()->substr(0, text.value()->find('\n')), &bytes))
    return Refuse(files.value().reference + " holds no object reference");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return Refuse("cannot make the apartment: " + HResultHex(hr));
  int exitCode = 0;
  {
    ComPtr<IDispatch> activator;
    hr = CoUnmarshalInterface(bytes, IID_IDispatch, activator.put_void());
    if (FAILED(hr)) {
      std::fputs("vantoro-activation: no service is running\n", stderr);
    } else {
      VARIANT pid;
      VariantInit(&pid);
      (void)protocol::DispCall().Invoke(activator.get(), protocol::Activator::kProcessId, &pid);
      hr = protocol::DispCall().Invoke(activator.get(), protocol::Activator::kStop);
      if (FAILED(hr)) {
        exitCode = Refuse("the service refused to stop: " + HResultHex(hr));
      } else if (pid.vt == VT_I4 && pid.lVal > 0) {
#ifdef SYS_pidfd_open
        // Returns once the service has ended, so that a new one may start right away.
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid.lVal, 0));
        if (fd >= 0) {
          pollfd p{fd, POLLIN, 0};
          activator = nullptr;
          while (::poll(&p, 1, kStopWaitMs) < 0 && errno == EINTR) {
          }
          ::close(fd);
        }
#endif
      }
      VariantClear(&pid);
    }
  }
  CoUninitialize();
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  settings::ToolCommandLine line("vantoro-activation", kUsage);
  bool foreground = false, stop = false;
  line.app().add_flag("--foreground", foreground);
  line.app().add_flag("--stop", stop);
  if (std::optional<int> done = line.Parse(argc, argv, std::cout, std::cerr)) return *done;
  if (foreground && stop) return line.Refuse("--foreground and --stop exclude each other", std::cerr);
  if (stop) return StopService();
  if (foreground) return RunService();
  return StartInBackground();
}
