// VeltrUpgrade: the desktop upgrade console.

#include <QApplication>
#include <QDir>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/main_frame.h"
#include "app/signal_guard.h"
#include "app/veltr_app.h"
#include "transport/port_ethernet.h"

int main(int argc, char** argv) {
  // The program's switches are read from a copy before the toolkit takes its own options out.
  const std::vector<std::string> args(argv, argv + argc);
  const veltr::AppCommandLine line = veltr::ParseCommandLine(args);
  if (line.help) {
    std::fputs(veltr::UsageText().c_str(), stdout);
    return 0;
  }
  if (line.version) {
    std::fputs(veltr::VersionText().c_str(), stdout);
    return 0;
  }
  // Started from a desktop launcher nobody reads stderr: the problems are shown in a box as well,
  // and the program starts as without the options concerned.
  veltr::AppCommandLine usable = line;
  const std::vector<std::string> problems = veltr::TakeStartUpProblems(usable);
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "VeltrUpgrade: %s\n", problem.c_str());
  }
  if (!line.error.empty()) {
    std::fputs(veltr::UsageText().c_str(), stderr);
  }

  QApplication application(argc, argv);
  veltr::CVeltrApp app(usable, {QCoreApplication::applicationDirPath(), QDir::currentPath()});
  app.SetStartUpProblems(problems);
  veltr::CVeltrSignalGuard guard;
  if (!app.InitInstance()) {
    return 1;
  }
  // A search listening on the network ends at once, so the window does not wait out its bounds.
  static std::atomic<int> quitting{0};
  veltr::SetDiscoveryStopFlag(&quitting);
  QObject::connect(&guard, &veltr::CVeltrSignalGuard::QuitRequested, app.Frame(),
                   [&app](int signal) {
                     quitting.store(1);
                     app.StopFleet(signal);
                     app.Frame()->RequestQuit();
                   });
  const int code = QApplication::exec();
  app.ExitInstance();
  return code;
}
