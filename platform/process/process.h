#pragma once
// Starting programs: by an argument vector, never through a command interpreter, so an argument
// is passed as it is, whatever characters it holds.
#include <string>
#include <vector>

namespace platform::process {

struct Outcome {
  int startError = 0;  // errno when the program could not be started, else 0
  bool exited = false;
  int exitCode = 0;  // when exited
  int signal = 0;    // when ended by a signal
};

// Starts argv[0] (a path, or a name looked up in PATH) with the arguments and the caller's
// environment and waits for it to end.
Outcome Run(const std::vector<std::string>& argv);

// Starts argv[0] as Run does and leaves it running; it is not the caller's child once started, so
// nothing waits for it. Answers the errno that kept it from starting, else 0.
int Start(const std::vector<std::string>& argv);

}  // namespace platform::process
