// VeltrUpgrade: the desktop upgrade console.

#include <QApplication>
#include <QDir>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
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
  QApplication application(argc, argv);
  // Started from a desktop launcher nobody reads stderr: the problems are shown in a box as well,
  // and the program starts as without the options concerned. What the toolkit left of the line
  // (it takes its own options out) and the program does not know is one of them.
  veltr::AppCommandLine usable = line;
  std::vector<std::string> problems = veltr::TakeStartUpProblems(usable);
  const std::vector<std::string> unknown =
      veltr::UnknownArguments(std::vector<std::string>(argv, argv + argc));
  problems.insert(problems.end(), unknown.begin(), unknown.end());
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "VeltrUpgrade: %s\n", problem.c_str());
  }
  if (!line.error.empty() || !unknown.empty()) {
    std::fputs(veltr::UsageText().c_str(), stderr);
  }
  if (!unknown.empty()) {
    // The box has no usage text beneath it.
    problems.push_back("the options are " + veltr::OptionsList());
  }

  veltr::CVeltrApp app(usable, {QCoreApplication::applicationDirPath(), QDir::currentPath()});
  app.SetStartUpProblems(problems);
  veltr::CVeltrSignalGuard guard;
  // A search listening on the network ends at once, so the window does not wait out its bounds.
  static std::atomic<int> quitting{0};
  veltr::SetDiscoveryStopFlag(&quitting);
  // Heard from the start on: a signal while a start-up box waits ends the program there.
  QObject::connect(&guard, &veltr::CVeltrSignalGuard::QuitRequested, &app, [&app](int signal) {
    quitting.store(1);
    app.RequestQuit(signal);
  });
  if (!app.InitInstance()) {
    return 1;
  }
  const int code = QApplication::exec();
  app.ExitInstance();
  return code;
}
