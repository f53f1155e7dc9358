// render_windows: draws each window of the system offscreen and writes it as a PNG file.
//
//   render_windows DIRECTORY
//
// Every window is made from its design, shown on Qt's offscreen platform and grabbed
// (QWidget::grab). The part server's window shows the parts table that the installation's
// settings name (server/Settings.h); scripts/render-windows.sh makes a sample one first. One line
// per written file goes to standard output. Exit status: 0 when every window was written, 1 when
// one failed, 2 for a wrong command line.
#include <QApplication>
#include <QPixmap>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/form.h"
#include "platform/settings/command_line.h"
#include "presence/MainForm.h"
#include "server/store/DataModule.h"
#include "server/MainForm.h"

namespace {

struct Window {
  const char* file;                            // the PNG's name
  std::function<std::unique_ptr<TForm>()> make;
};

// Shows form, lets it lay itself out and paint, and writes what it shows.
bool Render(TForm& form, const std::string& path) {
  form.Show();
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  const bool written = form.Window()->grab().save(QString::fromStdString(path), "PNG");
  form.Hide();
  return written;
}

const char kUsage[] =
    "Usage: render_windows DIRECTORY\n"
    "Draws every window of the system offscreen and writes one PNG file per window into\n"
    "DIRECTORY (created when missing), printing each file's path. The part server's window shows\n"
    "the parts table the settings name; scripts/render-windows.sh runs this in a temporary home\n"
    "with a sample table. Exit status: 0 when every window was written, 1 when one failed, 2 for\n"
    "a wrong command line. --help prints this text, --version the version.\n";

}  // namespace

int main(int argc, char** argv) {
  settings::ToolCommandLine line("render_windows", kUsage);
  std::vector<std::string> dirs;
  line.app().add_option("DIRECTORY", dirs);
  if (std::optional<int> done = line.Parse(argc, argv, std::cout, std::cerr)) return *done;
  if (dirs.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string dir = dirs[0];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "render_windows: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);

  const Window windows[] = {
      {"part-server.png",
       [] {
         if (!PartDM) PartDM = new TPartDM();
         return std::unique_ptr<TForm>(TForm::Create<TForm1>());
       }},
      {"dcom-server.png", [] { return std::unique_ptr<TForm>(TForm::Create<TfrmMain>()); }},
  };
  int status = 0;
  for (const Window& window : windows) {
    const std::string path = (std::filesystem::path(dir) / window.file).string();
    try {
      std::unique_ptr<TForm> form = window.make();
      if (!Render(*form, path)) throw std::runtime_error("cannot write " + path);
      std::printf("%s\n", path.c_str());
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "render_windows: %s: %s\n", window.file, failure.what());
      status = 1;
    }
  }
  delete PartDM;
  return status;
}
