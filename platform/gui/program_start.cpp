#include "platform/gui/program_start.h"

#include <exception>

#include "platform/gui/application.h"
#include "platform/gui/error_display.h"

int RunApplication(int& argc, char** argv, const std::function<void()>& createForms) {
  try {
    Application.Initialize(argc, argv);
    createForms();
  } catch (const std::exception& failure) {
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
