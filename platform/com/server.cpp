#include "platform/com/server.h"

#include "platform/threading/fault_report.h"

#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "platform/com/class_registry.h"
#include "platform/com/wire.h"
#include "platform/text/case.h"

namespace platform::com {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring ClsidKey(std::wstring_view clsid) {
  if (clsid.size() >= 2 && clsid.front() == L'{' && clsid.back() == L'}') clsid = clsid.substr(1, clsid.size() - 2);
  return text::ToLower(clsid);
}

// The supplementary groups of a process, from its status file.
std::vector<gid_t> ProcessGroups(pid_t pid) {
  std::vector<gid_t> groups;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream ls(line.substr(7));
    unsigned long g;
    while (ls >> g) groups.push_back(static_cast<gid_t>(g));
    break;
  }
  return groups;
}

// The descriptors the process has open now; nothing when even the listing cannot be opened.
std::optional<std::size_t> OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  std::size_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n > 0 ? n - 1 : 0;  // the listing's own descriptor
}

// Why an accept failed for want of resources rather than for its peer.
bool Exhausted(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// An object the connection's handle table has no room for.
struct OverBound : std::runtime_error {
  OverBound() : std::runtime_error("the connection's handle table is full") {}
};

bool MakeFolder(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace

struct Server::Impl {
  struct HandleEntry {
    std::shared_ptr<Dispatch> object;
    std::uint32_t refs = 0;
  };
  struct Conn {
    int fd = -1;
    CallContext ctx;
    wire::FrameBuffer in;
    std::string out;
    bool dead = false;
    std::map<std::uint32_t, HandleEntry> handles;
    std::uint32_t nextHandle = 1;
    // Descriptors its calls opened and have not closed.
    std::size_t descriptors = 0;
  };
  struct Subscription {
    const Dispatch* source;
    std::weak_ptr<Dispatch> keep;
    Conn* conn;
    std::uint32_t cookie;
  };

  const TypeTable& table;
  ServerOptions options;
  std::map<std::wstring, ClassFactory> factories;
  std::map<std::wstring, std::shared_ptr<Object>> singletons;
  int listenFd = -1;
  int wakeFd = -1;
  gid_t group = static_cast<gid_t>(-1);
  std::atomic<bool> stopping{false};
  std::mutex postedLock;
  std::deque<std::function<void()>> posted;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<Subscription> subs;
  std::uint32_t nextCookie = 1;
  // After an accept failed for want of resources, the next is tried only from this time on.
  Clock::time_point acceptResumes{};
  std::chrono::milliseconds acceptBackoff{0};

  Impl(const TypeTable& t, ServerOptions o) : table(t), options(std::move(o)) {
    if (options.socketPath.empty()) options.socketPath = SocketPath(options.appId);
  }

  bool Admitted(const ucred& cred) {
    if (cred.uid == 0 || cred.uid == geteuid()) return true;
    if (group == static_cast<gid_t>(-1)) return false;
    if (cred.gid == group) return true;
    for (gid_t g : ProcessGroups(cred.pid))
      if (g == group) return true;
    return false;
  }

  void Accept() {
    for (;;) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (fd < 0 && Exhausted(errno)) {
        // The peer stays in the backlog; polling the socket again at once would only spin.
        acceptBackoff =
            std::min(std::chrono::milliseconds(1000), std::max(std::chrono::milliseconds(50), acceptBackoff * 2));
        acceptResumes = Clock::now() + acceptBackoff;
        return;
      }
      if (fd < 0) return;
      acceptBackoff = std::chrono::milliseconds(0);
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !Admitted(cred)) {
        close(fd);
        continue;
      }
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->ctx.uid = cred.uid;
      c->ctx.pid = cred.pid;
      c->ctx.privileged = cred.uid == 0 || cred.uid == geteuid();
      conns.push_back(std::move(c));
    }
  }

  void Flush(Conn& c) {
    while (!c.out.empty() && !c.dead) {
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        c.dead = true;
      }
    }
  }

  // The handle of `obj` in the connection's table, with one more reference (recorded in `added`
  // so that a reply that cannot be sent takes it back). OverBound when the table is full.
  std::uint32_t AddHandle(Conn& c, const std::shared_ptr<Dispatch>& obj, std::vector<std::uint32_t>* added = nullptr) {
    for (auto& [h, e] : c.handles) {
      if (e.object == obj) {
        ++e.refs;
        if (added) added->push_back(h);
        return h;
      }
    }
    if (c.handles.size() >= options.maxHandles) throw OverBound{};
    std::uint32_t h = c.nextHandle++;
    if (c.nextHandle == 0) c.nextHandle = 1;
    c.handles[h] = HandleEntry{obj, 1};
    if (added) added->push_back(h);
    return h;
  }

  void TakeBack(Conn& c, const std::vector<std::uint32_t>& added) {
    for (std::uint32_t h : added) {
      auto it = c.handles.find(h);
      if (it != c.handles.end() && --it->second.refs == 0) c.handles.erase(it);
    }
  }

  // A connection past its queue bound is not served until its peer reads.
  bool Backlogged(const Conn& c) const { return c.out.size() > options.maxQueuedBytes; }

  std::shared_ptr<Dispatch> Lookup(Conn& c, std::uint32_t h) {
    auto it = c.handles.find(h);
    return it == c.handles.end() ? nullptr : it->second.object;
  }

  std::shared_ptr<Object> Target(Conn& c, std::uint32_t h) {
    auto obj = std::dynamic_pointer_cast<Object>(Lookup(c, h));
    if (!obj) throw wire::DecodeError("unknown handle");
    return obj;
  }

  void Reply(Conn& c, HRESULT hr, const std::optional<Variant>& result) {
    std::string frame;
    std::vector<std::uint32_t> added;
    HRESULT failure = S_OK;
    try {
      wire::Writer w(wire::kReply);
      w.I32(hr);
      w.U8(result.has_value() ? 1 : 0);
      w.Value(result.value_or(Variant()), [&](const std::shared_ptr<Dispatch>& o) { return AddHandle(c, o, &added); });
      frame = w.Frame();
    } catch (const OverBound&) {
      failure = E_OUTOFMEMORY;
    } catch (const wire::TooLarge&) {
      // Larger than a frame carries: the caller learns it is the size, not the type.
      failure = E_OUTOFMEMORY;
    } catch (const wire::DecodeError&) {
      // A result the wire cannot carry answers as a failed call.
      failure = DISP_E_BADVARTYPE;
    }
    if (Failed(failure)) {
      TakeBack(c, added);
      wire::Writer e(wire::kReply);
      e.I32(failure);
      e.U8(0);
      e.U16(VT_EMPTY);
      frame = e.Frame();
    }
    c.out += frame;
    Flush(c);
  }

  void Create(Conn& c, wire::Reader& r) {
    std::wstring clsid = r.Text();
    bool aggregated = r.U8() != 0;
    r.End();
    if (c.handles.size() >= options.maxHandles || c.descriptors >= options.maxDescriptors)
      return Reply(c, E_OUTOFMEMORY, std::nullopt);
    const ClassInfo* info = table.ByClsid(clsid);
    auto f = factories.find(ClsidKey(clsid));
    if (!info || f == factories.end()) return Reply(c, REGDB_E_CLASSNOTREG, std::nullopt);
    std::shared_ptr<Object> obj;
    if (info->factory == FactoryKind::Singleton) {
      if (aggregated) return Reply(c, CLASS_E_NOAGGREGATION, std::nullopt);
      auto& s = singletons[f->first];
      if (!s) s = f->second();
      obj = s;
    } else {
      obj = f->second();
    }
    if (!obj) return Reply(c, E_OUTOFMEMORY, std::nullopt);
    Reply(c, S_OK, Variant::Object(obj));
  }

  void Invoke(Conn& c, wire::Reader& r) {
    std::uint32_t h = r.U32();
    std::uint8_t flags = r.U8();
    std::wstring name;
    DISPID dispid = 0;
    if (flags & wire::kByName) name = r.Text();
    else dispid = r.I32();
    auto kind = static_cast<InvokeKind>(r.U16());
    std::uint32_t n = r.U32();
    if (n > wire::kMaxArray) throw wire::DecodeError("too many arguments");
    VariantArray args;
    auto toObject = [&](std::uint32_t x) { return Lookup(c, x); };
    for (std::uint32_t i = 0; i < n; ++i) args.push_back(r.Value(toObject));
    r.End();
    auto obj = Target(c, h);
    if (c.descriptors >= options.maxDescriptors) {
      // Its objects hold what they opened: it gets more once it has released some.
      if (!(flags & wire::kOneWay)) Reply(c, E_OUTOFMEMORY, std::nullopt);
      return;
    }
    std::optional<Variant> result;
    HRESULT hr = (flags & wire::kByName) ? DispatchCall(*obj, c.ctx, name, kind, std::move(args), result)
                                         : DispatchCall(*obj, c.ctx, dispid, kind, std::move(args), result);
    if (!(flags & wire::kOneWay)) Reply(c, hr, result);
  }

  void Release(Conn& c, wire::Reader& r) {
    std::uint32_t h = r.U32();
    r.End();
    auto it = c.handles.find(h);
    if (it == c.handles.end()) throw wire::DecodeError("unknown handle");
    if (--it->second.refs == 0) c.handles.erase(it);
    Reply(c, S_OK, Variant());
  }

  void Advise(Conn& c, wire::Reader& r) {
    std::uint32_t h = r.U32();
    r.End();
    auto obj = Target(c, h);
    if (obj->Class().sourceIid.empty()) return Reply(c, CONNECT_E_CANNOTCONNECT, std::nullopt);
    std::uint32_t cookie = nextCookie++;
    subs.push_back(Subscription{obj.get(), obj, &c, cookie});
    Reply(c, S_OK, Variant(static_cast<int>(cookie)));
  }

  void Unadvise(Conn& c, wire::Reader& r) {
    std::uint32_t h = r.U32();
    std::uint32_t cookie = r.U32();
    r.End();
    auto obj = Target(c, h);
    for (auto it = subs.begin(); it != subs.end(); ++it) {
      if (it->conn == &c && it->cookie == cookie && it->source == obj.get()) {
        subs.erase(it);
        return Reply(c, S_OK, Variant());
      }
    }
    Reply(c, CONNECT_E_NOCONNECTION, std::nullopt);
  }

  // Serves one request; the descriptors it leaves open (or closes) count to its connection, as
  // calls run one at a time.
  void Handle(Conn& c, const std::string& payload) {
    struct Count {
      Conn& c;
      std::optional<std::size_t> before = OpenDescriptors();
      ~Count() {
        std::optional<std::size_t> after = OpenDescriptors();
        if (!before || !after) return;
        if (*after >= *before) c.descriptors += *after - *before;
        else c.descriptors -= std::min(c.descriptors, *before - *after);
      }
    } count{c};
    Route(c, payload);
  }

  void Route(Conn& c, const std::string& payload) {
    wire::Reader r(payload);
    switch (r.U8()) {
      case wire::kCreate: return Create(c, r);
      case wire::kInvoke: return Invoke(c, r);
      case wire::kRelease: return Release(c, r);
      case wire::kAdvise: return Advise(c, r);
      case wire::kUnadvise: return Unadvise(c, r);
      default: throw wire::DecodeError("unknown message");
    }
  }

  // Serves the complete requests already read, while the connection's replies fit its queue.
  void Serve(Conn& c) {
    try {
      std::string payload;
      while (!stopping && !c.dead && !Backlogged(c) && c.in.Next(payload)) Handle(c, payload);
    } catch (const wire::DecodeError&) {
      c.dead = true;
    }
  }

  void Read(Conn& c) {
    char buf[65536];
    while (!c.dead && !stopping && !Backlogged(c)) {
      ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        c.dead = true;  // end of stream or error
        break;
      }
      c.in.Append(buf, static_cast<size_t>(n));
      // Served as it comes, so a fast sender cannot pile up unread requests here.
      Serve(c);
    }
  }

  void Drop(Conn* c) {
    for (auto it = subs.begin(); it != subs.end();) it = it->conn == c ? subs.erase(it) : std::next(it);
    close(c->fd);
    c->fd = -1;
    c->handles.clear();
  }

  void Reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->dead) {
        Drop(it->get());
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void RunPosted() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> l(postedLock);
      work.swap(posted);
    }
    for (auto& fn : work) {
      try {
        fn();
      } catch (...) {
        // Posted work must not end the apartment; what it threw is reported.
        threading::ReportCurrentFault(L"platform::com::Server::Run", L"A94F1D28-0C6B");
      }
    }
  }
};

