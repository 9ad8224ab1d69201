#pragma once
// The client side of the local-server mechanism: activation by CLSID or ProgID (starting the
// server when its socket is absent), proxies that invoke by name or DISPID, one-way calls and
// event callbacks. One Connection is one socket; its calls are synchronous, and events that
// arrive meanwhile (or during PumpEvents) go to their callbacks on the calling thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/com/type_table.h"
#include "platform/com/wire.h"

namespace platform::com {

struct CallResult {
  HRESULT hr = E_FAIL;
  Variant value;
  bool written = false;  // false: the server left the result as the caller passed it
};

struct ActivationOptions {
  // False for a caller that must not start the server: no socket answers CO_E_SERVER_EXEC_FAILURE
  // at once.
  bool mayStartServer = true;
  // Bound of the wait for a started server's socket.
  int startTimeoutMs = 30000;
  bool aggregated = false;
  // Where set, receives why an activation answered CO_E_SERVER_EXEC_FAILURE.
  std::string* failureReason = nullptr;
};

using EventCallback = std::function<void(DISPID dispid, const std::wstring& name, const VariantArray& args)>;

// An object on the server side of a connection, as it arrives in a result (VT_DISPATCH).
class RemoteObject : public Dispatch {
 public:
  explicit RemoteObject(std::uint32_t handle) : m_handle(handle) {}
  std::uint32_t Handle() const { return m_handle; }

 private:
  std::uint32_t m_handle;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  // Connects to a server's socket: CO_E_SERVER_EXEC_FAILURE when nothing answers there.
  static HRESULT Connect(const std::string& socketPath, std::shared_ptr<Connection>& out);
  // Finds the class's server and connects, starting the server as the options allow (its
  // LocalService through the service registry, else its LocalServer32 with "-Embedding").
  static HRESULT Activate(const std::wstring& clsidOrProgId, const ActivationOptions& options,
                          std::shared_ptr<Connection>& out, std::wstring* clsid = nullptr);

  // Creates an object: the result is a VT_DISPATCH RemoteObject.
  CallResult Create(const std::wstring& clsid, bool aggregated = false);
  CallResult Invoke(std::uint32_t handle, const std::wstring& name, InvokeKind kind, const VariantArray& args);
  CallResult Invoke(std::uint32_t handle, DISPID dispid, InvokeKind kind, const VariantArray& args);
  // A one-way call: sent without waiting for (or getting) a reply.
  HRESULT Post(std::uint32_t handle, const std::wstring& name, InvokeKind kind, const VariantArray& args);
  HRESULT Release(std::uint32_t handle);
  HRESULT Advise(std::uint32_t handle, EventCallback callback, std::uint32_t& cookie);
  HRESULT Unadvise(std::uint32_t handle, std::uint32_t cookie);
  // Waits up to `timeoutMs` for one frame and delivers its events; false when none came or the
  // connection is gone.
  bool PumpEvents(int timeoutMs);
  bool Connected() const { return m_fd >= 0; }

 private:
  Connection() = default;
  CallResult Call(const wire::Writer& request);
  // Appends the arguments and calls; arguments the wire cannot carry answer DISP_E_BADVARTYPE.
  CallResult CallWithArguments(wire::Writer& request, const VariantArray& args);
  bool Send(const std::string& frame);
  // Reads until a reply arrives (delivering events); false when the connection ends.
  bool ReadFrame(std::string& payload, int timeoutMs);
  void DeliverEvent(wire::Reader& r);
  void Close();

  int m_fd = -1;
  wire::FrameBuffer m_in;
  std::map<std::uint32_t, EventCallback> m_sinks;
};

// A proxy: one object on one connection.
class Proxy {
 public:
  Proxy() = default;
  Proxy(std::shared_ptr<Connection> connection, std::uint32_t handle)
      : m_conn(std::move(connection)), m_handle(handle) {}
  // The proxy of an object result of a call on `connection` (null proxy for anything else).
  static Proxy FromResult(std::shared_ptr<Connection> connection, const Variant& value);

  CallResult Invoke(const std::wstring& name, InvokeKind kind, const VariantArray& args = {}) {
    return m_conn->Invoke(m_handle, name, kind, args);
  }
  CallResult Invoke(DISPID dispid, InvokeKind kind, const VariantArray& args = {}) {
    return m_conn->Invoke(m_handle, dispid, kind, args);
  }
  HRESULT Post(const std::wstring& name, InvokeKind kind, const VariantArray& args = {}) {
    return m_conn->Post(m_handle, name, kind, args);
  }
  HRESULT Advise(EventCallback cb, std::uint32_t& cookie) { return m_conn->Advise(m_handle, std::move(cb), cookie); }
  HRESULT Unadvise(std::uint32_t cookie) { return m_conn->Unadvise(m_handle, cookie); }
  HRESULT Release() { return m_conn->Release(m_handle); }
  bool IsNull() const { return !m_conn || m_handle == 0; }
  std::uint32_t Handle() const { return m_handle; }
  const std::shared_ptr<Connection>& GetConnection() const { return m_conn; }

 private:
  std::shared_ptr<Connection> m_conn;
  std::uint32_t m_handle = 0;
};

// True when the command-line client's standard input is a terminal (a person, not a script).
bool InteractiveInput();

// Activates the class and creates one object on a connection of its own.
HRESULT CreateInstance(const std::wstring& clsidOrProgId, const ActivationOptions& options, Proxy& out);

}  // namespace platform::com
