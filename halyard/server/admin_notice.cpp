/*
 * Keeps one process-wide sink under a mutex. Sending copies the sink while locked and calls the
 * copy after unlocking, so a sink may send notices or be replaced without deadlock.
 */
#include "halyard/server/admin_notice.h"

#include <mutex>

namespace halyard {
namespace {
std::mutex g_lock;
ServerNoticeSink g_sink;
}  // namespace

void SetServerNoticeSink(ServerNoticeSink sink) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_sink = std::move(sink);
}

void SendServerNotice(int32_t serverCode, const std::wstring& interfaceText, int32_t port, const std::wstring& message,
                      int32_t numClients) {
  ServerNoticeSink sink;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    sink = g_sink;
  }
  if (sink) sink(serverCode, interfaceText, port, message, numClients);
}

}  // namespace halyard
