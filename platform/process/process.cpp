#include "platform/process/process.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::process {

namespace {

std::vector<char*> Arguments(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawnp reports a failed exec as its own result, so a missing program is told apart from
// one that ran and failed.
int Spawn(const std::vector<std::string>& argv, pid_t& pid) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  std::vector<char*> args = Arguments(argv);
  return posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
}

Outcome Wait(pid_t pid) {
  Outcome o;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    o.startError = errno;
  } else if (WIFEXITED(status)) {
    o.exited = true;
    o.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.signal = WTERMSIG(status);
  }
  return o;
}

}  // namespace

Outcome Run(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  if (int e = Spawn(argv, pid)) {
    Outcome o;
    o.startError = e;
    return o;
  }
  return Wait(pid);
}

int Start(const std::vector<std::string>& argv) {
  // An intermediate child starts the program and ends at once, so the program is adopted by init
  // and never lingers as the caller's zombie. Its exit status carries the start error.
  std::vector<char*> args = Arguments(argv);
  if (argv.empty() || argv[0].empty()) return ENOENT;
  pid_t middle = fork();
  if (middle < 0) return errno;
  if (middle == 0) {
    pid_t pid;
    int e = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    _exit(e > 255 ? 255 : e);
  }
  Outcome o = Wait(middle);
  if (o.startError) return o.startError;
  return o.exited ? o.exitCode : EINTR;
}

}  // namespace platform::process
