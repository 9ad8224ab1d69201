/*
 * Connects a client to a local server over a Unix socket, starting the server when it is not
 * running, and carries calls and events over that connection. CreateInstance leads through
 * Activate, which finds and if necessary starts the server, to Create, which asks it for an
 * object; the Proxy returned holds the connection and the object's handle. Requests other than
 * Post wait in Call for their reply, and events that arrive meanwhile go to the sinks registered
 * by Advise. Otherwise events are delivered when PumpEvents is called. Nothing here locks the
 * connection, so its calls must not overlap between threads.
 */
#include "platform/com/client.h"

#include "platform/threading/fault_report.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com/class_registry.h"
#include "platform/config/config.h"
#include "platform/service/service.h"
#include "platform/text/encoding.h"

namespace platform::com {

namespace {

using Clock = std::chrono::steady_clock;

// The environment a started server gets: the platform's own variables and those of its family
// (the prefix of the program-folder variable), the locale, the time zone and the search path;
// never the service key of a program the caller itself runs as, nor a supervisor's socket.
std::vector<std::string> ServerEnvironment() {
  const Settings& cfg = Configuration();
  // The family is the text up to and including the first underscore: "APP_HOME" gives "APP_".
  // Without an underscore, npos + 1 wraps to 0 and the family is empty, which the test below must
  // exclude, since an empty prefix would match every variable.
  std::string family = cfg.homeVariable.substr(0, cfg.homeVariable.find('_') + 1);
  static const char* const kKept[] = {"PATH",          "HOME",        "USER",   "LOGNAME",       "LANG",
                                      "LANGUAGE",      "TZ",          "TMPDIR", "XDG_DATA_HOME", "ASAN_OPTIONS",
                                      "UBSAN_OPTIONS", "LSAN_OPTIONS"};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // This test comes before the keep rules because the key's variable may itself carry the family
    // prefix and would then be passed on.
    if (name.empty() || name == cfg.serviceKeyVariable) continue;
    bool keep = name.rfind("LC_", 0) == 0 || (!family.empty() && name.rfind(family, 0) == 0) ||
                name == cfg.homeVariable || name == cfg.eventLogVariable || name == cfg.stateFolderVariable ||
                name == cfg.ipcNamespaceVariable;
    for (const char* k : kKept) keep = keep || name == k;
    if (keep) env.emplace_back(entry);
  }
  return env;
}

// True while `pid` runs (a process that has ended but is not yet reaped does not).
bool ProcessRuns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(in, all)) return false;
  // The command name stands in parentheses and may contain some itself, so the last one is
  // searched for; the state letter follows after a space. In "412 (my (x) app) Z 1" this finds Z,
  // a process that has ended.
  size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z' && all[close + 2] != 'X';
}

