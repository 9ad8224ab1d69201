#pragma once
// Where the server's notices (a listener opened, closed or failed, a text message) go besides
// the server log: the administration link installs the sink; without one they go nowhere else.
// Each notice carries the number of sessions in the session list.
#include <cstdint>
#include <functional>
#include <string>

namespace halyard {

using ServerNoticeSink = std::function<void(int32_t serverCode, const std::wstring& interfaceText, int32_t port,
                                            const std::wstring& message, int32_t numClients)>;
void SetServerNoticeSink(ServerNoticeSink sink);
void SendServerNotice(int32_t serverCode, const std::wstring& interfaceText, int32_t port, const std::wstring& message,
                      int32_t numClients);

}  // namespace halyard
