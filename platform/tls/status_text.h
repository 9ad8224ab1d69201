#pragma once
// The system's message texts for the status codes of the security layer and the certificate
// store, without line end.
#include <cstdint>
#include <string>

namespace platform::tls {

// Empty when the code is not one of them.
std::wstring StatusMessage(uint32_t code);

}  // namespace platform::tls