// Starts a local server program with "-Embedding" in a session of its own, detached so the
// caller never reaps it and none of the caller's streams stays open in it: its standard input
// is /dev/null, its output goes to `logPath` (else /dev/null), and it gets a clean environment.
// `server` is the started process.
bool SpawnLocalServer(std::wstring program, const std::string& logPath, pid_t& server) {
  // A quoted program is cut to what stands between the quotes, dropping what follows. An unquoted
  // one is used whole as the path, spaces included.
  if (program.size() >= 2 && program.front() == L'"') {
    size_t end = program.find(L'"', 1);
    program = program.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
  }
  if (program.empty()) return false;
  // Everything the children need is made here: between fork and exec only system calls run.
  std::string path = text::ToUtf8(program);
  std::string flag = "-Embedding";
  char* argv[] = {path.data(), flag.data(), nullptr};
  std::vector<std::string> envStore = ServerEnvironment();
  // These pointers refer to the strings in envStore, which must not change or go away before the
  // exec.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2];
  // The pipe brings back the pid of the grandchild, which the caller could not learn otherwise.
  // Close-on-exec keeps its ends out of programs that other threads start in the meantime.
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (child == 0) {
    setsid();
    // The second fork makes the server an orphan once the child exits, so the system reaps it and
    // not the caller.
    pid_t grandchild = fork();
    if (grandchild == 0) {
      int in = open("/dev/null", O_RDONLY);
      // Appending keeps the output of earlier starts. A symbolic link at the log path makes the
      // open fail, and the output then goes to /dev/null.
      int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0640);
      if (out < 0) out = open("/dev/null", O_WRONLY);
      if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
      // Whatever else the caller had open (close-on-exec or not) stays with the caller.
      if (close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 1024; ++fd) close(fd);
      // A failed exec is not reported through the pipe: the function still returns true, and
      // Activate notices that the process has ended.
      execve(path.c_str(), argv, envp.data());
      _exit(127);
    }
    if (grandchild > 0) (void)!write(report[1], &grandchild, sizeof grandchild);
    _exit(grandchild < 0 ? 1 : 0);
  }
  // The caller's own write end must be closed before reading, or the read would wait forever when
  // the second fork fails and no pid is sent.
  close(report[1]);
  server = -1;
  ssize_t got;
  while ((got = read(report[0], &server, sizeof server)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  int status = 0;
  // The short-lived child is reaped here, so no zombie is left behind.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return got == sizeof server && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void MakeFolders(const std::string& dir) {
  // Creates each leading part in turn: "/a/b" makes "/a", then "/a/b". Errors are ignored because
  // existing folders report one too; the caller checks access afterwards.
  for (size_t pos = 1; pos <= dir.size(); ++pos)
    if (pos == dir.size() || dir[pos] == '/') mkdir(dir.substr(0, pos).c_str(), 0755);
}

void SetReason(const ActivationOptions& options, std::string reason) {
  if (options.failureReason) *options.failureReason = std::move(reason);
}

}  // namespace

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (m_fd >= 0) close(m_fd);
  // A descriptor of -1 marks the connection as closed for Send and ReadFrame, and makes a second
  // Close harmless.
  m_fd = -1;
}

HRESULT Connection::Connect(const std::string& socketPath, std::shared_ptr<Connection>& out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating null, hence >= and the + 1 in the copy below.
  if (socketPath.size() >= sizeof addr.sun_path) return E_INVALIDARG;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return E_FAIL;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    // A missing socket and one nobody listens on give the same code; Activate takes either as "not
    // serving yet". The output connection is left untouched.
    return CO_E_SERVER_EXEC_FAILURE;
  }
  std::shared_ptr<Connection> c(new Connection());
  c->m_fd = fd;
  out = std::move(c);
  return S_OK;
}

