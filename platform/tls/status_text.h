#pragma once
// The system's message texts for the status codes of the security layer and the certificate
// store, without line end.
#include <cstdint>
#include <string>

namespace platform::tls {

// Empty when the code is not one of them.
std::wstring StatusMessage(uint32_t code);
// The operating system's own text for the error behind a Winsock code ("Connection reset by
// peer"), for the lines of the logs; "Socket error %d" for a code without one.
std::wstring SocketErrorText(int code);

}  // namespace platform::tls
