#include "keelson/runtime/net/overlapped_core.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "keelson/runtime/core/com_init.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/net/winsock_error.h"

namespace net = platform::net;

namespace socket_core {

namespace {

// How long a socket's destructor waits for the deliveries of its aborted operations before it
// leaves the last one to free what remains.
constexpr auto kReleaseWait = std::chrono::seconds(30);

}  // namespace

COverlappedCore::COverlappedCore(const COverlappedPolicy& policy) : m_policy(policy), m_lock(policy.lockName) {}

COverlappedCore::~COverlappedCore() {
  FreeAllIOBuffers();
  CLockResource lock(m_lock);
  m_contexts.clear();
}

void COverlappedCore::Release() {
  // Closing first aborts what is still pending; its contexts may only go once delivered.
  m_io.Close();
  std::unique_lock<std::mutex> lock(m_inFlightMutex);
  auto done = [&] { return m_nInFlight <= 0; };
  // On an I/O thread (the socket destroyed from a completion) the deliveries may need this very
  // thread: nothing is waited for there.
  if (!done() && !m_io.GetReactor().IsIoThread()) m_inFlightDone.wait_for(lock, kReleaseWait, done);
  if (!done()) {
    m_bReleased = true;  // the last delivery frees the core
    return;
  }
  lock.unlock();
  delete this;
}

void COverlappedCore::EndDelivery() {
  bool last;
  {
    // Under the lock, so that a release waiting for the count goes on only after this thread
    // has let go of the core.
    std::lock_guard<std::mutex> lock(m_inFlightMutex);
    last = --m_nInFlight <= 0;
    if (last && !m_bReleased) m_inFlightDone.notify_all();
    last = last && m_bReleased;
  }
  if (last) delete this;
}

SOCKET COverlappedCore::Create(int family, int type, int protocol) {
  if (int err = m_io.Create(family, type, protocol)) {
    net::SetLastWsaError(err);
    m_policy.raise(Named(L"Create"));
  }
  return m_io.Handle();
}

SOCKET COverlappedCore::Adopt(int descriptor) {
  if (int err = m_io.Adopt(descriptor)) {
    net::SetLastWsaError(err);
    m_policy.raise(Named(L"Adopt"));
  }
  return m_io.Handle();
}

void COverlappedCore::Close() {
  if (!m_io.IsOpen()) m_policy.raise(Named(L"Close [INVALID_SOCKET]"));
  if (int err = m_io.Close()) {
    net::SetLastWsaError(err);
    m_policy.raise(Named(L"Close"));
  }
}

void COverlappedCore::Cleanup() { m_io.Close(); }

void COverlappedCore::ShutDown(int how) {
  if (int err = m_io.Shutdown(how)) {
    net::SetLastWsaError(err);
    m_policy.raise(Named(L"ShutDown"));
  }
}

int COverlappedCore::BindIoCompletion() { return m_io.Bind(); }

void COverlappedCore::Connect(const sockaddr* address, int timeoutSeconds) {
  // A plain connect: the reactor is not told of it, so that no I/O thread reads (and clears) the
  // connect's error before this thread does.
  const int fd = m_io.Handle();
  int code = ::connect(fd, address, 16) == 0 ? 0 : net::WsaFromErrno(errno);
  if (code == net::kWsaEwouldblock || code == net::kWsaEinprogress) {
    // The descriptor is non-blocking for the reactor: the connect is waited for here.
    pollfd p{fd, POLLOUT, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int r;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      code = net::kWsaEtimedout;
    } else if (r < 0) {
      code = net::SetLastErrorFromErrno();
    } else {
      int err = 0;
      socklen_t len = sizeof err;
      code = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ? net::WsaFromErrno(errno) : net::WsaFromErrno(err);
    }
  }
  if (code == 0) return;
  net::SetLastWsaError(code);
  m_policy.raise(Named(L"Connect"));
}

void COverlappedCore::StartConnect(const sockaddr* address) {
  if (!m_io.IsOpen()) m_policy.raise(Explicit(L"WSAConnect [INVALID_SOCKET]", 0, false));
  sockaddr_in to{};
  std::memcpy(&to, address, sizeof to);
  int code = m_io.StartConnect(to);
  if (code == 0 || code == net::kWsaEwouldblock || code == net::kWsaEinprogress) return;
  m_policy.raise(Explicit(L"Connect Failed", code, true));
}

void COverlappedCore::Attach(CIOContextCore* ctx) {
  ctx->core = this;
  ctx->overlapped.routine = &Completed;
}

void COverlappedCore::SetData(CIOContextCore* ctx, char* buffer, uint32_t length, std::atomic<int32_t>& sequence) {
  ctx->buffer = {length, buffer};
  ctx->ownedBuffer = buffer;
  ctx->sequence = ++sequence;
  ctx->overlapped.SetBuffer(buffer, length);
  Attach(ctx);
}

void COverlappedCore::Reject(CIOContextCore* ctx, char* buffer, const wchar_t* text) {
  std::free(buffer);
  m_policy.destroyContext(ctx);
  m_policy.raise(Explicit(text, 0, false));
  std::terminate();  // raise always throws
}

void COverlappedCore::BeginDelivery(CIOContextCore* ctx) {
  m_policy.addPendingIO(ctx->ownerRef);
  std::lock_guard<std::mutex> lock(m_inFlightMutex);
  ++m_nInFlight;
}

void COverlappedCore::AbandonDelivery(CIOContextCore* ctx, const wchar_t* text, int error) {
  m_policy.releasePendingIO(ctx->ownerRef);
  EndDelivery();
  m_policy.raise(Explicit(text, error, true));  // the context stays listed, with its buffer
  std::terminate();                             // raise always throws
}

void COverlappedCore::GetAcceptExSockaddrs(const unsigned char* buffer, CSocketAddress& local, CSocketAddress& remote) {
  sockaddr_in a;
  std::memcpy(&a, buffer, 16);
  local = a;
  std::memcpy(&a, buffer + 32, 16);
  remote = a;
}

void COverlappedCore::PostAccept(CIOContextCore* ctx, platform::io::Socket* target) {
  if (!m_io.IsOpen() || !target || !target->IsOpen()) Reject(ctx, nullptr, L"AcceptEx [INVALID_SOCKET]");
  ctx->kind = kAcceptKind;
  Attach(ctx);
  {
    CLockResource lock(m_lock);
    m_contexts.push_back(ctx);
  }
  BeginDelivery(ctx);
  if (ctx->addressBuffer) std::memset(ctx->addressBuffer, 0, 64);
  // The accepted connection takes over the target socket's object and descriptor number.
  if (int err = m_io.PostAccept(*target, &ctx->overlapped)) AbandonDelivery(ctx, L"Accept Failed", err);
}

void COverlappedCore::PostReceive(CIOContextCore* ctx, char* buffer, uint32_t capacity) {
  if (!m_io.IsOpen()) Reject(ctx, buffer, L"WSAReceive [INVALID_SOCKET]");
  CLockResource lock(m_lock);  // held until the receive is posted
  ctx->kind = kReceiveKind;
  SetData(ctx, buffer, capacity, m_nReceiveSequence);
  m_contexts.push_back(ctx);
  BeginDelivery(ctx);
  if (int err = m_io.PostReceive(&ctx->overlapped)) AbandonDelivery(ctx, L"WSAReceive Failed", err);
}

void COverlappedCore::PostSend(CIOContextCore* ctx, char* buffer, uint32_t length) {
  if (!m_io.IsOpen()) Reject(ctx, buffer, L"WSASend [INVALID_SOCKET]");
  SetData(ctx, buffer, length, m_nSendSequence);
  {
    CLockResource lock(m_lock);  // not held across the send
    m_contexts.push_back(ctx);
  }
  BeginDelivery(ctx);
  if (int err = m_io.PostSend(&ctx->overlapped)) AbandonDelivery(ctx, L"WSASend Failed", err);
}

void COverlappedCore::Completed(platform::io::Operation* op, uint32_t, uint32_t) { Deliver(op); }

void COverlappedCore::Deliver(platform::io::Operation* overlapped) {
  if (!overlapped) return;
  auto* ctx = reinterpret_cast<CIOContextCore*>(overlapped);
  COverlappedCore* core = ctx->core;
  const COverlappedPolicy& policy = core->m_policy;
  // While the service stops nothing is delivered and nothing is counted back.
  if (!(policy.stopping && policy.stopping())) {
    CComInit com(CComInit::COINIT_MULTITHREADED);  // for the duration of the delivery
    const CatchSite site{policy.routineName, L"E7163AAE", L"97953DBC", kCatchDefault};
    RunGuarded(site, [&] {
      try {
        const uint32_t status = overlapped->error;
        const uint32_t bytes = overlapped->bytes;
        if (ctx->kind == kAcceptKind && ctx->addressBuffer && status == 0) {
          std::memcpy(ctx->addressBuffer, &overlapped->local, 16);
          std::memcpy(ctx->addressBuffer + 32, &overlapped->remote, 16);
        }
        void* const owner = ctx->ownerRef;  // the context may be freed before the count is given back
        if (policy.ownerLive(owner)) {
          // A fault in a receiver ends deliveries to its owner. Any other exception of a
          // receiver is written as the routine writes it, and the completion still frees its
          // context and gives its pending I/O back, so that the owner can be collected.
          try {
            CSeTranslatorInstaller translator;
            policy.receive(ctx, bytes, status);
          } catch (const CSeException& e) {
            ReportSeException(e, policy.routineName, policy.receiverTag(ctx->kind), kCatchDefault);
            policy.ownerFaulted(owner);
          } catch (CSocketExceptionBase& e) {
            WriteCatchLine(policy.routineName, L"A54E3093", e.GetErrorString());
          } catch (const CException& e) {
            WriteCatchLine(policy.routineName, L"97953DBC", e.GetErrorMessage());
          } catch (const std::exception& e) {
            WriteCatchLine(policy.routineName, L"97953DBC", WhatText(e));
          }
        }
        // An owner that is no longer live leaves its context to the socket's release.
        if (policy.ownerLive(owner)) core->FreeIOBuffer(ctx);
        policy.releasePendingIO(owner);
      } catch (CSocketExceptionBase& e) {
        WriteCatchLine(policy.routineName, L"A54E3093", e.GetErrorString());
      }
    });
  }
  core->EndDelivery();  // the last touch of the core
}

void COverlappedCore::DeleteContext(CIOContextCore* context) {
  std::free(context->ownedBuffer);
  m_policy.destroyContext(context);
}

void COverlappedCore::FreeIOBuffer(CIOContextCore* context) {
  const CatchSite site{m_policy.freeName, L"67E4B65D-2C3D", nullptr, kCatchDefault};
  RunGuarded(site, [&] {
    CLockResource lock(m_lock);
    for (auto it = m_contexts.begin(); it != m_contexts.end(); ++it) {
      if (*it != context) continue;
      DeleteContext(context);
      m_contexts.erase(it);
      return;
    }
  });
}

void COverlappedCore::FreeAllIOBuffers() {
  const CatchSite site{m_policy.freeAllName, L"C1FC4A5D-5EDF", nullptr, kCatchDefault};
  RunGuarded(site, [&] {
    CLockResource lock(m_lock);
    for (CIOContextCore*& c : m_contexts) {
      if (!c) continue;
      DeleteContext(c);
      c = nullptr;
    }
  });
}

size_t COverlappedCore::ContextCount() {
  CLockResource lock(m_lock);
  size_t n = 0;
  for (CIOContextCore* c : m_contexts)
    if (c) ++n;
  return n;
}

}  // namespace socket_core
