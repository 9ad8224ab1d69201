// setup-runner [--quiet] [--answer A]... install PACKAGE FOLDER
// setup-runner [--quiet] [--answer A]... remove PACKAGE FOLDER
// setup-runner [--quiet] [--answer A]... call EXPORT [INTEGER]
//
// Places the files of a package description into FOLDER and calls its install actions, or calls
// its removal actions and removes the files again; `call` runs one export of libgunwale.so. Every
// message of an action is written to standard output. Questions take the --answer values in order
// (a number, "yes", "no" or "ok"), then 0 under --quiet (no user interface), else the terminal.
#include <cstdlib>
#include <iostream>
#include <string>

#include "install/runner/runner.h"
#include "keelson/runtime/core/platform_setup.h"

namespace {

int Usage() {
  std::cerr << "usage: setup-runner [--quiet] [--answer A]... install|remove PACKAGE FOLDER\n"
               "       setup-runner [--quiet] [--answer A]... call EXPORT [INTEGER]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ConfigurePlatform();
  runner::Interface ui;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quiet") {
      ui.quiet = true;
    } else if (a == "--answer" && i + 1 < argc) {
      int answer;
      if (!runner::ParseAnswer(argv[++i], answer)) return Usage();
      ui.answers.push_back(answer);
    } else {
      break;
    }
  }
  if (i >= argc) return Usage();
  std::string command = argv[i++];
  runner::Session session(std::move(ui), std::cout);
  if ((command == "install" || command == "remove") && argc - i == 2) {
    return command == "install" ? runner::Install(argv[i], argv[i + 1], session, std::cerr)
                                : runner::Remove(argv[i], argv[i + 1], session, std::cerr);
  }
  if (command == "call" && (argc - i == 1 || argc - i == 2)) {
    long argument = 0;
    if (argc - i == 2) {
      char* end = nullptr;
      argument = std::strtol(argv[i + 1], &end, 10);
      if (!end || *end) return Usage();
    }
    return runner::Call(argv[i], argument, session, std::cerr);
  }
  return Usage();
}