HRESULT Connection::Activate(const std::wstring& clsidOrProgId, const ActivationOptions& options,
                             std::shared_ptr<Connection>& out, std::wstring* clsidOut) {
  std::wstring clsid;
  HRESULT hr = ResolveClass(clsidOrProgId, clsid);
  if (Failed(hr)) return hr;
  if (clsidOut) *clsidOut = clsid;
  ServerLocation where;
  hr = FindServer(clsid, where);
  if (Failed(hr)) return hr;
  std::string path = SocketPath(where.appId);
  // A running server is tried first, so a caller without the right to start one can still use it.
  if (Succeeded(Connect(path, out))) return S_OK;
  if (!options.mayStartServer) {
    SetReason(options, "the server is not running");
    return CO_E_SERVER_EXEC_FAILURE;
  }
  std::string service = text::ToUtf8(where.localService);
  pid_t server = -1;
  if (!service.empty()) {
    std::uint32_t rc = service::StartService(service);
    // A service that is already running may not have bound its socket yet, so this case goes on to
    // the wait below.
    if (rc != service::kErrorSuccess && rc != service::kErrorServiceAlreadyRunning) {
      SetReason(options, "the server is not running, and the service \"" + service +
                             "\" does not start for this user (error " + std::to_string(rc) + "): its state folder " +
                             service::StateFolder() + " is root's or its owner's");
      return CO_E_SERVER_EXEC_FAILURE;
    }
  } else {
    // The server binds its socket in the socket folder: a caller who may not write there cannot
    // start it, and learns so at once instead of after the start time-out.
    std::string folder = SocketFolder();
    // Made as the server would make it, so that its log has a place from the start.
    MakeFolders(folder);
    // Creating a socket needs both write and search permission on the folder. The first test
    // limits this answer to a folder that exists.
    if (access(folder.c_str(), F_OK) == 0 && access(folder.c_str(), W_OK | X_OK) != 0) {
      SetReason(options, "the server is not running, and this user cannot start it (its socket folder " + folder +
                             " is not writable to it); root or the folder's owner starts it");
      return CO_E_SERVER_EXEC_FAILURE;
    }
    // Removes the five characters of ".sock", so the log lies beside the socket under the same
    // AppID.
    std::string log = path.substr(0, path.size() - 5) + ".log";
    if (!SpawnLocalServer(where.localServer, log, server)) {
      SetReason(options, "the server program " + text::ToUtf8(where.localServer) + " could not be started");
      return CO_E_SERVER_EXEC_FAILURE;
    }
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(options.startTimeoutMs);
  // The wait ends in one of four ways: a connection, an ended process, a stopped service, or the
  // deadline. The steady clock keeps it unaffected by changes of the system time.
  while (Clock::now() < deadline) {
    if (Succeeded(Connect(path, out))) return S_OK;
    // A server that has ended will not answer: say so now rather than at the deadline.
    if (server > 0 && !ProcessRuns(server)) {
      // The server may have begun to answer between the failed attempt above and the process
      // check, so one more attempt decides.
      if (Succeeded(Connect(path, out))) return S_OK;
      SetReason(options, "the server program " + text::ToUtf8(where.localServer) +
                             " ended before it served (its output is in " + path.substr(0, path.size() - 5) + ".log)");
      return CO_E_SERVER_EXEC_FAILURE;
    }
    if (!service.empty()) {
      service::ServiceStatus st;
      // Other states, and a failed query, just mean another round until the deadline.
      if (service::QueryServiceStatus(service, st) == 0 && st.currentState == service::kStopped) {
        if (Succeeded(Connect(path, out))) return S_OK;
        SetReason(options, "the service \"" + service + "\" stopped before it served");
        return CO_E_SERVER_EXEC_FAILURE;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The division cuts to whole seconds, so a time-out of 1500 ms is reported as 1 s.
  SetReason(options, "the server did not answer within " + std::to_string(options.startTimeoutMs / 1000) + " s");
  return CO_E_SERVER_EXEC_FAILURE;
}

bool Connection::Send(const std::string& frame) {
  size_t done = 0;
  while (m_fd >= 0 && done < frame.size()) {
    // One send may take only part of the frame, so the loop continues from what was accepted.
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // process.
    ssize_t n = send(m_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Part of the frame may already be out, after which the server could not find the next
      // frame's start; the connection is given up.
      Close();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return m_fd >= 0;
}

// A negative time-out waits without limit. With 0, a frame that is already buffered is returned
// but the socket is not read.
bool Connection::ReadFrame(std::string& payload, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    try {
      // The buffer is asked first because one recv can bring several frames; the rest would
      // otherwise wait for new data.
      if (m_in.Next(payload)) return true;
    } catch (const wire::DecodeError&) {
      Close();
      return false;
    }
    if (m_fd < 0) return false;
    int wait = -1;
    if (timeoutMs >= 0) {
      // The time left is computed anew in each round, so interruptions and partial frames do not
      // lengthen the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    pollfd p{m_fd, POLLIN, 0};
    int n = poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    // A time-out leaves the connection open, and a partly received frame stays in the buffer for
    // the next read.
    if (n == 0) return false;
    char buf[65536];
    ssize_t got = recv(m_fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means that the peer closed its side, which is handled like an error.
    if (got <= 0) {
      Close();
      return false;
    }
    m_in.Append(buf, static_cast<size_t>(got));
  }
}

void Connection::DeliverEvent(wire::Reader& r) {
  std::uint32_t cookie = r.U32();
  DISPID dispid = r.I32();
  std::wstring name = r.Text();
  std::uint32_t n = r.U32();
  // The count comes from the message, so it is bounded before the loop builds values from it.
  if (n > wire::kMaxArray) throw wire::DecodeError("too many arguments");
  VariantArray args;
  auto toObject = [](std::uint32_t h) { return std::make_shared<RemoteObject>(h); };
  for (std::uint32_t i = 0; i < n; ++i) args.push_back(r.Value(toObject));
  // The message is decoded to its end before the sink is looked up, so a malformed event is
  // reported to the caller even if nobody listens.
  r.End();
  auto it = m_sinks.find(cookie);
  // An event for a cookie without a sink is dropped, for example one still buffered when Unadvise
  // removed the callback.
  if (it == m_sinks.end()) return;
  EventCallback cb = it->second;  // the callback may unadvise
  try {
    cb(dispid, name, args);
  } catch (...) {
    // A failing sink does not end the connection; what it threw is reported.
    threading::ReportCurrentFault(L"platform::com::Connection::DeliverEvent", L"6B0E2C71-5D3A");
  }
}

// Replies carry no request number: the first reply read is taken as the answer, so one request
// must be finished before the next. Events read on the way run their sinks on the calling thread,
// inside this call.
CallResult Connection::Call(const wire::Writer& request) {
  CallResult result;
  // Set in advance, this is the result both when sending fails and when the connection ends before
  // a reply.
  result.hr = RPC_E_DISCONNECTED;
  std::string frame;
  try {
    frame = request.Frame();
  } catch (const wire::DecodeError&) {
    // The request could not be framed, so nothing was sent and the connection stays usable.
    result.hr = E_INVALIDARG;
    return result;
  }
  if (!Send(frame)) return result;
  std::string payload;
  while (ReadFrame(payload, -1)) {
    try {
      wire::Reader r(payload);
      std::uint8_t type = r.U8();
      if (type == wire::kEvent) {
        DeliverEvent(r);
        continue;
      }
      if (type != wire::kReply) throw wire::DecodeError("unknown message");
      result.hr = r.I32();
      result.written = r.U8() != 0;
      result.value = r.Value([](std::uint32_t h) { return std::make_shared<RemoteObject>(h); });
      r.End();
      return result;
    } catch (const wire::DecodeError&) {
      Close();
      // The failed decoding may have filled part of the result, so it is cleared before the error
      // is set.
      result = CallResult{};
      result.hr = RPC_E_DISCONNECTED;
      return result;
    }
  }
  return result;
}

namespace {

void WriteArgs(wire::Writer& w, const VariantArray& args) {
  w.U32(static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    w.Value(a, [](const std::shared_ptr<Dispatch>& o) -> std::uint32_t {
      auto remote = std::dynamic_pointer_cast<RemoteObject>(o);
      // A local object has no handle the server could know. The exception stops the request before
      // it is sent, and the callers turn it into DISP_E_BADVARTYPE.
      if (!remote) throw wire::DecodeError("only objects of this server travel");
      return remote->Handle();
    });
  }
}

}  // namespace

CallResult Connection::Create(const std::wstring& clsid, bool aggregated) {
  wire::Writer w(wire::kCreate);
  w.Text(clsid);
  w.U8(aggregated ? 1 : 0);
  return Call(w);
}

CallResult Connection::CallWithArguments(wire::Writer& request, const VariantArray& args) {
  try {
    WriteArgs(request, args);
  } catch (const wire::DecodeError&) {
    return CallResult{DISP_E_BADVARTYPE, Variant(), false};
  }
  return Call(request);
}

CallResult Connection::Invoke(std::uint32_t handle, const std::wstring& name, InvokeKind kind,
                              const VariantArray& args) {
  wire::Writer w(wire::kInvoke);
  w.U32(handle);
  // This byte tells the server what follows the handle: a name here, a numeric DISPID when the
  // flag is not set, as in the overload below.
  w.U8(wire::kByName);
  w.Text(name);
  w.U16(kind);
  return CallWithArguments(w, args);
}

CallResult Connection::Invoke(std::uint32_t handle, DISPID dispid, InvokeKind kind, const VariantArray& args) {
  wire::Writer w(wire::kInvoke);
  w.U32(handle);
  w.U8(0);
  w.I32(dispid);
  w.U16(kind);
  return CallWithArguments(w, args);
}

// The one-way flag asks for no reply and none is read, so S_OK means only that the bytes were
// handed to the socket. An error inside the method does not come back to the caller.
HRESULT Connection::Post(std::uint32_t handle, const std::wstring& name, InvokeKind kind, const VariantArray& args) {
  wire::Writer w(wire::kInvoke);
  w.U32(handle);
  w.U8(wire::kByName | wire::kOneWay);
  w.Text(name);
  w.U16(kind);
  try {
    WriteArgs(w, args);
    return Send(w.Frame()) ? S_OK : RPC_E_DISCONNECTED;
  } catch (const wire::DecodeError&) {
    return DISP_E_BADVARTYPE;
  }
}

HRESULT Connection::Release(std::uint32_t handle) {
  wire::Writer w(wire::kRelease);
  w.U32(handle);
  return Call(w).hr;
}

HRESULT Connection::Advise(std::uint32_t handle, EventCallback callback, std::uint32_t& cookie) {
  wire::Writer w(wire::kAdvise);
  w.U32(handle);
  CallResult r = Call(w);
  if (Failed(r.hr)) return r.hr;
  cookie = static_cast<std::uint32_t>(r.value.RawInt());
  // The sink can be stored only now, because the reply brings the cookie. Events behind that reply
  // stay buffered until the next Call or PumpEvents and then find it.
  m_sinks[cookie] = std::move(callback);
  return r.hr;
}

HRESULT Connection::Unadvise(std::uint32_t handle, std::uint32_t cookie) {
  wire::Writer w(wire::kUnadvise);
  w.U32(handle);
  w.U32(cookie);
  HRESULT hr = Call(w).hr;
  // Erased after the call, the sink still receives events that arrive before the reply. It goes
  // even when the call fails.
  m_sinks.erase(cookie);
  return hr;
}

// Delivers at most one event. False means a time-out as well as a lost connection, and a reply
// arriving here has no call waiting for it, so the connection is closed as out of step.
bool Connection::PumpEvents(int timeoutMs) {
  std::string payload;
  if (!ReadFrame(payload, timeoutMs)) return false;
  try {
    wire::Reader r(payload);
    if (r.U8() != wire::kEvent) throw wire::DecodeError("reply without a call");
    DeliverEvent(r);
    return true;
  } catch (const wire::DecodeError&) {
    Close();
    return false;
  }
}

Proxy Proxy::FromResult(std::shared_ptr<Connection> connection, const Variant& value) {
  // A value that is no object, or an object without a remote handle, gives a null proxy, which
  // CreateInstance reports as E_NOINTERFACE.
  if (value.Type() != VT_DISPATCH) return Proxy();
  auto remote = std::dynamic_pointer_cast<RemoteObject>(value.ObjectRef());
  if (!remote) return Proxy();
  return Proxy(std::move(connection), remote->Handle());
}

bool InteractiveInput() { return isatty(0) == 1; }

HRESULT CreateInstance(const std::wstring& clsidOrProgId, const ActivationOptions& options, Proxy& out) {
  std::shared_ptr<Connection> conn;
  std::wstring clsid;
  HRESULT hr = Connection::Activate(clsidOrProgId, options, conn, &clsid);
  if (Failed(hr)) return hr;
  // The CLSID found by Activate is sent, so the server sees a CLSID even when the caller gave a
  // ProgID. If creation fails, the last reference to the connection ends with this function and
  // the socket is closed.
  CallResult r = conn->Create(clsid, options.aggregated);
  if (Failed(r.hr)) return r.hr;
  out = Proxy::FromResult(conn, r.value);
  return out.IsNull() ? E_NOINTERFACE : S_OK;
}

}  // namespace platform::com
