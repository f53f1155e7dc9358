/*
 * Carries a program from start-up to its exit code, and answers the version and help questions
 * from the raw arguments, before an application object is needed.
 */
#include "platform/gui/program_start.h"

#include <exception>
#include <string_view>

#include "platform/gui/application.h"
#include "platform/gui/error_display.h"

bool WantsVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--version") return true;
  return false;
}

std::string VersionLine(const char* argv0) {
  std::string_view name = argv0 ? argv0 : "";
  // "/usr/bin/demo" becomes "demo"; a name without a slash stays whole.
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name) + " (Vantoro) " VANTORO_VERSION "\n";
}

int RunApplication(int& argc, char** argv, const std::function<void()>& createForms) {
  try {
    Application.Initialize(argc, argv);
    createForms();
  } catch (const std::exception& failure) {
    // Reported before Finalize takes the application down. Exceptions from Run are not caught
    // here, as it lies outside the try.
    ShowApplicationError(failure);
    Application.Finalize();
    return 1;
  }
  Application.Run();
  Application.Finalize();
  return 0;
}

bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") return true;
  }
  return false;
}
