#include "platform/com/client.h"

#include "platform/threading/fault_report.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/com/class_registry.h"
#include "platform/service/service.h"
#include "platform/text/encoding.h"

namespace platform::com {

namespace {

using Clock = std::chrono::steady_clock;

// Starts a local server program with "-Embedding", detached so the caller never reaps it.
bool SpawnLocalServer(std::wstring program) {
  if (program.size() >= 2 && program.front() == L'"') {
    size_t end = program.find(L'"', 1);
    program = program.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
  }
  if (program.empty()) return false;
  std::string path = text::ToUtf8(program);
  std::string flag = "-Embedding";
  char* argv[] = {path.data(), flag.data(), nullptr};
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) {
      execv(path.c_str(), argv);
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

HRESULT Connection::Connect(const std::string& socketPath, std::shared_ptr<Connection>& out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return E_INVALIDARG;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return E_FAIL;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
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
  if (Succeeded(Connect(path, out))) return S_OK;
  if (!options.mayStartServer) return CO_E_SERVER_EXEC_FAILURE;
  if (!where.localService.empty()) {
    std::uint32_t rc = service::StartService(text::ToUtf8(where.localService));
    if (rc != service::kErrorSuccess && rc != service::kErrorServiceAlreadyRunning) return CO_E_SERVER_EXEC_FAILURE;
  } else if (!SpawnLocalServer(where.localServer)) {
    return CO_E_SERVER_EXEC_FAILURE;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(options.startTimeoutMs);
  while (Clock::now() < deadline) {
    if (Succeeded(Connect(path, out))) return S_OK;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return CO_E_SERVER_EXEC_FAILURE;
}

bool Connection::Send(const std::string& frame) {
  size_t done = 0;
  while (m_fd >= 0 && done < frame.size()) {
    ssize_t n = send(m_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return m_fd >= 0;
}

bool Connection::ReadFrame(std::string& payload, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    try {
      if (m_in.Next(payload)) return true;
    } catch (const wire::DecodeError&) {
      Close();
      return false;
    }
    if (m_fd < 0) return false;
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    pollfd p{m_fd, POLLIN, 0};
    int n = poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;
    char buf[65536];
    ssize_t got = recv(m_fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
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
  if (n > wire::kMaxArray) throw wire::DecodeError("too many arguments");
  VariantArray args;
  auto toObject = [](std::uint32_t h) { return std::make_shared<RemoteObject>(h); };
  for (std::uint32_t i = 0; i < n; ++i) args.push_back(r.Value(toObject));
  r.End();
  auto it = m_sinks.find(cookie);
  if (it == m_sinks.end()) return;
  EventCallback cb = it->second;  // the callback may unadvise
  try {
    cb(dispid, name, args);
  } catch (...) {
    // A failing sink does not end the connection; what it threw is reported.
    threading::ReportCurrentFault(L"platform::com::Connection::DeliverEvent", L"6B0E2C71-5D3A");
  }
}

CallResult Connection::Call(const wire::Writer& request) {
  CallResult result;
  result.hr = RPC_E_DISCONNECTED;
  std::string frame;
  try {
    frame = request.Frame();
  } catch (const wire::DecodeError&) {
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
  m_sinks[cookie] = std::move(callback);
  return r.hr;
}

HRESULT Connection::Unadvise(std::uint32_t handle, std::uint32_t cookie) {
  wire::Writer w(wire::kUnadvise);
  w.U32(handle);
  w.U32(cookie);
  HRESULT hr = Call(w).hr;
  m_sinks.erase(cookie);
  return hr;
}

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
  if (value.Type() != VT_DISPATCH) return Proxy();
  auto remote = std::dynamic_pointer_cast<RemoteObject>(value.ObjectRef());
  if (!remote) return Proxy();
  return Proxy(std::move(connection), remote->Handle());
}

HRESULT CreateInstance(const std::wstring& clsidOrProgId, const ActivationOptions& options, Proxy& out) {
  std::shared_ptr<Connection> conn;
  std::wstring clsid;
  HRESULT hr = Connection::Activate(clsidOrProgId, options, conn, &clsid);
  if (Failed(hr)) return hr;
  CallResult r = conn->Create(clsid, options.aggregated);
  if (Failed(r.hr)) return r.hr;
  out = Proxy::FromResult(conn, r.value);
  return out.IsNull() ? E_NOINTERFACE : S_OK;
}

}  // namespace platform::com
