#pragma once
// The local server: serves the objects of its classes on a Unix stream socket from one thread,
// the apartment, so every call (and every event) runs one at a time.
//
// The socket is <state>/com/<AppID>.sock, mode 0660 with the group of its folder. A peer that is
// not root, the server's user or a member of that group (by SO_PEERCRED and its supplementary
// groups) is disconnected at once. Each connection has a handle table of the objects it created
// or received as results; a release or the end of the connection frees them. A malformed frame
// closes its connection only.
//
// No connection can take the server from the others: its handles and the descriptors its calls
// leave open are bounded (a creation or call past either answers E_OUTOFMEMORY until it releases
// something), a connection whose unsent replies exceed maxQueuedBytes is not read again until
// they drain, and an accept that fails for want of descriptors or memory waits a moment before
// the next one instead of spinning.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/type_table.h"

namespace platform::com {

struct ServerOptions {
  std::wstring appId;
  // Empty: SocketPath(appId).
  std::string socketPath;
  // Events are not queued for a subscriber whose unsent bytes exceed this; it misses them. A
  // connection past it has its further requests left unread until its replies drain.
  std::size_t maxQueuedBytes = 1u << 20;
  // Objects one connection may hold at once.
  std::size_t maxHandles = 4096;
  // Descriptors one connection's calls may leave open at once; 0: a quarter of the process's
  // descriptor limit at Listen.
  std::size_t maxDescriptors = 0;
  // When at least 0: Run returns once no connection and no handle has been there for this long.
  int idleExitMs = -1;
};

// Makes a new object of a class.
using ClassFactory = std::function<std::shared_ptr<Object>()>;

class Server {
 public:
  Server(const TypeTable& table, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the factory of a class of the table (a singleton class makes its object on the
  // first creation and hands it to every later one). Before Listen.
  void RegisterClassObject(const std::wstring& clsid, ClassFactory factory);

  // Binds the socket (replacing a stale one; E_FAIL when another server answers on it).
  HRESULT Listen();
  // The apartment loop, on the calling thread: returns after Stop or the idle time.
  void Run();
  // From any thread.
  void Stop();
  // Runs `fn` on the apartment thread (from any thread).
  void Post(std::function<void()> fn);

  // Pushes an event of `source` to its subscribers in the order they advised; a subscriber that
  // is gone or whose send queue is full is skipped. Apartment thread only.
  void Fire(const Object& source, DISPID dispid, const VariantArray& args);

  // Handles held by all connections, and connections open (apartment thread, or after Run).
  std::size_t HandleCount() const;
  std::size_t ConnectionCount() const;
  // Reply and event bytes waiting to be sent, over all connections (apartment thread).
  std::size_t QueuedBytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::com