Server::Server(const TypeTable& table, ServerOptions options)
    : m_impl(std::make_unique<Impl>(table, std::move(options))) {
  m_impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Server::~Server() {
  for (auto& c : m_impl->conns) m_impl->Drop(c.get());
  m_impl->conns.clear();
  if (m_impl->listenFd >= 0) {
    close(m_impl->listenFd);
    unlink(m_impl->options.socketPath.c_str());
  }
  if (m_impl->wakeFd >= 0) close(m_impl->wakeFd);
}

void Server::RegisterClassObject(const std::wstring& clsid, ClassFactory factory) {
  m_impl->factories[ClsidKey(clsid)] = std::move(factory);
}

HRESULT Server::Listen() {
  const std::string& path = m_impl->options.socketPath;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return E_INVALIDARG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::string folder = path.substr(0, path.rfind('/'));
  if (folder.empty() || !MakeFolder(folder)) return E_FAIL;
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) m_impl->group = st.st_gid;

  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return E_FAIL;
  bool answered = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(probe);
  if (answered) return E_FAIL;
  unlink(path.c_str());

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return E_FAIL;
  // Bound under a tight umask so that no wider access exists before the mode is set.
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || chown(path.c_str(), static_cast<uid_t>(-1), m_impl->group) != 0 || chmod(path.c_str(), 0660) != 0 ||
      listen(fd, 64) != 0) {
    close(fd);
    unlink(path.c_str());
    return E_FAIL;
  }
  m_impl->listenFd = fd;
  if (m_impl->options.maxDescriptors == 0) {
    rlimit lim{};
    std::size_t cur = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                          ? static_cast<std::size_t>(lim.rlim_cur)
                          : std::size_t{1} << 20;
    m_impl->options.maxDescriptors = std::max<std::size_t>(cur / 4, 16);
  }
  return S_OK;
}

