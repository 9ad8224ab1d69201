/*
 * Runs a program as a service and controls services through files in one state folder, named by
 * service key: .service holds the registration, .status the last reported state, .sock the control
 * socket, .lock the start lock and .out the program's output. In the service process the
 * dispatcher runs the main function on a thread of its own and turns signals and socket requests
 * into handler calls; the main function registers a handler, then reports states until kStopped
 * ends the loop. The controller functions work on the same files from other processes, and
 * StartService hands the key over in the environment.
 */
#include "platform/service/service.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/config/config.h"
#include "platform/fs/write_all.h"
#include "platform/text/text.h"
#include "platform/threading/fault_report.h"

extern char** environ;

namespace platform::service {
namespace {

// Kept per thread, so a failure elsewhere cannot overwrite the code a caller is about to read.
// Success does not reset it.
thread_local uint32_t t_lastError = 0;

uint32_t Fail(uint32_t code) {
  t_lastError = code;
  return code;
}

// The key becomes part of a file name in the state folder. Without '/' and without a leading dot
// it cannot name anything outside it, as "../x" would.
bool ValidKey(const std::string& key) {
  if (key.empty() || key.size() > 100 || key[0] == '.') return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string PathOf(const std::string& key, const char* suffix) { return StateFolder() + "/" + key + suffix; }

// Creates each missing level from the left: "/var/x" gives "" (skipped), then "/var", then
// "/var/x".
bool EnsureFolder(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    if (!cur.empty() && mkdir(cur.c_str(), 0750) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  // EEXIST is also what mkdir() reports for a plain file of that name, so the final stat() decides
  // whether the path really is a folder.
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ParseStatus reads the fields back in this order. The pid must stay last, because StartService
// cuts it off and lets the child append its own. Eight numbers of at most ten digits with their
// separators need 89 bytes including the NUL, so the buffer holds every status.
std::string FormatStatus(const ServiceStatus& s) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%u %u %u %u %u %u %u %u\n", s.serviceType, s.currentState, s.controlsAccepted,
                s.win32ExitCode, s.serviceSpecificExitCode, s.checkPoint, s.waitHint, s.processId);
  return buf;
}

// The target changes only when all eight numbers were read, so the caller's defaults survive an
// empty or damaged text.
bool ParseStatus(const std::string& text, ServiceStatus& s) {
  unsigned v[8];
  if (std::sscanf(text.c_str(), "%u %u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 8)
    return false;
  s = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
  return true;
}

// Replaces `path` with `content` in one step: readers see the old or the new text, never a part.
bool ReplaceFile(const std::string& path, const std::string& content) {
  // The pid and thread number keep concurrent writers apart. The file lies in the same folder as
  // its target, since rename() cannot cross file systems.
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." +
                    std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  // Written, on the disk and closed before it takes the old file's place: a rename over a file
  // whose bytes were lost would replace good content with nothing.
  bool ok = platform::fs::WriteAll(fd, content.data(), content.size());
  ok = ok && ::fsync(fd) == 0;
  // The result of close() counts as well, because some file systems report a failed write only
  // there.
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool ReadFile(const std::string& path, std::string& out) {
  // Plain reads: status queries come at every statistics request, and a file stream costs more
  // than the few hundred bytes it reads.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Assigned only here, so the caller's string stays as it was when the file cannot be opened.
  out = std::move(content);
  return true;
}

bool ProcessAlive(uint32_t pid) {
  if (pid == 0) return false;
  // Signal 0 only tests for existence. Just ESRCH means the process is gone; EPERM means it exists
  // under another user, which counts as alive.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended: only its parent has not collected it yet.
  std::string stat;
  if (ReadFile("/proc/" + std::to_string(pid) + "/stat", stat)) {
    // The program name stands in parentheses and may itself hold ')' or spaces, so the search runs
    // from the end. In "42 (a) b) Z 1" the last ')' is followed by a space and then the state
    // letter Z.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
  }
  return true;
}

sockaddr_un SocketAddress(const std::string& path, bool& ok) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must fit together with its NUL. When it does not, ok is false and the address must
  // not be used.
  ok = path.size() < sizeof a.sun_path;
  if (ok) std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// ---- the dispatcher of this process ----

int g_signalPipe[2] = {-1, -1};

// Runs in signal context, so it only calls write() and puts errno back for the interrupted code.
// The pipe does not block: when it is full the byte is dropped, and those already in it wake the
// loop anyway.
void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_signalPipe[1] >= 0) (void)!::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

// State of the running dispatcher, living on the stack of StartServiceCtrlDispatcher. The mutex
// guards handler, handlerSet, status and stopped; the other fields are set before the object is
// published in g_dispatcher and do not change while others can see it, so they are read without
// the lock.
struct Dispatcher {
  std::mutex mutex;
  std::wstring name;
  std::string key;  // empty: foreground host
  bool echo = false;
  ControlHandler handler;
  bool handlerSet = false;
  ServiceStatus status;
  bool stopped = false;
  // Pipe through which SetServiceStatus ends the poll at once when the service reports kStopped.
  int wake[2] = {-1, -1};
  std::string notifySocket;
};

// Guards the pointer and, through it, the lifetime of the object behind it. Where both locks are
// held this one is taken first, then the dispatcher's own; the opposite order could deadlock.
std::mutex g_dispatcherMutex;
Dispatcher* g_dispatcher = nullptr;

// Sends one datagram on a best-effort basis: a missing target, a name that is too long or a failed
// send is ignored, so reporting cannot disturb the service.
void Notify(const std::string& target, const std::string& message) {
  if (target.empty()) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (target.size() >= sizeof a.sun_path) return;
  std::memcpy(a.sun_path, target.data(), target.size());
  // In an abstract name every byte counts, so "@ab" has length 3 with no terminator. A path is
  // counted with its NUL, which the zeroed structure supplies.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
  if (target[0] == '@') a.sun_path[0] = 0;  // abstract name
  else len += 1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len);
  ::close(fd);
}

std::string DescribeForNotify(const ServiceStatus& s) {
  std::string text = "STATUS=";
  text += StateName(s.currentState);
  if (s.currentState == kStartPending || s.currentState == kStopPending)
    text += " (checkpoint " + std::to_string(s.checkPoint) + ")";
  if (s.currentState == kStopped && (s.win32ExitCode || s.serviceSpecificExitCode))
    text += " (exit code " + std::to_string(s.win32ExitCode) + "/" + std::to_string(s.serviceSpecificExitCode) + ")";
  return text;
}

// Fills exactly n bytes or returns false, also when the peer closes early. The timeout starts anew
// with each wait, so it limits the silence between pieces and not the whole read.
bool ReadWithTimeout(int fd, void* buf, size_t n, int timeoutMs) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Decides whether a control reaches the handler in the current state; 0 when it does.
uint32_t Admit(const ServiceStatus& s, bool handlerSet, uint32_t control) {
  if (s.currentState == kStopped) return kErrorServiceNotActive;
  if (!handlerSet) return kErrorServiceCannotAcceptCtrl;
  switch (control) {
    // Answered before the state checks below, so a service can be interrogated while it is
    // starting or stopping.
    case kControlInterrogate: return 0;
    // Shutdown is not matched against the accepted controls, but the pending-state checks below
    // still apply to it.
    case kControlShutdown: break;
    case kControlStop:
      if (!(s.controlsAccepted & kAcceptStop)) return kErrorInvalidServiceControl;
      break;
    case kControlPause:
    case kControlContinue:
      if (!(s.controlsAccepted & kAcceptPauseContinue)) return kErrorInvalidServiceControl;
      break;
    default:
      // 128 to 255 is the range for a service's own control codes: 200 goes on to the state
      // checks, 127 is refused.
      if (control < 128 || control > 255) return kErrorInvalidServiceControl;
  }
  if (s.currentState == kStopPending) return kErrorServiceCannotAcceptCtrl;
  // A service that is still starting can be stopped, not paused or continued.
  if (s.currentState == kStartPending && control != kControlStop) return kErrorServiceCannotAcceptCtrl;
  return 0;
}

void Deliver(Dispatcher& d, uint32_t control) {
  // The handler is copied under the lock and called without it. A handler that reports through
  // SetServiceStatus takes the same mutex and would otherwise deadlock.
  ControlHandler h;
  {
    std::lock_guard lk(d.mutex);
    h = d.handler;
  }
  if (control == kControlStop) Notify(d.notifySocket, "STOPPING=1");
  try {
    if (h) h(control);
  } catch (...) {
    // A handler must not throw; the control is simply over.
    threading::ReportCurrentFault(L"Service::Control", L"0C7B3E95");
  }
}

// Serves one connection on the dispatcher's own thread: a 4-byte control in, nine 32-bit numbers
// out, in host byte order as both ends are on one machine. Until it returns no other control or
// signal is handled, which is why a client that sends nothing is dropped after 5 seconds.
void ServeControl(Dispatcher& d, int listenFd) {
  int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  uint32_t control = 0;
  if (ReadWithTimeout(c, &control, sizeof control, 5000)) {
    ServiceStatus s;
    bool handlerSet;
    {
      std::lock_guard lk(d.mutex);
      s = d.status;
      handlerSet = d.handlerSet;
    }
    uint32_t result = Admit(s, handlerSet, control);
    if (result == 0) Deliver(d, control);
    {
      // Read again after the handler, so the reply carries the state it set, for example
      // STOP_PENDING where the first copy said RUNNING.
      std::lock_guard lk(d.mutex);
      s = d.status;
    }
    // ControlService relies on this layout: the result at index 0, the status fields at 1 to 8.
    uint32_t reply[9] = {
        result,       s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode, s.serviceSpecificExitCode,
        s.checkPoint, s.waitHint,    s.processId};
    (void)::send(c, reply, sizeof reply, MSG_NOSIGNAL);
  }
  ::close(c);
}

}  // namespace

const char* StateName(uint32_t state) {
  switch (state) {
    case kStopped: return "STOPPED";
    case kStartPending: return "START_PENDING";
    case kStopPending: return "STOP_PENDING";
    case kRunning: return "RUNNING";
    case kContinuePending: return "CONTINUE_PENDING";
    case kPausePending: return "PAUSE_PENDING";
    case kPaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

// The environment variable wins over the configured default. Trailing slashes are cut because
// PathOf adds its own, but a lone "/" is kept.
std::string StateFolder() {
  std::string dir = Configuration().defaultStateFolder;
  if (const char* e = Variable(Configuration().stateFolderVariable)) dir = e;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

uint32_t LastError() { return t_lastError; }

// Blocks the calling thread until the loop has ended and the service's main thread has returned.
// With a key the service gets a control socket and a status file; without one it runs in the
// foreground and echoes its states to descriptor 2. A nonzero result means that serviceMain was
// not started.
uint32_t StartServiceCtrlDispatcher(const std::wstring& serviceName, ServiceMainFunction serviceMain,
                                    const DispatcherOptions& options) {
  Dispatcher d;
  d.name = serviceName;
  d.key = options.key;
  // A key given in the options wins; otherwise the variable that StartService puts into the
  // environment supplies it.
  if (d.key.empty())
    if (const char* e = Variable(Configuration().serviceKeyVariable)) d.key = e;
  d.echo = options.echoStatus || d.key.empty();
  if (const char* n = std::getenv("NOTIFY_SOCKET"); n && *n) d.notifySocket = n;
  // Controls that arrive before the first report are judged as for a starting service.
  d.status.currentState = kStartPending;
  d.status.processId = static_cast<uint32_t>(getpid());

  int listenFd = -1;
  std::string sockPath;
  if (!d.key.empty()) {
    if (!ValidKey(d.key)) return Fail(kErrorInvalidName);
    if (!EnsureFolder(StateFolder())) return Fail(kErrorAccessDenied);
    sockPath = PathOf(d.key, ".sock");
    bool ok;
    sockaddr_un a = SocketAddress(sockPath, ok);
    if (!ok) return Fail(kErrorInvalidName);
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return Fail(kErrorFailedServiceControllerConnect);
    ::unlink(sockPath.c_str());
    // The mask makes the socket file private to its owner from the moment bind() creates it; a
    // later chmod would leave a gap. It applies to the whole process, so it is restored at once.
    mode_t old = ::umask(077);
    int b = ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::umask(old);
    if (b != 0 || ::listen(listenFd, 16) != 0) {
      ::close(listenFd);
      return Fail(kErrorFailedServiceControllerConnect);
    }
  }
  // Non-blocking, so that the loop which drains the pipe ends when it is empty instead of hanging.
  if (::pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (listenFd >= 0) ::close(listenFd);
    return Fail(kErrorFailedServiceControllerConnect);
  }
  {
    std::lock_guard lk(g_dispatcherMutex);
    if (g_dispatcher) {
      ::close(d.wake[0]);
      ::close(d.wake[1]);
      if (listenFd >= 0) ::close(listenFd);
      return Fail(kErrorServiceAlreadyRunning);
    }
    // Must come before the main thread starts, since RegisterServiceCtrlHandler and
    // SetServiceStatus fail while this is null.
    g_dispatcher = &d;
  }

  // A service lives on sockets whose peers may go at any moment: a write to a closed connection
  // must fail with EPIPE, never end the process (sendfile cannot take MSG_NOSIGNAL). Left so
  // after the dispatcher returns, for the threads that still write on the way out.
  {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }

  struct sigaction oldInt {
  }, oldTerm{};
  bool signals = options.handleSignals && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0;
  if (signals) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Interrupted calls in the service's threads resume by themselves. poll() is not restarted
    // even so; it returns EINTR, which the loop below treats as an empty round.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);
  }

  // The lambda may hold d by reference because this function joins the thread before d goes out of
  // scope.
  std::thread mainThread([&d, serviceMain] {
    try {
      if (serviceMain) serviceMain({d.name});
    } catch (...) {
      // Nothing escapes the service's main thread.
      threading::ReportCurrentFault(L"Service::Main", L"0C7B3E96");
    }
  });

  for (;;) {
    {
      std::lock_guard lk(d.mutex);
      if (d.stopped) break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {d.wake[0], POLLIN, 0};
    // The positions vary, as the signal pipe and the socket are both optional; -1 marks an absent
    // one.
    int sigIndex = -1, listenIndex = -1;
    if (signals) {
      sigIndex = static_cast<int>(n);
      fds[n++] = {g_signalPipe[0], POLLIN, 0};
    }
    if (listenFd >= 0) {
      listenIndex = static_cast<int>(n);
      fds[n++] = {listenFd, POLLIN, 0};
    }
    // The wake pipe normally ends the wait; the one-second limit makes the loop look at d.stopped
    // again in any case.
    int r = ::poll(fds, n, 1000);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (::read(d.wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (sigIndex >= 0 && (fds[sigIndex].revents & POLLIN)) {
      unsigned char buf[16];
      bool any = false;
      while (::read(g_signalPipe[0], buf, sizeof buf) > 0) any = true;
      // SIGINT and SIGTERM both mean stop, so the byte values are not looked at, and several
      // signals read together give one stop.
      if (any) {
        ServiceStatus s;
        bool handlerSet;
        {
          std::lock_guard lk(d.mutex);
          s = d.status;
          handlerSet = d.handlerSet;
        }
        if (Admit(s, handlerSet, kControlStop) == 0) Deliver(d, kControlStop);
      }
    }
    if (listenIndex >= 0 && (fds[listenIndex].revents & POLLIN)) ServeControl(d, listenFd);
  }

  // The main thread may still report states on its way out, so it is joined before the pipes are
  // closed and the dispatcher is withdrawn.
  mainThread.join();
  if (signals) {
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    // The old handlers are back by now, and the globals become -1 before the descriptors close, so
    // OnSignal cannot write to a number that has been reused.
    int r = g_signalPipe[0], w = g_signalPipe[1];
    g_signalPipe[0] = g_signalPipe[1] = -1;
    ::close(r);
    ::close(w);
  }
  if (listenFd >= 0) {
    ::close(listenFd);
    ::unlink(sockPath.c_str());
  }
  {
    // Once this is cleared, a late SetServiceStatus fails its handle check instead of touching an
    // object that is about to vanish.
    std::lock_guard lk(g_dispatcherMutex);
    g_dispatcher = nullptr;
  }
  ::close(d.wake[0]);
  ::close(d.wake[1]);
  return 0;
}

// Works only while a dispatcher runs and only under its name, compared without regard to case. The
// handle is the dispatcher's address, valid until the dispatcher returns; a second call replaces
// the handler.
StatusHandle RegisterServiceCtrlHandler(const std::wstring& serviceName, ControlHandler handler) {
  std::lock_guard lk(g_dispatcherMutex);
  if (!g_dispatcher) {
    Fail(kErrorFailedServiceControllerConnect);
    return nullptr;
  }
  if (!text::EqualsNoCase(serviceName, g_dispatcher->name)) {
    Fail(kErrorServiceDoesNotExist);
    return nullptr;
  }
  std::lock_guard lk2(g_dispatcher->mutex);
  g_dispatcher->handler = std::move(handler);
  g_dispatcher->handlerSet = true;
  return g_dispatcher;
}

bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
  // Held to the end of the function: the dispatcher needs this mutex to withdraw itself, so it
  // cannot go away midway, and reports from several threads reach the file in the order in which
  // they were accepted.
  std::lock_guard lk(g_dispatcherMutex);
  // The handle is only compared, not dereferenced, so an outdated one is refused without being
  // followed.
  if (!handle || handle != g_dispatcher) {
    Fail(6);  // ERROR_INVALID_HANDLE
    return false;
  }
  Dispatcher& d = *g_dispatcher;
  ServiceStatus s = status;
  // Replaces whatever the caller passed, because QueryServiceStatus uses this pid to tell whether
  // the service still lives.
  s.processId = static_cast<uint32_t>(getpid());
  bool firstRunning;
  {
    std::lock_guard lk2(d.mutex);
    // Must be worked out before the old status is overwritten. READY=1 belongs to the step from
    // START_PENDING to RUNNING and is not sent again when a paused service resumes.
    firstRunning = s.currentState == kRunning && d.status.currentState == kStartPending;
    d.status = s;
    if (s.currentState == kStopped) d.stopped = true;
  }
  bool ok = true;
  if (!d.key.empty()) {
    // A failed write makes the result false, but the state in memory, the echo and the
    // notification still go ahead.
    ok = ReplaceFile(PathOf(d.key, ".status"), FormatStatus(s));
    if (!ok) Fail(kErrorAccessDenied);
  }
  if (d.echo) {
    std::string line = text::ToUtf8(d.name) + ": " + StateName(s.currentState);
    if (s.currentState == kStartPending || s.currentState == kStopPending)
      line += " (checkpoint " + std::to_string(s.checkPoint) + ", wait hint " + std::to_string(s.waitHint) + " ms)";
    if (s.currentState == kStopped)
      line += " (exit code " + std::to_string(s.win32ExitCode) + ", service-specific code " +
              std::to_string(s.serviceSpecificExitCode) + ")";
    line += "\n";
    (void)!::write(2, line.data(), line.size());
  }
  std::string msg = DescribeForNotify(s);
  if (firstRunning) msg = "READY=1\n" + msg;
  if (s.currentState == kStopped || s.currentState == kStopPending) msg = "STOPPING=1\n" + msg;
  Notify(d.notifySocket, msg);
  // Comes last, when the final status is already in the file. The pipe is still open, since the
  // dispatcher closes it only after taking the mutex held here.
  if (s.currentState == kStopped) {
    char b = 1;
    (void)!::write(d.wake[1], &b, 1);
  }
  return ok;
}

// ---- controller ----

namespace {

// A line break inside a value would begin a new line, which QueryServiceConfig would read as a
// field of its own.
bool OneLine(const std::wstring& text) {
  for (wchar_t c : text)
    if (c == L'\n' || c == L'\r' || c == 0) return false;
  return true;
}

// The registration file's text; false when a field cannot be kept on its line.
bool Serialize(const ServiceConfig& config, std::string& content) {
  std::string deps;
  for (const auto& d : config.dependencies) {
    // One line holds the list, '/' between names, as no service key can hold one.
    if (d.empty() || d.find(L'/') != std::wstring::npos || !OneLine(d)) return false;
    // The names "a" and "b" become "a/b"; an empty list leaves the value empty.
    deps += (deps.empty() ? "" : "/") + text::ToUtf8(d);
  }
  if (!OneLine(config.displayName) || !OneLine(config.programPath) || !OneLine(config.description) ||
      !OneLine(config.recovery.rebootMessage) || !OneLine(config.recovery.command))
    return false;
  std::string actions;
  // Two actions {1, 5000} and {0, 0} become "1/5000,0/0", which QueryServiceConfig splits again at
  // ',' and '/'.
  for (const auto& a : config.recovery.actions)
    actions += (actions.empty() ? "" : ",") + std::to_string(a.type) + "/" + std::to_string(a.delayMs);
  content = "DisplayName=" + text::ToUtf8(config.displayName) + "\n" + "ImagePath=" + text::ToUtf8(config.programPath) +
            "\n" + "Type=" + std::to_string(config.serviceType) + "\n" + "Start=" + std::to_string(config.startType) +
            "\n" + "ErrorControl=" + std::to_string(config.errorControl) + "\n" + "DependOnService=" + deps + "\n" +
            "Description=" + text::ToUtf8(config.description) + "\n" +
            "FailureResetPeriod=" + std::to_string(config.recovery.resetPeriodSeconds) + "\n" +
            "FailureRebootMessage=" + text::ToUtf8(config.recovery.rebootMessage) + "\n" +
            "FailureCommand=" + text::ToUtf8(config.recovery.command) + "\n" + "FailureActions=" + actions + "\n";
  return true;
}

// Writes the registration through a file of its own: a new one is linked in (link() refuses to
// replace, so two creators cannot both win), a changed one renamed over the old.
uint32_t WriteRegistration(const std::string& key, const std::string& content, bool replace) {
  std::string path = PathOf(key, ".service");
  std::string tmp = path + ".new." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return Fail(kErrorAccessDenied);
  bool ok = platform::fs::WriteAll(fd, content.data(), content.size());
  ::close(fd);
  int rc = ok ? (replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str())) : -1;
  // Saved now, because the unlink() below may overwrite errno before it is examined.
  int e = errno;
  // After link() the file has two names, so the temporary one goes on success as well. After a
  // successful rename() it no longer exists.
  if (!ok || rc != 0 || !replace) ::unlink(tmp.c_str());
  if (!ok || rc != 0) return Fail(ok && e == EEXIST ? kErrorServiceExists : kErrorAccessDenied);
  return 0;
}

}  // namespace

uint32_t CreateService(const std::string& key, const ServiceConfig& config) {
  if (!ValidKey(key)) return Fail(kErrorInvalidName);
  // StartService gives this path to execve(), which searches no PATH; a relative one would depend
  // on the controller's working folder.
  if (config.programPath.empty() || config.programPath[0] != L'/') return Fail(kErrorInvalidName);
  std::string content;
  if (!Serialize(config, content)) return Fail(kErrorInvalidName);
  if (!EnsureFolder(StateFolder())) return Fail(kErrorAccessDenied);
  return WriteRegistration(key, content, false);
}

uint32_t ChangeServiceDescription(const std::string& key, const std::wstring& description) {
  ServiceConfig c;
  // The whole registration is read, changed in one field and written back, so the other known
  // fields survive. Lines that QueryServiceConfig does not recognise are not carried over.
  if (uint32_t e = QueryServiceConfig(key, c)) return e;
  c.description = description;
  std::string content;
  if (!Serialize(c, content)) return Fail(kErrorInvalidName);
  return WriteRegistration(key, content, true);
}

uint32_t ChangeServiceRecovery(const std::string& key, const RecoverySettings& recovery) {
  ServiceConfig c;
  if (uint32_t e = QueryServiceConfig(key, c)) return e;
  c.recovery = recovery;
  std::string content;
  if (!Serialize(c, content)) return Fail(kErrorInvalidName);
  return WriteRegistration(key, content, true);
}

// Fields missing from the file keep the defaults of ServiceConfig, and unknown lines or lines
// without '=' are skipped. The caller's object is assigned only on success.
uint32_t QueryServiceConfig(const std::string& key, ServiceConfig& config) {
  if (!ValidKey(key)) return Fail(kErrorInvalidName);
  std::string content;
  if (!ReadFile(PathOf(key, ".service"), content)) return Fail(kErrorServiceDoesNotExist);
  ServiceConfig c;
  std::istringstream in(content);
  std::string line;
  auto number = [](const std::string& v) { return static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10)); };
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so a value may contain more of them: "FailureCommand=/bin/x a=b"
    // gives "/bin/x a=b".
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "DisplayName") c.displayName = text::FromUtf8(value);
    else if (name == "ImagePath") c.programPath = text::FromUtf8(value);
    else if (name == "Type") c.serviceType = number(value);
    else if (name == "Start") c.startType = number(value);
    else if (name == "ErrorControl") c.errorControl = number(value);
    else if (name == "Description") c.description = text::FromUtf8(value);
    else if (name == "FailureResetPeriod") c.recovery.resetPeriodSeconds = number(value);
    else if (name == "FailureRebootMessage") c.recovery.rebootMessage = text::FromUtf8(value);
    else if (name == "FailureCommand") c.recovery.command = text::FromUtf8(value);
    else if (name == "FailureActions") {
      // "1/5000,0/0" yields the items "1/5000" and "0/0" and so two actions; an item without '/'
      // is skipped.
      for (size_t at = 0; at < value.size();) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        std::string item = value.substr(at, comma - at);
        size_t slash = item.find('/');
        if (slash != std::string::npos)
          c.recovery.actions.push_back({number(item.substr(0, slash)), number(item.substr(slash + 1))});
        at = comma + 1;
      }
    } else if (name == "DependOnService") {
      for (size_t at = 0; at < value.size();) {
        size_t slash = value.find('/', at);
        if (slash == std::string::npos) slash = value.size();
        if (slash > at) c.dependencies.push_back(text::FromUtf8(value.substr(at, slash - at)));
        at = slash + 1;
      }
    }
  }
  config = c;
  return 0;
}

uint32_t QueryServiceStatus(const std::string& key, ServiceStatus& status) {
  ServiceConfig c;
  if (uint32_t e = QueryServiceConfig(key, c)) return e;
  ServiceStatus s;
  // The answer for a registered service without a readable status file, such as one that has not
  // run yet.
  s.currentState = kStopped;
  std::string text;
  if (ReadFile(PathOf(key, ".status"), text) && ParseStatus(text, s)) {
    // A process that died without reporting leaves its last state in the file. The answer is
    // corrected to an aborted stop, while the file itself stays as it is.
    if (s.currentState != kStopped && !ProcessAlive(s.processId)) {
      s.currentState = kStopped;
      s.win32ExitCode = kErrorProcessAborted;
      s.serviceSpecificExitCode = 0;
      s.checkPoint = s.waitHint = 0;
      s.controlsAccepted = 0;
    }
  }
  if (s.currentState == kStopped) s.processId = 0;
  status = s;
  return 0;
}

uint32_t DeleteService(const std::string& key) {
  ServiceStatus s;
  if (uint32_t e = QueryServiceStatus(key, s)) return e;
  if (s.currentState != kStopped) return Fail(kErrorServiceCannotAcceptCtrl);  // stop it first
  ::unlink(PathOf(key, ".status").c_str());
  ::unlink(PathOf(key, ".sock").c_str());
  ::unlink(PathOf(key, ".lock").c_str());
  ::unlink(PathOf(key, ".out").c_str());  // the output of its last run goes with it
  // The registration goes last: if the work breaks off earlier, the key is still known and the
  // deletion can be repeated.
  if (::unlink(PathOf(key, ".service").c_str()) != 0) return Fail(kErrorAccessDenied);
  return 0;
}

// Starts the program detached from the controller by forking twice. A result of 0 means that the
// program was executed, not that it is running: the service itself reports RUNNING later, through
// SetServiceStatus.
uint32_t StartService(const std::string& key) {
  ServiceConfig c;
  if (uint32_t e = QueryServiceConfig(key, c)) return e;
  // Controllers starting the same service at once must not both spawn it: the state check and the
  // spawn run under an exclusive lock on the service's lock file. The lock is held until the
  // program has been executed (the report pipe closes), by which time START_PENDING is recorded.
  int lockFd = ::open(PathOf(key, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (lockFd < 0) return Fail(kErrorAccessDenied);
  struct Unlock {
    int fd;
    // Closing gives up the lock on every return path. Forked children share it through their
    // inherited descriptor, so it ends only when they have closed theirs as well.
    ~Unlock() { ::close(fd); }
  } unlock{lockFd};
  while (::flock(lockFd, LOCK_EX) != 0)
    if (errno != EINTR) return Fail(kErrorAccessDenied);
  ServiceStatus s;
  // Read after the lock is held, since another controller may have started the service while this
  // one waited.
  QueryServiceStatus(key, s);
  if (s.currentState != kStopped) return Fail(kErrorServiceAlreadyRunning);

  std::string program = text::ToUtf8(c.programPath);
  std::string statusPath = PathOf(key, ".status");
  std::string statusTmp = statusPath + ".start";
  std::string outPath = PathOf(key, ".out");
  // Everything the child needs is prepared here: between fork and exec only system calls run.
  std::vector<std::string> envStore;
  const std::string keyPrefix = Configuration().serviceKeyVariable + "=";
  std::string keyVar = keyPrefix + key;
  // An inherited key is left out. Otherwise a program started from within another service would
  // find two entries and might take the wrong one.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, keyPrefix.c_str(), keyPrefix.size()) != 0) envStore.emplace_back(*e);
  envStore.push_back(keyVar);
  std::vector<char*> envp;
  // The pointers are taken only when envStore is complete, as a growing vector moves its strings
  // and would leave them dangling.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  ServiceStatus pending;
  pending.currentState = kStartPending;
  pending.processId = 0;
  std::string head = FormatStatus(pending);
  // A text ending in "0 0\n" is cut to "0 ", so that a child with pid 1234 completes it to "0
  // 1234\n".
  head.resize(head.size() - 2);  // drop the pid "0" and the line end; the child appends its own

  int pipefd[2];
  // Close-on-exec makes this pipe the report: a successful execve() closes it and the parent reads
  // end of file, a failed one sends its errno.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(kErrorServiceNoThread);
  pid_t first = ::fork();
  if (first < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return Fail(kErrorServiceNoThread);
  }
  if (first == 0) {
    ::close(pipefd[0]);
    ::setsid();
    // The first child leads the new session and exits at once. The second is no session leader, so
    // it cannot acquire a controlling terminal, and the controller does not have to collect it
    // when it ends.
    pid_t second = ::fork();
    if (second != 0) _exit(second < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0640);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // The report pipe becomes descriptor 3 (close-on-exec); every other inherited one is closed.
    int report = pipefd[1] == 3 ? 3 : ::dup3(pipefd[1], 3, O_CLOEXEC);
    if (report != 3) _exit(126);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    pipefd[1] = 3;
    // Initial START_PENDING report with this pid, before the program runs.
    char pidText[16];
    int len = 0;
    unsigned pid = static_cast<unsigned>(::getpid());
    char rev[16];
    // Digits come out lowest first: pid 407 gives "704" in rev, which the next loop copies
    // backwards. Formatting is done by hand because snprintf is not async-signal-safe.
    do {
      rev[len++] = static_cast<char>('0' + pid % 10);
      pid /= 10;
    } while (pid);
    for (int i = 0; i < len; ++i) pidText[i] = rev[len - 1 - i];
    pidText[len++] = '\n';
    // One fixed temporary name is enough, as the start lock admits a single start at a time.
    int sf = ::open(statusTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0640);
    if (sf >= 0) {
      // Only a whole status replaces the old one (only async-signal-safe calls after the fork).
      bool whole = ::write(sf, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                   ::write(sf, pidText, static_cast<size_t>(len)) == static_cast<ssize_t>(len);
      if (::close(sf) != 0) whole = false;
      if (!whole || ::rename(statusTmp.c_str(), statusPath.c_str()) != 0) ::unlink(statusTmp.c_str());
    }
    ::execve(argv[0], argv, envp.data());
    // Reached only when execve() failed, as it does not return otherwise.
    int err = errno;
    (void)!::write(pipefd[1], &err, sizeof err);
    _exit(127);
  }
  ::close(pipefd[1]);
  int st = 0;
  ::waitpid(first, &st, 0);
  int err = 0;
  ssize_t got;
  // Blocks until the program has been executed or the errno arrives. The parent's own write end
  // had to be closed before this, or end of file would never come.
  do {
    got = ::read(pipefd[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(pipefd[0]);
  // A complete int means that execve() failed. ENOENT becomes 2, EACCES 5 and anything else 193,
  // and a stopped status replaces the START_PENDING the child had recorded.
  if (got == static_cast<ssize_t>(sizeof err)) {
    ServiceStatus failed;
    failed.currentState = kStopped;
    failed.win32ExitCode = err == ENOENT ? 2 : err == EACCES ? 5 : 193;
    ReplaceFile(statusPath, FormatStatus(failed));
    return Fail(failed.win32ExitCode);
  }
  // When the second fork fails, the pipe closes without data, just as on success; only the first
  // child's exit code 1 tells the two apart.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Fail(kErrorServiceNoThread);
  return 0;
}

// Sends one control to the service's socket and waits for its handler to finish, as the reply is
// sent only after that; timeoutMs must allow for it. On a timeout the caller's status is left
// untouched.
uint32_t ControlService(const std::string& key, uint32_t control, ServiceStatus& status, uint32_t timeoutMs) {
  ServiceStatus current;
  if (uint32_t e = QueryServiceStatus(key, current)) return e;
  if (current.currentState == kStopped) {
    status = current;
    return Fail(kErrorServiceNotActive);
  }
  bool ok;
  sockaddr_un a = SocketAddress(PathOf(key, ".sock"), ok);
  if (!ok) return Fail(kErrorInvalidName);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(kErrorFailedServiceControllerConnect);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // Started but not yet dispatching: the service cannot take controls yet.
    status = current;
    return Fail(current.currentState == kStartPending ? kErrorServiceCannotAcceptCtrl : kErrorServiceNotActive);
  }
  // The clamp matters because poll() takes an int and waits forever on a negative one: 0xFFFFFFFF
  // would turn into -1.
  uint32_t reply[9];
  bool done = ::send(fd, &control, sizeof control, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof control) &&
              ReadWithTimeout(fd, reply, sizeof reply, static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF)));
  ::close(fd);
  if (!done) return Fail(kErrorServiceRequestTimeout);
  // Filled in even when the control was refused, so the caller sees the state that led to the
  // refusal.
  status = {reply[1], reply[2], reply[3], reply[4], reply[5], reply[6], reply[7], reply[8]};
  return reply[0] ? Fail(reply[0]) : 0;
}

}  // namespace platform::service
