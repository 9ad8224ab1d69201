#pragma once
// Where the server's notices (a listener opened, closed or failed, a text message) go besides
// the server log: the administration link installs the sink; without one they go nowhere else.
#include <cstdint>
#include <functional>
#include <string>

namespace halyard {

using ServerNoticeSink = std::function<void(int32_t serverCode, const std::wstring& interfaceText, int32_t port,
                                            const std::wstring& message)>;
void SetServerNoticeSink(ServerNoticeSink sink);
void SendServerNotice(int32_t serverCode, const std::wstring& interfaceText, int32_t port, const std::wstring& message);

}  // namespace halyard