void Server::Run() {
  Impl& s = *m_impl;
  auto lastBusy = Clock::now();
  while (!s.stopping) {
    std::vector<pollfd> fds;
    // A listener waiting out an accept failure is left out of the poll (a negative descriptor).
    auto now = Clock::now();
    bool accepting = now >= s.acceptResumes;
    fds.push_back({accepting ? s.listenFd : -1, POLLIN, 0});
    fds.push_back({s.wakeFd, POLLIN, 0});
    for (auto& c : s.conns) {
      short events = static_cast<short>((s.Backlogged(*c) ? 0 : POLLIN) | (c->out.empty() ? 0 : POLLOUT));
      fds.push_back({c->fd, events, 0});
    }
    int timeout = s.options.idleExitMs >= 0 ? 100 : -1;
    if (!accepting) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.acceptResumes - now).count() + 1;
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      while (read(s.wakeFd, &v, sizeof v) > 0) {
      }
      s.RunPosted();
    }
    // Connections accepted below are polled from the next round on.
    std::size_t polled = s.conns.size();
    for (std::size_t i = 0; i < polled && !s.stopping; ++i) {
      auto& c = *s.conns[i];
      short ev = fds[i + 2].revents;
      if (ev & POLLOUT) {
        s.Flush(c);
        // Requests read before the queue filled are served once it has room again.
        if (!s.Backlogged(c)) s.Serve(c);
      }
      if (ev & (POLLHUP | POLLERR) && s.Backlogged(c)) s.Flush(c);
      if (ev & (POLLIN | POLLHUP | POLLERR)) s.Read(c);
    }
    if (fds[0].revents & POLLIN) s.Accept();
    s.Reap();
    if (!s.conns.empty()) lastBusy = Clock::now();
    if (s.options.idleExitMs >= 0 && Clock::now() - lastBusy >= std::chrono::milliseconds(s.options.idleExitMs)) break;
  }
}

void Server::Stop() {
  m_impl->stopping = true;
  std::uint64_t one = 1;
  if (write(m_impl->wakeFd, &one, sizeof one) < 0) {
    // The loop polls the flag on its next wake anyway.
  }
}

void Server::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(m_impl->postedLock);
    m_impl->posted.push_back(std::move(fn));
  }
  std::uint64_t one = 1;
  if (write(m_impl->wakeFd, &one, sizeof one) < 0) {
    // An eventfd write only fails on counter overflow: the loop is awake then.
  }
}

void Server::Fire(const Object& source, DISPID dispid, const VariantArray& args) {
  Impl& s = *m_impl;
  std::wstring name;
  for (const auto& e : source.Class().events)
    if (e.dispid == dispid) name = e.name;
  // Subscribers advised during delivery wait for the next event.
  std::vector<Impl::Subscription> targets;
  for (const auto& sub : s.subs)
    if (sub.source == &source) targets.push_back(sub);
  for (const auto& sub : targets) {
    Impl::Conn& c = *sub.conn;
    if (c.dead || c.out.size() > s.options.maxQueuedBytes) continue;
    wire::Writer w(wire::kEvent);
    w.U32(sub.cookie);
    w.I32(dispid);
    w.Text(name);
    w.U32(static_cast<std::uint32_t>(args.size()));
    std::vector<std::uint32_t> added;
    try {
      for (const auto& a : args)
        w.Value(a, [&](const std::shared_ptr<Dispatch>& o) { return s.AddHandle(c, o, &added); });
      c.out += w.Frame();
    } catch (const OverBound&) {
      // A subscriber whose table is full misses an event that carries an object; it is reported.
      s.TakeBack(c, added);
      threading::ReportCurrentFault(L"platform::com::Server::FireEvent", L"9C41D7A2-6E08");
      continue;
    } catch (const wire::DecodeError&) {
      s.TakeBack(c, added);
      // An event the wire cannot carry reaches no subscriber; it is reported once.
      threading::ReportCurrentFault(L"platform::com::Server::FireEvent", L"3E7B90C4-F215");
      continue;
    }
    s.Flush(c);
  }
}

std::size_t Server::HandleCount() const {
  std::size_t n = 0;
  for (const auto& c : m_impl->conns) n += c->handles.size();
  return n;
}

std::size_t Server::ConnectionCount() const { return m_impl->conns.size(); }

std::size_t Server::QueuedBytes() const {
  std::size_t n = 0;
  for (const auto& c : m_impl->conns) n += c->out.size();
  return n;
}

}  // namespace platform::com
